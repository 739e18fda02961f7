// Wildcard expansion in one directory.
#include <cstring>

#include "core/files.h"

// Matches byte by byte.  On a mismatch only the most recent star needs to
// take one more byte: an earlier star could only hand the later one a
// position it reaches by itself.  So the match runs in time proportional to
// name times pattern at worst, however many stars the pattern holds.
bool vn_wildcard_match(const char* name, const char* pattern) {
  const char* star = nullptr;  // pattern right after the last star seen
  const char* resume = nullptr;  // where that star's match ends so far
  while (*name) {
    if (*pattern == '*') {
      while (*pattern == '*') pattern++;
      if (!*pattern) return true;
      star = pattern;
      resume = name;
    } else if (*pattern && (*pattern == '?' || *pattern == *name)) {
      pattern++;
      name++;
    } else if (star) {
      pattern = star;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') pattern++;
  return !*pattern;
}

VN_API char* vn_glob(const char* pattern) {
  vn_strbuf out;
  if (!pattern) return vn_strbuf_finish(&out, true);
  // The directory is the text before the last separator and the name pattern
  // what follows.  Without a separator the directory is "."; a pattern whose
  // only separator is its first character names the root.
  const char* last = nullptr;
  for (const char* p = pattern; *p; p++)
    if (vn_is_path_sep(*p)) last = p;
  const char* dir = ".";
  size_t dir_len = 1;
  const char* name_pattern = pattern;
  if (last) {
    dir = pattern;
    dir_len = last == pattern ? 1 : static_cast<size_t>(last - pattern);
    name_pattern = last + 1;
  }
  char* dir_text = static_cast<char*>(vn_native_malloc(static_cast<int64_t>(dir_len) + 1));
  if (!dir_text) return nullptr;
  std::memcpy(dir_text, dir, dir_len);
  dir_text[dir_len] = '\0';

  bool ok = true;
  vn_dir_listing l;
  if (vn_dir_read_sorted(dir_text, &l) == 0) {
    for (size_t i = 0; ok && i < l.count; i++) {
      if (!vn_wildcard_match(l.name(i), name_pattern)) continue;
      ok = vn_strbuf_append_entry_path(&out, dir_text, dir_len, l.name(i), l.entries[i].len) &&
           vn_strbuf_append(&out, "\n", 1);
    }
    vn_dir_listing_free(&l);
  }
  vn_native_free(dir_text);
  if (ok && out.len) out.text[--out.len] = '\0';
  return vn_strbuf_finish(&out, ok);
}
