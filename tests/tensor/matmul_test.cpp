// vn-sanitize: address
// Matrix products (ops 6, 7, 25): every output is the sum over ascending k
// of the widened products in one f64 from +0, plus the bias, rounded once;
// the same bits for every dtype mix, size, processor level and path.
#include "tensor/matmul.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "tensor_fixtures.h"

namespace {

using vn_tensor_test::at_level;
using vn_tensor_test::buffer_of;
using vn_tensor_test::first_difference;
using vn_tensor_test::levels;
using vn_tensor_test::wild;

// Builds the descriptor for `batch` products of M x K by K x N. The count passed on is M x N x
// batch, the number of outputs, so a test that wants a mismatched count has to change it
// afterwards. A `biasd` of 0 stands for a product without a bias.
vn_tensor_op product_op(vn_op code, int64_t od, int64_t ad, int64_t bd, int64_t biasd, int64_t m, int64_t n, int64_t k,
                        int64_t batch, bool shared) {
  vn_tensor_op d = vn_tensor_test::op_of(code, od, ad, bd, m * n * batch);
  d.in2_dtype = biasd;
  d.rows = m;
  d.cols = n;
  d.inner = k;
  d.batch = batch;
  d.shared_rhs = shared ? 1 : 0;
  return d;
}

// The rule, one output at a time, for products at the given offsets.
std::vector<unsigned char> reference(const vn_tensor_op& d, const void* a, const void* b, const void* bias,
                                     const std::vector<int64_t>& off0, const std::vector<int64_t>& off1) {
  // The offsets count elements, one per product, so the same loops serve a shared right matrix, a
  // separate one per product and a broadcast walk. Operands are row major: row i of A starts at i
  // * k, and column j of B is read with a step of n.
  const int64_t m = d.rows, n = d.cols, k = d.inner;
  std::vector<unsigned char> out(d.count * vn_tensor_dtype_size(d.out_dtype));
  for (int64_t p = 0; p < d.batch; p++)
    for (int64_t i = 0; i < m; i++)
      for (int64_t j = 0; j < n; j++) {
        double acc = 0.0;
        for (int64_t q = 0; q < k; q++) {
          const double x = vn_tensor_load_f64(a, off0[p] + i * k + q, d.in0_dtype);
          const double y = vn_tensor_load_f64(b, off1[p] + q * n + j, d.in1_dtype);
          acc = acc + x * y;
        }
        // With a bias dtype of 0 the bias pointer is never read, so callers may pass null for a
        // plain product.
        if (d.in2_dtype) acc = vn_tensor_load_f64(bias, j, d.in2_dtype) + acc;
        vn_tensor_store_f64(out.data(), p * m * n + i * n + j, d.out_dtype, acc);
      }
  return out;
}

// Offsets of evenly spaced matrices: strided(3, 40) is {0, 40, 80}, while a stride of 0 points
// each product at the same matrix, which is how a shared right operand is described to the
// reference.
std::vector<int64_t> strided(int64_t batch, int64_t stride) {
  std::vector<int64_t> v(batch);
  for (int64_t p = 0; p < batch; p++) v[p] = p * stride;
  return v;
}

std::vector<unsigned char> run(const vn_tensor_op& d, const void* a, const void* b, const void* bias, int64_t* rc) {
  // The 0xCC fill makes an output that the evaluation leaves unwritten show up as a difference
  // from the reference, where zeros could pass for a result.
  std::vector<unsigned char> out(d.count * vn_tensor_dtype_size(d.out_dtype), 0xCC);
  *rc = vn_tensor_eval(out.data(), a, b, bias, &d);
  return out;
}

// The order is M, N, K, with the depth last: {7, 8, 257} means 7 x 257 times 257 x 8.
struct dims {
  int64_t m, n, k;
};

}  // namespace

