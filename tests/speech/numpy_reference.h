// The numpy transcriptions (bench/*_numpy.py) and numpy itself as references
// for the speech tests, with raw arrays passed through files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/vn_test.h"

namespace numpy_reference {

// Raw arrays in and out of the reference scripts.
template <typename T>
inline std::string bytes_of(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}
template <typename T>
inline std::vector<T> array_in(const std::string& path) {
  const std::string s = vn_test::read_file(path);
  std::vector<T> v(s.size() / sizeof(T));
  std::memcpy(v.data(), s.data(), v.size() * sizeof(T));
  return v;
}

// Runs Debian's python3 (which has numpy) with args; false when it fails.
inline bool run_python(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/python3");
  const vn_test::ChildResult r = vn_test::run_child(args, {{}, {"OPENBLAS_NUM_THREADS=1"}, 120000});
  return r.exit_code == 0;
}
// One of the numpy transcriptions, bench/<script>.
inline bool run_reference(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), std::string(VN_SOURCE_DIR) + "/bench/" + script);
  return run_python(args);
}

}  // namespace numpy_reference
