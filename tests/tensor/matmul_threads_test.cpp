// vn-sanitize: address thread
// The all-f32 product splits its rows over the calling thread's pool: each
// row is computed whole by one thread, so one thread and eight give the
// same bits, and the workers share nothing but what they read.
#include <gtest/gtest.h>
#include <vector>

#include "tensor/tensor.h"
#include "tensor_fixtures.h"

namespace {

std::vector<float> product(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& bias,
                           int64_t m, int64_t n, int64_t k, int64_t threads, int32_t* used) {
  vn_tensor_op d{};
  d.op = VN_OP_LINEAR;
  d.out_dtype = d.in0_dtype = d.in1_dtype = d.in2_dtype = VN_F32;
  d.count = m * n;
  d.rows = m;
  d.cols = n;
  d.inner = k;
  d.batch = 1;
  d.shared_rhs = 1;
  std::vector<float> out(m * n, -7);
  vn_tensor_test::with_threads(threads, [&] {
    EXPECT_EQ(vn_tensor_eval(out.data(), a.data(), b.data(), bias.data(), &d), 0);
    *used = threads > 1 ? static_cast<int32_t>(vn_tensor_budget_cpu_peak()) : 1;
  });
  return out;
}

}  // namespace

TEST(MatmulThreads, OneAndEightThreadsGiveTheSameBitsAsTheRule) {
  // 129 x 130 x 131 is past the pool's threshold of 2^21 units of work.
  const int64_t m = 129, n = 130, k = 131;
  const auto a = vn_tensor_test::wild<float>(m * k, 1), b = vn_tensor_test::wild<float>(k * n, 2);
  const auto bias = vn_tensor_test::wild<float>(n, 3);
  std::vector<float> want(m * n);
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j < n; j++) {
      double acc = 0;
      for (int64_t q = 0; q < k; q++) acc = acc + double(a[i * k + q]) * double(b[q * n + j]);
      want[i * n + j] = static_cast<float>(double(bias[j]) + acc);
    }
  for (vn_level level : vn_tensor_test::levels()) {
    vn_tensor_test::at_level at(level);
    int32_t used1, used8;
    const auto one = product(a, b, bias, m, n, k, 1, &used1);
    const auto eight = product(a, b, bias, m, n, k, 8, &used8);
    EXPECT_GT(used8, 1) << "the product was not split";
    EXPECT_EQ(one, want) << "level " << level;
    EXPECT_EQ(eight, want) << "level " << level;
  }
}