TEST(Matmul, DescriptorsItCannotComputeAreRefused) {
  // The -7 in `out` marks it as untouched: a refusal must return -1 before it writes the first
  // output. The inputs hold 64 elements, plenty for the 2 x 2 x 2 cases, but far fewer than the
  // two size-limit cases at the end describe, so those must be refused before any operand is read.
  std::vector<double> a(64, 1), b(64, 1), bias(8, 1), out(64, -7);
  struct {
    const char* what;
    vn_tensor_op d;
    const void* in2;
  } refused[] = {
      {"linear without a bias dtype", product_op(VN_OP_LINEAR, 4, 4, 4, 0, 2, 2, 2, 1, true), bias.data()},
      {"linear without a bias", product_op(VN_OP_LINEAR, 4, 4, 4, 4, 2, 2, 2, 1, true), nullptr},
      {"product with a bias dtype", product_op(VN_OP_MATMUL, 4, 4, 4, 4, 2, 2, 2, 1, true), bias.data()},
      {"M 0", product_op(VN_OP_MATMUL, 4, 4, 4, 0, 0, 2, 2, 1, true), nullptr},
      {"K 0", product_op(VN_OP_MATMUL, 4, 4, 4, 0, 2, 2, 0, 1, true), nullptr},
      {"batch 0", product_op(VN_OP_MATMUL, 4, 4, 4, 0, 2, 2, 2, 0, true), nullptr},
      {"bias of dtype 7", product_op(VN_OP_LINEAR, 4, 4, 4, 7, 2, 2, 2, 1, true), bias.data()},
      {"operand of dtype 5", product_op(VN_OP_MATMUL, 4, 5, 4, 0, 2, 2, 2, 1, true), nullptr},
  };
  for (auto& c : refused) {
    EXPECT_EQ(vn_tensor_eval(out.data(), a.data(), b.data(), c.in2, &c.d), -1) << c.what;
    EXPECT_EQ(out[0], -7) << c.what;
  }
  vn_tensor_op d = product_op(VN_OP_MATMUL, 4, 4, 4, 0, 2, 2, 2, 1, true);
  // A 2 x 2 product with batch 1 has 4 outputs, so a count of 5 contradicts the other fields.
  d.count = 5;
  EXPECT_EQ(vn_tensor_eval(out.data(), a.data(), b.data(), nullptr, &d), -1) << "count not M x N x batch";
  EXPECT_EQ(vn_tensor_eval(out.data(), a.data(), nullptr, nullptr, &d), -1) << "no second operand";
  // K just past 2^30 / M.
  d = product_op(VN_OP_MATMUL, 4, 4, 4, 0, 4, 1, (int64_t{1} << 30) / 4 + 1, 1, true);
  // M x K is 4 x 268435457 = 1073741828, four past 2^30, while N = 1 keeps the output at four
  // elements, so only the depth is out of range.
  EXPECT_EQ(vn_tensor_eval(out.data(), a.data(), b.data(), nullptr, &d), -1) << "K too deep";
  // A batch whose operand would pass 1 GiB.
  d = product_op(VN_OP_MATMUL, 4, 3, 3, 0, 1, 1, 4096, 65537, false);
  // Operand 0 has 4096 x 65537 elements of 4 bytes, 1073758208 bytes. That is 16384 bytes, or
  // exactly one product, more than 1 GiB.
  EXPECT_EQ(vn_tensor_eval(out.data(), a.data(), b.data(), nullptr, &d), -1) << "operand 0 past the limit";
}

