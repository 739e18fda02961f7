// What the files, directory, glob and path functions share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/core.h"

// Separators of the runtime's path texts: both are accepted everywhere, and
// the backslash is the one the runtime writes.
inline bool vn_is_path_sep(char c) { return c == '\\' || c == '/'; }

// A path that the strict functions accept: non-null, non-empty, strict UTF-8.
// Anything else sets error number 22.
bool vn_strict_path_ok(const char* path);

// A new copy of the text (null read as empty), released with vn_native_free.
char* vn_strdup(const char* text);

// A growing text: the first append allocates 128 bytes, the capacity doubles
// until the text and its NUL fit.
struct vn_strbuf {
  char* text = nullptr;
  size_t len = 0;
  size_t cap = 0;
};
bool vn_strbuf_append(vn_strbuf* b, const char* bytes, size_t count);
// Hands over the text, an empty one when nothing was appended; null when
// memory ran out (then everything is released).
char* vn_strbuf_finish(vn_strbuf* b, bool ok);

// One directory's entries sorted by name byte by byte.  Names live in one
// pool; `name` offsets into it.
struct vn_dir_entry {
  // The first 16 bytes, big-endian and NUL-padded: they order like the name.
  uint64_t key[2];
  size_t name;
  size_t len;
  bool is_dir;
};
struct vn_dir_listing {
  vn_dir_entry* entries = nullptr;
  size_t count = 0;
  char* pool = nullptr;
  const char* name(size_t i) const { return pool + entries[i].name; }
};
// Reads the directory (null or empty: "."); 0, or -1 when it cannot be read.
// With follow_link false a directory reached through a symbolic link is not read.
int vn_dir_read_sorted(const char* dir, vn_dir_listing* out, bool follow_link = true);
void vn_dir_listing_free(vn_dir_listing* l);
// Appends dir, a backslash unless dir is empty or already ends with a
// separator, and the name.
bool vn_strbuf_append_entry_path(vn_strbuf* b, const char* dir, size_t dir_len, const char* name, size_t name_len);

// Wildcard match of a whole name: `*` any run of bytes, `?` one byte.
bool vn_wildcard_match(const char* name, const char* pattern);
