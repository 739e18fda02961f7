// Path texts and wildcard patterns from arbitrary bytes.
//
// Input: one byte of normalisation options, then a path and a pattern
// separated by a NUL.  Checks that normalisation is total, and idempotent for
// paths without a colon (a component such as "A:" can become a drive prefix
// once what stood before it is gone), and that the wildcard matcher agrees
// with a plain dynamic-programming matcher.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/files.h"

namespace {

bool reference_match(const std::string& name, const std::string& pat) {
  // m[i][j]: name[i:] matches pat[j:].
  const size_t n = name.size(), p = pat.size();
  std::vector<std::vector<char>> m(n + 1, std::vector<char>(p + 1, 0));
  m[n][p] = 1;
  for (size_t j = p; j-- > 0;) m[n][j] = pat[j] == '*' && m[n][j + 1];
  for (size_t i = n; i-- > 0;)
    for (size_t j = p; j-- > 0;) {
      if (pat[j] == '*') m[i][j] = m[i][j + 1] || m[i + 1][j];
      else m[i][j] = (pat[j] == '?' || pat[j] == name[i]) && m[i + 1][j + 1];
    }
  return m[0][0];
}

std::string take(char* s) {
  if (!s) abort();
  std::string r(s);
  vn_native_free(s);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 512) return 0;
  const int64_t options = data[0] & 3;  // the current directory stays out
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = rest.find('\0');
  std::string path = rest.substr(0, cut);
  std::string pattern = cut == std::string::npos ? "" : rest.substr(cut + 1);
  pattern = pattern.substr(0, pattern.find('\0'));

  std::string once = take(vn_path_normalize_opts(path.c_str(), options));
  if (once.empty()) abort();
  if (path.find(':') == std::string::npos && take(vn_path_normalize_opts(once.c_str(), options)) != once) abort();
  take(vn_path_join(path.c_str(), pattern.c_str()));
  take(vn_path_basename(path.c_str()));
  take(vn_path_dirname(path.c_str()));

  if (path.size() <= 64 && pattern.size() <= 64 &&
      vn_wildcard_match(path.c_str(), pattern.c_str()) != reference_match(path, pattern))
    abort();
  return 0;
}