TEST(Matmul, EveryDtypeMixAroundTheTileSizesGivesTheReferenceBits) {
  // Rows run through 3, 4, 5 and columns through 7, 8, 9, so sizes just below, at and just above a
  // power of two are covered, along with 15 and 16 rows and a depth of 257.
  const dims sizes[] = {{1, 1, 1},   {3, 7, 7},   {4, 8, 8},   {5, 9, 9},
                        {15, 16, 7}, {16, 33, 8}, {7, 8, 257}, {13, 20, 40}};
  for (const dims& s : sizes)
    for (int64_t ad = 1; ad <= 4; ad++)
      for (int64_t bd = 1; bd <= 4; bd++)
        for (int64_t od = 1; od <= 4; od++)
          for (int64_t biasd : {int64_t{0}, od, ad}) {
            // A holds two matrices and B only one, matching the batch of 2 with a shared right
            // operand.
            const auto a = buffer_of(wild<double>(2 * s.m * s.k, 1), ad), b = buffer_of(wild<double>(s.k * s.n, 2), bd);
            // Without a bias dtype the buffer is still built, as f64, only to have something to
            // pass; neither the descriptor nor the reference uses it.
            const auto bias = buffer_of(wild<double>(s.n, 3), biasd ? biasd : 4);
            const vn_tensor_op d =
                product_op(biasd ? VN_OP_LINEAR : VN_OP_MATMUL, od, ad, bd, biasd, s.m, s.n, s.k, 2, true);
            // Computed once, outside the loop over levels, because each level has to reproduce the
            // same bits.
            const auto want = reference(d, a.data(), b.data(), bias.data(), strided(2, s.m * s.k), strided(2, 0));
            for (vn_level level : levels()) {
              at_level at(level);
              int64_t rc;
              const auto got = run(d, a.data(), b.data(), bias.data(), &rc);
              ASSERT_EQ(rc, 0);
              // The result is the index of the first differing element, or -1 when the buffers
              // agree.
              const int64_t i = first_difference(got, want, od);
              ASSERT_EQ(i, -1) << s.m << "x" << s.n << "x" << s.k << " dtypes " << od << "<-" << ad << "x" << bd
                               << " bias " << biasd << " level " << level << " at " << i;
            }
          }
}

TEST(Matmul, ProductsAcrossEveryBlockOfTheTiles) {
  // Past the row, column and depth blocks, with edges in every direction;
  // more than one block of rows under a packed A kept across the columns.
  const dims sizes[] = {{100, 300, 300}, {97, 257, 513}, {6, 512, 16}, {203, 290, 260}};
  for (const dims& s : sizes)
    for (int64_t ad : {VN_F32, VN_F16})
      for (int64_t bd : {VN_F32, VN_BF16}) {
        const auto a = buffer_of(wild<double>(s.m * s.k, 4), ad), b = buffer_of(wild<double>(s.k * s.n, 5), bd);
        const auto bias = buffer_of(wild<double>(s.n, 6), VN_F32);
        const vn_tensor_op d = product_op(VN_OP_LINEAR, VN_F32, ad, bd, VN_F32, s.m, s.n, s.k, 1, true);
        const auto want = reference(d, a.data(), b.data(), bias.data(), {0}, {0});
        for (vn_level level : levels()) {
          at_level at(level);
          int64_t rc;
          const auto got = run(d, a.data(), b.data(), bias.data(), &rc);
          ASSERT_EQ(rc, 0);
          EXPECT_EQ(first_difference(got, want, VN_F32), -1)
              << s.m << "x" << s.n << "x" << s.k << " " << ad << "x" << bd << " level " << level;
        }
      }
}

