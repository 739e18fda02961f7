// Directories: sorted listings (flat and recursive), creating, removing and
// changing directories, and existence tests.
//
// Listings are one text with one entry per line.  Two kinds of names cannot
// be given back to the runtime and are left out: a name holding a line feed
// would read as two entries, and one holding a backslash would name another
// path, since every backslash is a separator on the way to the kernel.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/files.h"
#include "platform/fs.h"

namespace {

bool name_listable(const char* name, size_t len) {
  return std::memchr(name, '\n', len) == nullptr && std::memchr(name, '\\', len) == nullptr;
}

uint64_t sort_key(const char* name, size_t len, size_t from) {
  uint64_t key = 0;
  for (size_t i = from; i < from + 8; i++) key = key << 8 | (i < len ? static_cast<unsigned char>(name[i]) : 0u);
  return key;
}

}  // namespace

int vn_dir_read_sorted(const char* dir, vn_dir_listing* out, bool follow_link) {
  *out = vn_dir_listing{};
  if (!dir || !dir[0]) dir = ".";
  vnp_dir* d = vnp_dir_open(dir, follow_link);
  if (!d) return -1;
  size_t cap = 16, pool_cap = 1024, pool_len = 0;
  auto* entries = static_cast<vn_dir_entry*>(std::malloc(cap * sizeof(vn_dir_entry)));
  char* pool = static_cast<char*>(std::malloc(pool_cap));
  bool ok = entries && pool;
  const char* name;
  size_t len;
  bool is_dir;
  while (ok && vnp_dir_next(d, &name, &len, &is_dir)) {
    if (!name_listable(name, len)) continue;
    if (out->count == cap) {
      auto* grown = static_cast<vn_dir_entry*>(std::realloc(entries, cap * 2 * sizeof(vn_dir_entry)));
      if (!(ok = grown != nullptr)) break;
      entries = grown;
      cap *= 2;
    }
    if (pool_len + len + 1 > pool_cap) {
      while (pool_len + len + 1 > pool_cap) pool_cap *= 2;
      char* grown = static_cast<char*>(std::realloc(pool, pool_cap));
      if (!(ok = grown != nullptr)) break;
      pool = grown;
    }
    std::memcpy(pool + pool_len, name, len + 1);
    entries[out->count++] = {{sort_key(name, len, 0), sort_key(name, len, 8)}, pool_len, len, is_dir};
    pool_len += len + 1;
  }
  vnp_dir_close(d);
  if (!ok) {
    std::free(entries);
    std::free(pool);
    *out = vn_dir_listing{};
    return -1;
  }
  // Most comparisons end at the keys; equal keys go on with the bytes after them.
  std::sort(entries, entries + out->count, [pool](const vn_dir_entry& a, const vn_dir_entry& b) {
    if (a.key[0] != b.key[0]) return a.key[0] < b.key[0];
    if (a.key[1] != b.key[1]) return a.key[1] < b.key[1];
    if (a.len <= 16 || b.len <= 16) return a.len < b.len;  // one is a prefix of the other
    return std::strcmp(pool + a.name + 16, pool + b.name + 16) < 0;
  });
  out->entries = entries;
  out->pool = pool;
  return 0;
}

void vn_dir_listing_free(vn_dir_listing* l) {
  std::free(l->entries);
  std::free(l->pool);
  *l = vn_dir_listing{};
}

VN_API char* vn_list_dir(const char* dir) {
  vn_dir_listing l;
  vn_strbuf out;
  bool ok = true;
  if (vn_dir_read_sorted(dir, &l) == 0) {
    for (size_t i = 0; ok && i < l.count; i++)
      ok = vn_strbuf_append(&out, l.name(i), l.entries[i].len) && vn_strbuf_append(&out, "\n", 1);
    vn_dir_listing_free(&l);
  }
  if (out.len) out.text[--out.len] = '\0';
  return vn_strbuf_finish(&out, ok);
}

namespace {

// Lists the directory named by `path` below its own line, depth first.
// `path` is extended in place for each entry and restored afterwards.
// Directories that cannot be read add nothing; only running out of memory
// fails.  Symbolic links are listed but never entered, below the top.
bool list_tree(vn_strbuf* path, vn_strbuf* out, bool top) {
  vn_dir_listing l;
  if (vn_dir_read_sorted(path->text, &l, top) != 0) return true;
  size_t base = path->len;
  bool ok = true;
  for (size_t i = 0; ok && i < l.count; i++) {
    ok = (base == 0 || vn_is_path_sep(path->text[base - 1]) || vn_strbuf_append(path, "\\", 1)) &&
         vn_strbuf_append(path, l.name(i), l.entries[i].len) &&
         vn_strbuf_append(out, path->text, path->len) && vn_strbuf_append(out, "\n", 1);
    // A path the kernel would refuse cannot be read; the walk ends there.
    if (ok && l.entries[i].is_dir && path->len < kPathMax) ok = list_tree(path, out, false);
    path->len = base;
    path->text[base] = '\0';
  }
  vn_dir_listing_free(&l);
  return ok;
}

}  // namespace

VN_API char* vn_list_dir_recursive(const char* dir) {
  if (!dir) dir = ".";
  vn_strbuf path, out;
  // An empty directory text reads "." but its entries are listed bare.
  bool ok = vn_strbuf_append(&path, dir, std::strlen(dir)) && list_tree(&path, &out, true);
  vn_strbuf_finish(&path, false);
  if (ok && out.len) out.text[--out.len] = '\0';
  return vn_strbuf_finish(&out, ok);
}

VN_API int64_t vn_mkdir(const char* path) { return vnp_mkdir(path ? path : ""); }
VN_API int64_t vn_rmdir(const char* path) { return vnp_rmdir(path ? path : ""); }
VN_API int64_t vn_chdir(const char* path) { return vnp_chdir(path ? path : ""); }

VN_API char* vn_get_cwd() {
  char buf[kPathMax];
  return vn_strdup(vnp_getcwd(buf, sizeof buf) ? buf : "");
}

VN_API int64_t vn_path_exists(const char* path) { return vnp_path_exists(path ? path : "") ? 1 : 0; }
VN_API int64_t vn_path_is_dir(const char* path) { return vnp_path_is_dir(path ? path : "") ? 1 : 0; }
