// Growing texts and copies: how listings and path results are built.  Every
// result comes from the runtime's heap and goes back through vn_native_free.
#include <cstdlib>
#include <cstring>

#include "core/files.h"

// Copies null as an empty text, so a null result means malloc failed.
char* vn_strdup(const char* text) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

bool vn_strbuf_append(vn_strbuf* b, const char* bytes, size_t count) {
  if (b->len + count + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 128;
    // With 100 bytes held and 200 to add, 301 are needed: 128 doubles to 512.
    while (b->len + count + 1 > cap) {
      if (cap > SIZE_MAX / 2) return false;
      cap *= 2;
    }
    // A failed realloc leaves the old block in b->text, for vn_strbuf_finish to free.
    char* grown = static_cast<char*>(std::realloc(b->text, cap));
    if (!grown) return false;
    b->text = grown;
    b->cap = cap;
  }
  std::memcpy(b->text + b->len, bytes, count);
  b->len += count;
  b->text[b->len] = '\0';
  return true;
}

// Empties the buffer and hands its text to the caller, or frees it when ok is false.
char* vn_strbuf_finish(vn_strbuf* b, bool ok) {
  char* text = b->text;
  *b = vn_strbuf{};
  if (!ok) {
    std::free(text);
    return nullptr;
  }
  // When nothing was appended, the caller still gets a heap text to free.
  return text ? text : vn_strdup("");
}

// Failing midway leaves the parts already appended in b.
bool vn_strbuf_append_entry_path(vn_strbuf* b, const char* dir, size_t dir_len, const char* name, size_t name_len) {
  if (!vn_strbuf_append(b, dir, dir_len)) return false;
  if (dir_len && !vn_is_path_sep(dir[dir_len - 1]) && !vn_strbuf_append(b, "\\", 1)) return false;
  return vn_strbuf_append(b, name, name_len);
}