TEST(Matmul, SharedRightMatrixNeedsOnlyOneMatrix) {
  // Exactly K x N elements of operand 1 for three products (the address
  // sanitizer would see a read past them).
  const int64_t m = 4, n = 9, k = 10;
  const auto a = wild<double>(3 * m * k, 7);
  std::vector<double> b = wild<double>(k * n, 8);
  vn_tensor_op d = product_op(VN_OP_MATMUL, VN_F64, VN_F64, VN_F64, 0, m, n, k, 3, true);
  const auto want = reference(d, a.data(), b.data(), nullptr, strided(3, m * k), strided(3, 0));
  for (int64_t od : {VN_F64, VN_F32}) {
    d.out_dtype = od;
    d.in0_dtype = d.in1_dtype = od;
    // Both buffers are converted to the dtype under test, so operand 1 ends after exactly 90
    // elements in f32 as well as in f64.
    const auto ab = buffer_of(a, od), bb = buffer_of(b, od);
    const auto want_od = reference(d, ab.data(), bb.data(), nullptr, strided(3, m * k), strided(3, 0));
    int64_t rc;
    const auto got = run(d, ab.data(), bb.data(), nullptr, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(first_difference(got, want_od, od), -1) << "dtype " << od;
  }
  // One matrix per product: each product reads its own.
  d = product_op(VN_OP_MATMUL, VN_F32, VN_F32, VN_F32, 0, m, n, k, 3, false);
  // Without sharing, operand 1 needs all 3 x 90 elements, and product p starts at p * 90.
  const auto ab = buffer_of(a, VN_F32), bb = buffer_of(wild<double>(3 * k * n, 9), VN_F32);
  int64_t rc;
  const auto got = run(d, ab.data(), bb.data(), nullptr, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(
      first_difference(got, reference(d, ab.data(), bb.data(), nullptr, strided(3, m * k), strided(3, k * n)), VN_F32),
      -1);
}

TEST(Matmul, BatchAxesWalkedByTheBroadcastPlan) {
  // Two left matrices against three right ones: six products.
  const int64_t m = 5, n = 8, k = 9;
  const auto a = buffer_of(wild<double>(2 * m * k, 10), VN_BF16), b = buffer_of(wild<double>(3 * k * n, 11), VN_F32);
  vn_tensor_op d = product_op(VN_OP_BATCHED_MATMUL, VN_F32, VN_BF16, VN_F32, 0, m, n, k, 6, false);
  // Two axes, then the element counts of the operands: 2 x 45 = 90 and 3 x 72 = 216. Each axis
  // gives its extent and its step in operand 0 and operand 1; a step of 0 repeats the matrix. The
  // last axis moves fastest, so product 4, counting from 0, reads A at 45 and B at 72.
  d.param_a.i = 2;
  d.param_b.i = 2 * m * k;
  d.param_c = 3 * k * n;
  d.axes[0] = {2, m * k, 0};
  d.axes[1] = {3, 0, k * n};
  const auto want = reference(d, a.data(), b.data(), nullptr, {0, 0, 0, m * k, m * k, m * k},
                              {0, k * n, 2 * k * n, 0, k * n, 2 * k * n});
  for (vn_level level : levels()) {
    at_level at(level);
    int64_t rc;
    const auto got = run(d, a.data(), b.data(), nullptr, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(first_difference(got, want, VN_F32), -1) << "level " << level;
  }
  // The last left matrix starts at 45 and ends at 90, so a stated size of 91 no longer matches the
  // walk and is refused.
  d.param_b.i += 1;  // one element the walk never reaches
  int64_t rc;
  run(d, a.data(), b.data(), nullptr, &rc);
  EXPECT_EQ(rc, -1);
}

TEST(Matmul, OutputOnAnOperand) {
  // f32 on operand 0 (N = K = 8, one column block per row): each row is read
  // whole before it is written, so the product is the ordinary one.
  const int64_t m = 6, n = 8;
  for (vn_level level : levels()) {
    at_level at(level);
    // Rebuilt for each level, since the evaluation overwrites it with the product. For the same
    // reason the reference is taken before the call.
    auto a = buffer_of(wild<double>(m * n, 12), VN_F32);
    const auto b = buffer_of(wild<double>(n * n, 13), VN_F32);
    const vn_tensor_op d = product_op(VN_OP_MATMUL, VN_F32, VN_F32, VN_F32, 0, m, n, n, 1, true);
    const auto want = reference(d, a.data(), b.data(), nullptr, {0}, {0});
    ASSERT_EQ(vn_tensor_eval(a.data(), a.data(), b.data(), nullptr, &d), 0);
    EXPECT_EQ(first_difference(a, want, VN_F32), -1) << "level " << level;
  }
  // f64 on operand 0 goes to the row kernel, which computes element by element.
  std::vector<double> a = wild<double>(m * n, 14), copy(a);
  const auto b = wild<double>(n * n, 15);
  // The two in-place runs are compared with each other, not with the reference: writing out[0]
  // replaces a[0] before out[1] reads it, so the result is not the ordinary product. Each run
  // needs its own copy of the operand.
  ASSERT_EQ(velt_ai_matmul_f64(copy.data(), copy.data(), b.data(), m, n, n), 0);
  const vn_tensor_op d = product_op(VN_OP_MATMUL, VN_F64, VN_F64, VN_F64, 0, m, n, n, 1, true);
  ASSERT_EQ(vn_tensor_eval(a.data(), a.data(), b.data(), nullptr, &d), 0);
  EXPECT_EQ(a, copy);
}

TEST(Matmul, ReluOfTheAffineRowsClampsAfterRounding) {
  // Every row gives -0.5, 0.25, -1e-60 (which rounds to -0) and NaN, then zeros.
  const int64_t m = 6, n = 16, k = 16;
  std::vector<float> a(m * k, 0.0f), b(k * n, 0.0f);
  // Only column 0 of A is nonzero, so each output is 1e-30 times the entry in the top row of B.
  for (int64_t i = 0; i < m; i++) a[i * k] = 1e-30f;
  const float row0[4] = {-0.5e30f, 0.25e30f, -1e-30f, NAN};
  std::copy(row0, row0 + 4, b.begin());
  for (vn_level level : levels()) {
    at_level at(level);
    std::vector<float> out(m * n, -7);
    vn_matmul_rows_job job{out.data(), a.data(), b.data(), nullptr, n, k, 1};
    vn_tensor_matmul_rows_f32(&job, 0, m);
    for (int64_t i = 0; i < m; i++) {
      const float* o = out.data() + i * n;
      EXPECT_TRUE(o[0] == 0 && !std::signbit(o[0])) << "level " << level;
      EXPECT_NEAR(o[1], 0.25f, 1e-7);
      // In f64 the sum is -1e-60, which is below 0; a clamp before rounding would turn it into +0.
      // After rounding to f32 it is -0, which does not compare below 0 and keeps its sign.
      EXPECT_TRUE(o[2] == 0 && std::signbit(o[2])) << "-0 is not below 0; level " << level;
      EXPECT_TRUE(std::isnan(o[3]));
      EXPECT_TRUE(o[4] == 0 && !std::signbit(o[4]));
    }
  }
}

TEST(Matmul, NoFusedMultiplyAdd) {
  // -1 + x y where fma(x, y, -1) rounds differently: a fused kernel gives
  // the other answer.  y is exact in f32 too.
  const double x = 1.0 + std::ldexp(1.0, -29) + std::ldexp(1.0, -52), y = 1.0 + std::ldexp(1.0, -23);
  // Volatile forces the product to be rounded to f64 and stored before the addition, so the
  // compiler cannot fuse the expected value itself.
  volatile double product = x * y;
  const double separate = -1.0 + product;
  ASSERT_NE(std::fma(x, y, -1.0), separate);
  // Row i of A is {-1, x, 0 ...}, column j of B is {1, y, 0 ...}.
  const int64_t m = 12, n = 16, k = 16;
  std::vector<double> a(m * k, 0.0), b(k * n, 0.0);
  // The -1 comes at k = 0 so that the accumulator already holds it when x y is added at k = 1. The
  // zeros that follow change nothing.
  for (int64_t i = 0; i < m; i++) a[i * k] = -1, a[i * k + 1] = x;
  for (int64_t j = 0; j < n; j++) b[j] = 1, b[n + j] = y;
  for (int64_t bd : {VN_F64, VN_F32, VN_BF16})
    for (vn_level level : levels()) {
      at_level at(level);
      const auto bb = buffer_of(b, bd);
      const vn_tensor_op d = product_op(VN_OP_MATMUL, VN_F64, VN_F64, bd, 0, m, n, k, 1, true);
      int64_t rc;
      const auto got = run(d, a.data(), bb.data(), nullptr, &rc);
      ASSERT_EQ(rc, 0);
      // Element n is row 1, column 0 of B, read back after conversion. In bf16 y becomes 1, so the
      // expected value must use the stored number and not the original y.
      const double yy = vn_tensor_load_f64(bb.data(), n, bd);
      volatile double p = x * yy;
      for (int64_t i = 0; i < m * n; i++)
        ASSERT_EQ(vn_tensor_load_f64(got.data(), i, VN_F64), -1.0 + p)
            << "operand 1 dtype " << bd << " level " << level;
    }
}
