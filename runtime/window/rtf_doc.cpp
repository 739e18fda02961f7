/*
 * Keeps a rich document as one flat array of UTF-16 units plus a list of runs, each a length and a
 * format. The run lengths always add up to the text length, which lets a reader walk both in step.
 * Appending extends the last run when the format matches and starts a new run otherwise.
 */
#include <cstdlib>
#include <cstring>

#include "window/rtf.h"

// Zeroed whole first: formats are compared over the full face array, so stale units after the
// name's NUL would make equal faces differ.
vn_rtf_format vn_rtf_default_format() {
  vn_rtf_format f;
  memset(&f, 0, sizeof f);
  f.colour = -1;
  f.twips = 12 * 20;
  constexpr char16_t kFace[] = u"Segoe UI";
  memcpy(f.face, kFace, sizeof kFace);
  return f;
}

bool vn_rtf_format_equal(const vn_rtf_format* a, const vn_rtf_format* b) {
  return a->effects == b->effects && a->colour == b->colour && a->twips == b->twips &&
         memcmp(a->face, b->face, sizeof a->face) == 0;
}

namespace {

// Doubles from at least 16, so a need of 17 gives 32. On failure the old block and capacity stay
// valid.
bool grow(void** p, int32_t* cap, int64_t need, size_t unit) {
  if (need <= *cap) return true;
  if (need > INT32_MAX) return false;
  int64_t c = *cap < 16 ? 16 : *cap;
  while (c < need) c *= 2;
  if (c > INT32_MAX) c = INT32_MAX;
  void* q = realloc(*p, static_cast<size_t>(c) * unit);
  if (q == nullptr) return false;
  *p = q;
  *cap = static_cast<int32_t>(c);
  return true;
}

}  // namespace

bool vn_rtf_doc_append(vn_rtf_doc* d, const char16_t* text, int32_t n, const vn_rtf_format* f) {
  if (n <= 0) return true;
  void* t = d->text;
  if (!grow(&t, &d->text_cap, static_cast<int64_t>(d->length) + n, sizeof(char16_t))) return false;
  d->text = static_cast<char16_t*>(t);
  bool join = d->count > 0 && vn_rtf_format_equal(&d->runs[d->count - 1].format, f);
  if (!join) {
    // The text pointer is already stored back, as realloc may have moved it; a failure here leaves
    // length and count unchanged.
    void* r = d->runs;
    if (!grow(&r, &d->run_cap, static_cast<int64_t>(d->count) + 1, sizeof(vn_rtf_run))) return false;
    d->runs = static_cast<vn_rtf_run*>(r);
    d->runs[d->count].length = 0;
    d->runs[d->count].format = *f;
    d->count++;
  }
  memcpy(d->text + d->length, text, static_cast<size_t>(n) * sizeof(char16_t));
  d->length += n;
  d->runs[d->count - 1].length += n;
  return true;
}

void vn_rtf_doc_free(vn_rtf_doc* d) {
  free(d->text);
  free(d->runs);
  memset(d, 0, sizeof *d);
}
