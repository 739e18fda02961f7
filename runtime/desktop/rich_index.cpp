// The open-addressed hash index the RTF reader and writer keep fonts and
// colours in.
#include <cstdlib>

#include "desktop/rich_doc.h"

bool vn_rtf_index_reset(vn_rtf_index* x, int64_t items) {
  uint64_t cap = 16;
  while (cap < 2 * static_cast<uint64_t>(items < 0 ? 0 : items)) cap *= 2;
  if (cap > (uint64_t{1} << 31)) return false;
  auto* slots = static_cast<int32_t*>(calloc(cap, sizeof(int32_t)));
  if (slots == nullptr) return false;
  free(x->slots);
  x->slots = slots;
  x->mask = static_cast<uint32_t>(cap - 1);
  return true;
}

void vn_rtf_index_free(vn_rtf_index* x) {
  free(x->slots);
  x->slots = nullptr;
  x->mask = 0;
}

// FNV-1a: keys are a few bytes, or a face name of at most 64.
uint32_t vn_rtf_hash(const void* bytes, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const unsigned char*>(bytes)[i]) * 16777619u;
  return h;
}
