// Setting a character format over a range of the rich document, and reading
// which parts of the format a range holds uniformly.
#include <cstdlib>
#include <cstring>

#include "desktop/rich_doc.h"

namespace {

// The low four mask bits pick effects, and a picked bit that is clear in f turns that effect off:
// effects 3 with f's 4 and mask 5 become 6.
void apply(vn_rtf_format* to, const vn_rtf_format* f, uint32_t mask) {
  uint8_t bits = static_cast<uint8_t>(mask & 15);
  to->effects = static_cast<uint8_t>((to->effects & ~bits) | (f->effects & bits));
  if (mask & VN_RTF_HAS_COLOUR) to->colour = f->colour;
  if (mask & VN_RTF_HAS_SIZE) to->twips = f->twips;
  if (mask & VN_RTF_HAS_FACE) memcpy(to->face, f->face, sizeof to->face);
}

}  // namespace

// Builds a new run list beside the old one and never touches the text, so a failed allocation
// changes nothing.
bool vn_rtf_doc_set_format(vn_rtf_doc* d, int32_t start, int32_t end, const vn_rtf_format* f, uint32_t mask) {
  if (start < 0) start = 0;
  if (end > d->length) end = d->length;
  if (start >= end || (mask & VN_RTF_HAS_ALL) == 0) return true;
  // A run split at both ends gives at most two more.
  auto* runs = static_cast<vn_rtf_run*>(malloc((static_cast<size_t>(d->count) + 2) * sizeof(vn_rtf_run)));
  if (runs == nullptr) return false;
  int32_t count = 0, at = 0;
  for (int32_t i = 0; i < d->count; i++) {
    const vn_rtf_run& r = d->runs[i];
    int32_t a = at, b = at + r.length;
    // The part of this run inside the range: a run of 10 with the range 3 to 7 comes out as 3, 4
    // and 3 units, the middle one changed.
    int32_t lo = a > start ? a : start, hi = b < end ? b : end;
    if (lo >= hi) {
      vn_rtf_runs_add(runs, &count, r.length, &r.format);
    } else {
      vn_rtf_format changed = r.format;
      apply(&changed, f, mask);
      vn_rtf_runs_add(runs, &count, lo - a, &r.format);
      vn_rtf_runs_add(runs, &count, hi - lo, &changed);
      vn_rtf_runs_add(runs, &count, b - hi, &r.format);
    }
    at = b;
  }
  // The loop reads the old runs through r, so they can go only now.
  free(d->runs);
  d->runs = runs;
  d->count = count;
  d->run_cap = count;
  return true;
}

uint32_t vn_rtf_doc_get_format(const vn_rtf_doc* d, int32_t start, int32_t end, const vn_rtf_format* base,
                               vn_rtf_format* out) {
  if (start < 0) start = 0;
  if (end > d->length) end = d->length;
  *out = *base;
  if (d->count == 0) return VN_RTF_HAS_ALL;
  int32_t at = 0, i = 0;
  if (start >= end) {
    // The unit before start: typing there takes its format.
    int32_t unit = start > 0 ? start - 1 : 0;
    while (i < d->count - 1 && at + d->runs[i].length <= unit) at += d->runs[i++].length;
    *out = d->runs[i].format;
    return VN_RTF_HAS_ALL;
  }
  while (at + d->runs[i].length <= start) at += d->runs[i++].length;
  *out = d->runs[i].format;
  // Starts with every part uniform; each run that reaches into the range clears the parts where it
  // differs from the first.
  uint32_t mask = VN_RTF_HAS_ALL;
  for (; i < d->count && at < end; at += d->runs[i++].length) {
    const vn_rtf_format& g = d->runs[i].format;
    // Effect bits and mask bits share their positions: bold and italic (3) against a first run of
    // bold (1) differ in 2, so 127 becomes 125.
    mask &= ~static_cast<uint32_t>(g.effects ^ out->effects);
    if (g.colour != out->colour) mask &= ~VN_RTF_HAS_COLOUR;
    if (g.twips != out->twips) mask &= ~VN_RTF_HAS_SIZE;
    if (memcmp(g.face, out->face, sizeof g.face) != 0) mask &= ~VN_RTF_HAS_FACE;
  }
  return mask;
}
