// Path texts: join, split and normalise.
//
// These work on the text alone and keep the rules of the system's home
// platform: both `/` and `\` separate, a letter and a colon make a drive
// prefix, and the runtime writes `\`.  Only option 4 of the normalisation
// asks the system anything (the current directory).
#include <cstdlib>
#include <cstring>

#include "core/files.h"
#include "platform/fs.h"

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool has_drive(const char* p) { return is_letter(p[0]) && p[1] == ':'; }

// A name that join takes as it is: a drive prefix or a leading separator.
bool looks_absolute(const char* p) { return (p[0] && p[1] == ':') || vn_is_path_sep(p[0]); }

// The last separator, or null.
const char* last_sep(const char* p) {
  const char* last = nullptr;
  for (; *p; p++)
    if (vn_is_path_sep(*p)) last = p;
  return last;
}

char* copy_n(const char* text, size_t n) {
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return out;
}

struct Component {
  const char* text;
  size_t len;
  bool is(const char* s) const { return len == std::strlen(s) && std::memcmp(text, s, len) == 0; }
};

// Steps 2 to 8 of the normalisation on a text that is already absolute when
// that was asked for.
char* normalize_text(const char* path, int64_t options) {
  const size_t n = std::strlen(path);
  const char* p = path;
  char drive = 0;
  if (has_drive(p)) {
    drive = p[0];
    p += 2;
  }
  const bool rooted = vn_is_path_sep(*p);
  char sep = '\\';
  if (options & 1) {
    const char* first = std::strpbrk(path, "/\\");
    if (first) sep = *first;
  }

  auto* parts = static_cast<Component*>(std::malloc((n / 2 + 1) * sizeof(Component)));
  char* out = static_cast<char*>(std::malloc(n + 4));
  if (!parts || !out) {
    std::free(parts);
    std::free(out);
    return nullptr;
  }
  size_t count = 0;
  while (*p) {
    while (vn_is_path_sep(*p)) p++;
    if (!*p) break;
    Component c{p, 0};
    while (*p && !vn_is_path_sep(*p)) p++;
    c.len = static_cast<size_t>(p - c.text);
    if (c.is(".")) continue;
    if (c.is("..")) {
      if (count && !parts[count - 1].is("..")) count--;
      else if (!rooted) parts[count++] = c;
      continue;  // a rooted path has nothing above its root
    }
    parts[count++] = c;
  }

  size_t k = 0;
  if (drive) {
    out[k++] = drive;
    out[k++] = ':';
  }
  if (rooted) out[k++] = sep;
  if (!count && !rooted && !drive) out[k++] = '.';
  for (size_t i = 0; i < count; i++) {
    if (i) out[k++] = sep;
    std::memcpy(out + k, parts[i].text, parts[i].len);
    k += parts[i].len;
  }
  out[k] = '\0';
  std::free(parts);
  if (options & 2)
    for (size_t i = 0; i < k; i++)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
  return out;
}

}  // namespace

VN_API char* vn_path_join(const char* base, const char* name) {
  if (!base || !base[0]) return vn_strdup(name);
  if (!name || !name[0]) return vn_strdup(base);
  if (looks_absolute(name)) return vn_strdup(name);
  size_t nb = std::strlen(base), nn = std::strlen(name);
  bool add_sep = base[nb - 1] != '\\';
  char* out = static_cast<char*>(std::malloc(nb + add_sep + nn + 1));
  if (!out) return nullptr;
  std::memcpy(out, base, nb);
  if (add_sep) out[nb] = '\\';
  std::memcpy(out + nb + add_sep, name, nn + 1);
  return out;
}

VN_API char* vn_path_basename(const char* path) {
  if (!path) return vn_strdup("");
  const char* last = last_sep(path);
  return vn_strdup(last ? last + 1 : path);
}

VN_API char* vn_path_dirname(const char* path) {
  if (!path) return vn_strdup(".");
  const char* last = last_sep(path);
  if (!last) return vn_strdup(".");
  return copy_n(path, static_cast<size_t>(last - path));
}

VN_API char* vn_path_normalize_opts(const char* path, int64_t options) {
  if (!path) return vn_strdup("");
  char* absolute = nullptr;
  if ((options & 4) && path[0] && !has_drive(path) && !vn_is_path_sep(path[0])) {
    // Relative: below the current directory.  When that cannot be read the
    // path goes on as given.
    char cwd[kPathMax];
    if (vnp_getcwd(cwd, sizeof cwd)) {
      size_t nc = std::strlen(cwd), np = std::strlen(path);
      absolute = static_cast<char*>(std::malloc(nc + 1 + np + 1));
      if (!absolute) return vn_strdup("");
      std::memcpy(absolute, cwd, nc);
      absolute[nc] = '\\';
      std::memcpy(absolute + nc + 1, path, np + 1);
    }
  }
  char* out = normalize_text(absolute ? absolute : path, options);
  std::free(absolute);
  return out ? out : vn_strdup("");
}

VN_API char* vn_path_normalize(const char* path) { return vn_path_normalize_opts(path, 0); }

VN_API int64_t vn_path_sep() { return '\\'; }
