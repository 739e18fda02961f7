// Heap blocks from the runtime, and byte copies, moves and comparisons.
#include "support/gen.h"
#include "vnrt/core.h"

GEN_FN void* gen_alloc(int64_t size) {
  // Null therefore also answers a size of zero or less, not just a failed allocation.
  if (size <= 0) return nullptr;
  return vn_native_malloc(size);
}

GEN_FN int64_t gen_free(void* block) {
  vn_native_free(block);
  return 0;
}

GEN_FN void* gen_mem_copy(void* destination, const void* source, int64_t count) {
  unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  // Bytes go in ascending order, so a destination that overlaps the source from above would read
  // bytes already overwritten; gen_mem_move handles that case. A negative count copies nothing.
  for (int64_t i = 0; i < count; i++) d[i] = s[i];
  return destination;
}

GEN_FN void* gen_mem_move(void* destination, const void* source, int64_t count) {
  if (count <= 0 || destination == source) return destination;
  unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  // Copy away from the overlap: each byte is read before it is overwritten.
  if (d < s) {
    for (int64_t i = 0; i < count; i++) d[i] = s[i];
  } else {
    // Moving "abcd" up by one place writes d, c, b, a; starting from the front would spread the
    // first a over all four.
    for (int64_t i = count - 1; i >= 0; i--) d[i] = s[i];
  }
  return destination;
}

GEN_FN int64_t gen_mem_compare(const void* first, const void* second, int64_t count) {
  const unsigned char* a = static_cast<const unsigned char*>(first);
  const unsigned char* b = static_cast<const unsigned char*>(second);
  // Bytes compare as unsigned, so 0x80 sorts after 0x7F. The first difference decides the result,
  // and a count of zero or less compares equal.
  for (int64_t i = 0; i < count; i++)
    if (a[i] != b[i]) return static_cast<int64_t>(a[i]) - static_cast<int64_t>(b[i]);
  return 0;
}
