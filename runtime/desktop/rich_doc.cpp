// The rich document itself: the default format, the text and its runs of
// formats, and the edits that replace, cut out and splice ranges of both.
#include "desktop/rich_doc.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

// Keeps a document's text buffer and its run list in step: the run lengths add up to the text
// length, and a run added next to one of equal format is merged into it. Append is the base step:
// slice copies a range out with it, and splice joins head, piece and tail with it. Replace instead
// edits the text in place and rebuilds the run list. Memory is obtained before contents change, so
// a failed edit keeps the old text and runs.
vn_rtf_format vn_rtf_default_format() {
  vn_rtf_format f;
  memset(&f, 0, sizeof f);
  f.colour = -1;
  f.twips = 12 * 20;
  constexpr char16_t kFace[] = u"Segoe UI";
  memcpy(f.face, kFace, sizeof kFace);
  return f;
}

// Compares the whole face array, so units after the NUL must be zero, or equal names would count
// as different.
bool vn_rtf_format_equal(const vn_rtf_format* a, const vn_rtf_format* b) {
  return a->effects == b->effects && a->colour == b->colour && a->twips == b->twips &&
         memcmp(a->face, b->face, sizeof a->face) == 0;
}

bool vn_rtf_grow(void** p, int32_t* cap, int64_t need, size_t unit) {
  if (need <= *cap) return true;
  if (need > INT32_MAX) return false;
  // Counted in 64 bits so that doubling cannot overflow: a cap of 16 and a need of 40 give 64.
  int64_t c = *cap < 16 ? 16 : *cap;
  while (c < need) c *= 2;
  if (c > INT32_MAX) c = INT32_MAX;
  void* q = realloc(*p, static_cast<size_t>(c) * unit);
  if (q == nullptr) return false;
  *p = q;
  *cap = static_cast<int32_t>(c);
  return true;
}

// Neither text nor f may point into d's own arrays, since growing them can move the block.
bool vn_rtf_doc_append(vn_rtf_doc* d, const char16_t* text, int32_t n, const vn_rtf_format* f) {
  if (n <= 0) return true;
  void* t = d->text;
  if (!vn_rtf_grow(&t, &d->text_cap, static_cast<int64_t>(d->length) + n, sizeof(char16_t))) return false;
  d->text = static_cast<char16_t*>(t);
  bool join = d->count > 0 && vn_rtf_format_equal(&d->runs[d->count - 1].format, f);
  if (!join) {
    void* r = d->runs;
    if (!vn_rtf_grow(&r, &d->run_cap, static_cast<int64_t>(d->count) + 1, sizeof(vn_rtf_run))) return false;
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

void vn_rtf_runs_add(vn_rtf_run* runs, int32_t* count, int32_t length, const vn_rtf_format* f) {
  // Callers pass plain differences of positions; zero or less means no overlap, and dropping it
  // keeps each run at least 1 long.
  if (length <= 0) return;
  if (*count > 0 && vn_rtf_format_equal(&runs[*count - 1].format, f)) {
    runs[*count - 1].length += length;
    return;
  }
  runs[*count].length = length;
  runs[*count].format = *f;
  (*count)++;
}

bool vn_rtf_doc_replace(vn_rtf_doc* d, int32_t start, int32_t end, const char16_t* text, int32_t n,
                        const vn_rtf_format* f) {
  if (start < 0) start = 0;
  if (end > d->length) end = d->length;
  if (start > end) start = end;
  if (n < 0) n = 0;
  int64_t length = static_cast<int64_t>(d->length) - (end - start) + n;
  void* t = d->text;
  if (!vn_rtf_grow(&t, &d->text_cap, length, sizeof(char16_t))) return false;
  d->text = static_cast<char16_t*>(t);
  // Removal splits at most one run in two, and the new text adds one.
  auto* runs = static_cast<vn_rtf_run*>(malloc((static_cast<size_t>(d->count) + 2) * sizeof(vn_rtf_run)));
  if (runs == nullptr) return false;
  int32_t count = 0, at = 0;
  bool placed = false;
  // With runs of 5 and 5, replacing 3 to 7 by 2 units gives 3, 2 and 3: the first run's head, the
  // new text, the second run's tail.
  for (int32_t i = 0; i < d->count; i++) {
    const vn_rtf_run& r = d->runs[i];
    int32_t a = at, b = at + r.length;
    vn_rtf_runs_add(runs, &count, (b < start ? b : start) - a, &r.format);
    // At a run boundary the text follows the run ending at start, so it can join that one.
    if (!placed && b >= start) {
      vn_rtf_runs_add(runs, &count, n, f);
      placed = true;
    }
    vn_rtf_runs_add(runs, &count, b - (a > end ? a : end), &r.format);
    at = b;
  }
  if (!placed) vn_rtf_runs_add(runs, &count, n, f);
  // The tail moves first, as longer new text would overwrite it.
  memmove(d->text + start + n, d->text + end, static_cast<size_t>(d->length - end) * sizeof(char16_t));
  if (n > 0) memcpy(d->text + start, text, static_cast<size_t>(n) * sizeof(char16_t));
  d->length = static_cast<int32_t>(length);
  free(d->runs);
  d->runs = runs;
  d->count = count;
  d->run_cap = count;
  return true;
}

// Whatever out held is overwritten, not freed, so it must own nothing on entry.
bool vn_rtf_doc_slice(const vn_rtf_doc* d, int32_t start, int32_t end, vn_rtf_doc* out) {
  memset(out, 0, sizeof *out);
  if (start < 0) start = 0;
  if (end > d->length) end = d->length;
  int32_t at = 0;
  for (int32_t i = 0; i < d->count && at < end; at += d->runs[i++].length) {
    int32_t lo = at > start ? at : start, hi = at + d->runs[i].length < end ? at + d->runs[i].length : end;
    if (lo < hi && !vn_rtf_doc_append(out, d->text + lo, hi - lo, &d->runs[i].format)) {
      vn_rtf_doc_free(out);
      return false;
    }
  }
  return true;
}

// Needs start <= end, or the units between would be kept twice. The piece is copied and stays the
// caller's.
bool vn_rtf_doc_splice(vn_rtf_doc* d, int32_t start, int32_t end, const vn_rtf_doc* piece) {
  // Built whole beside the old one, so a failure leaves it untouched.
  vn_rtf_doc after, out{};
  if (!vn_rtf_doc_slice(d, end, d->length, &after)) return false;
  bool ok = vn_rtf_doc_slice(d, 0, start, &out);
  for (const vn_rtf_doc* part : {piece, static_cast<const vn_rtf_doc*>(&after)})
    for (int32_t i = 0, at = 0; ok && i < part->count; at += part->runs[i++].length)
      ok = vn_rtf_doc_append(&out, part->text + at, part->runs[i].length, &part->runs[i].format);
  vn_rtf_doc_free(&after);
  if (!ok) {
    vn_rtf_doc_free(&out);
    return false;
  }
  vn_rtf_doc_free(d);
  *d = out;
  return true;
}
