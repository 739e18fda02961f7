// What the attention tests share: the numpy oracle
// (tests/tensor/attention_oracle.py under Debian's /usr/bin/python3, one
// line per case in, one line of f64 values per case out) and int8 cache rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "support/vn_test.h"
#include "tensor/attention.h"

namespace vn_tensor_test {

// Values as the oracle reads them: exact hex floats.
inline std::string oracle_text(const std::vector<double>& v) {
  std::string s;
  char b[40];
  for (double x : v) {
    std::snprintf(b, sizeof b, " %a", x);
    s += b;
  }
  return s;
}

// The answers, one vector per line of input; empty when the oracle failed.
inline std::vector<std::vector<double>> run_oracle(const std::vector<std::string>& lines) {
  std::string input;
  for (const std::string& l : lines) input += l + "\n";
  vn_test::ChildOptions opts;
  opts.input = input;
  opts.timeout_ms = 120000;
  const auto r =
      vn_test::run_child({"/usr/bin/python3", std::string(VN_SOURCE_DIR) + "/tests/tensor/attention_oracle.py"}, opts);
  EXPECT_EQ(r.exit_code, 0) << "the oracle needs Debian's python3-numpy: " << r.err;
  std::vector<std::vector<double>> answers;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<double> v;
    std::istringstream words(line);
    std::string w;
    while (words >> w) v.push_back(std::strtod(w.c_str(), nullptr));
    answers.push_back(v);
  }
  EXPECT_EQ(answers.size(), lines.size());
  return answers;
}

// Every value within `rel` of the largest magnitude of its row of `row`
// values (a row's sums carry errors relative to the row, not to each value).
inline void expect_close(const std::vector<double>& got, const std::vector<double>& want, int64_t row, double rel,
                         const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t first = 0; first < want.size(); first += static_cast<size_t>(row)) {
    const size_t end = std::min(want.size(), first + static_cast<size_t>(row));
    double scale = 1e-300;
    for (size_t i = first; i < end; i++) scale = std::fmax(scale, std::fabs(want[i]));
    for (size_t i = first; i < end; i++)
      EXPECT_LE(std::fabs(got[i] - want[i]), rel * scale)
          << what << " element " << i << ": " << got[i] << " against numpy's " << want[i];
  }
}

// A host f32 tensor of these values.
inline vn_tensor* f32_tensor(std::vector<int64_t> shape, const std::vector<double>& v) {
  std::vector<float> f(v.begin(), v.end());
  return vn_dyn_tensor_create(3, static_cast<int64_t>(shape.size()), shape.data(), f.data());
}

// Row j of kv head g of an int8 cache or page [1, Hkv, rows, W], dequantised
// as the attention reads it: scale x byte in f32.
inline std::vector<double> dequantised(const vn_tensor* cache, int64_t g, int64_t j, int64_t d) {
  const int64_t w = vn_kv8_words(d);
  const auto* row = static_cast<const float*>(vn_dyn_element_base(cache)) + (g * cache->shape[2] + j) * w;
  const auto* q = reinterpret_cast<const int8_t*>(row + 1);
  std::vector<double> v(static_cast<size_t>(d));
  for (int64_t c = 0; c < d; c++) v[c] = static_cast<float>(row[0] * static_cast<float>(q[c]));
  return v;
}

}  // namespace vn_tensor_test
