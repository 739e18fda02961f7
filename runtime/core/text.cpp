// Texts as values: copies, joins and comparisons.
//
// New texts come straight from the C heap that vn_native_malloc serves:
// calling the export from inside would save and restore its ten vector
// registers a second time on every text.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/text.h"

char* vn_text_dup_n(const char* bytes, size_t count) {
  if (count == SIZE_MAX || (!bytes && count)) return nullptr;
  if (count >= static_cast<size_t>(INT64_MAX)) return nullptr;
  char* copy = static_cast<char*>(std::malloc(count + 1));
  if (!copy) return nullptr;
  if (count) std::memcpy(copy, bytes, count);
  copy[count] = '\0';
  return copy;
}

bool vn_text_equal_nocase(const char* text, size_t len, const char* word) {
  if (std::strlen(word) != len) return false;
  for (size_t i = 0; i < len; i++) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

VN_API char* vn_text_concat(const char* first, const char* second) {
  if (!first || !second) return nullptr;
  size_t a = std::strlen(first), b = std::strlen(second);
  if (a > SIZE_MAX / 2 - b) return nullptr;
  char* joined = static_cast<char*>(std::malloc(a + b + 1));
  if (!joined) return nullptr;
  std::memcpy(joined, first, a);
  std::memcpy(joined + a, second, b + 1);
  return joined;
}

VN_API int64_t vn_strcmp(const char* first, const char* second) {
  if (!first || !second) return first == second ? 0 : !first ? -1 : 1;
  return std::strcmp(first, second);
}
