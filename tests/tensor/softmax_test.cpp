// vn-sanitize: address
// Softmax over rows (op 12): the fixed rows for NaN and infinities, and
// exp(x - max) over the plain sum in index order, rounded once, whether the
// output is separate, the input itself, or overlaps it part way.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "tensor/tensor.h"
#include "tensor_fixtures.h"

namespace {

using vn_tensor_test::buffer_of;
using vn_tensor_test::first_difference;

// Input and output share the one dtype, and 0 fills the unused second input's dtype. cols is the
// row length and count the total number of elements, so the op covers count / cols rows.
vn_tensor_op softmax_op(int64_t dtype, int64_t count, int64_t cols) {
  vn_tensor_op d = vn_tensor_test::op_of(VN_OP_SOFTMAX, dtype, dtype, 0, count);
  d.cols = cols;
  return d;
}

// The rule for one ordinary row, written out.
std::vector<double> reference_row(const std::vector<double>& x) {
  // Works for finite rows, which are what the callers pass. With every value -inf, max would stay
  // -inf and x - max would be NaN, so such rows are listed in SpecialRows instead.
  double max = -INFINITY;
  for (double v : x) max = v > max ? v : max;
  std::vector<double> e(x.size());
  double sum = 0;
  for (size_t i = 0; i < x.size(); i++) {
    // The largest value becomes exp(0) = 1, so the sum is at least 1 and no term overflows. {1000,
    // 1000} gives terms 1 and 1, sum 2 and results 0.5.
    e[i] = std::exp(x[i] - max);
    // Keep this as one running sum from index 0 up: floating-point addition is not associative,
    // and the results are compared bit for bit.
    sum = sum + e[i];
  }
  for (double& v : e) v = v / sum;
  return e;
}

}  // namespace

TEST(Softmax, SpecialRows) {
  struct {
    const char* what;
    std::vector<double> in, want;
  } cases[] = {
      {"a NaN makes the row NaN", {NAN, 1}, {NAN, NAN}},
      {"NaN wins over infinities", {INFINITY, NAN, -INFINITY}, {NAN, NAN, NAN}},
      {"infinities share 1", {INFINITY, INFINITY, 3}, {0.5, 0.5, 0}},
      {"one infinity among -inf", {-INFINITY, INFINITY, -INFINITY}, {0, 1, 0}},
      {"all -inf is uniform", {-INFINITY, -INFINITY}, {0.5, 0.5}},
      {"equal values", {0, 0, 0, 0}, {0.25, 0.25, 0.25, 0.25}},
      {"a large common offset changes nothing", {1000, 1000}, {0.5, 0.5}},
      {"-inf beside finite values", {-INFINITY, 0}, {0, 1}},
  };
  for (const auto& c : cases)
    for (int64_t dtype = 1; dtype <= 4; dtype++) {
      const int64_t n = static_cast<int64_t>(c.in.size());
      const auto in = buffer_of(c.in, dtype);
      // Filled with a non-zero pattern so that an element left unwritten cannot pass for a wanted
      // 0.
      std::vector<unsigned char> out(in.size(), 0xCC);
      vn_tensor_op d = softmax_op(dtype, n, n);
      ASSERT_EQ(vn_tensor_eval(out.data(), in.data(), nullptr, nullptr, &d), 0) << c.what;
      for (int64_t i = 0; i < n; i++) {
        const double got = vn_tensor_load_f64(out.data(), i, dtype);
        // NaN compares unequal to itself, so it needs its own check. The other wanted values are
        // 0, 0.25, 0.5 and 1, which binary floating point holds exactly, so plain equality works.
        if (std::isnan(c.want[i]))
          EXPECT_TRUE(std::isnan(got)) << c.what << " dtype " << dtype;
        else
          EXPECT_EQ(got, c.want[i]) << c.what << " dtype " << dtype << " at " << i;
      }
    }
}

TEST(Softmax, RowLengthMustDivideTheCount) {
  const double in[6] = {1, 2, 3, 4, 5, 6};
  double out[6] = {-7, -7, -7, -7, -7, -7};
  // 0 and -2 are not positive, and 4 and 7 do not divide 6. Since 6 % -2 is 0, a remainder test
  // alone would let -2 through.
  for (int64_t cols : {0, -2, 4, 7}) {
    vn_tensor_op d = softmax_op(VN_F64, 6, cols);
    EXPECT_EQ(vn_tensor_eval(out, in, nullptr, nullptr, &d), -1) << cols;
    // Softmax results lie between 0 and 1, so -7 still being there means the refusal came before
    // the first element was written.
    EXPECT_EQ(out[0], -7);
  }
  // Rows of 3 fit the 6 elements, which leaves the dtype mismatch as the one reason to refuse.
  vn_tensor_op d = softmax_op(VN_F64, 6, 3);
  d.out_dtype = VN_F32;
  EXPECT_EQ(vn_tensor_eval(out, in, nullptr, nullptr, &d), -1) << "output dtype differs";
}

TEST(Softmax, RowsOfEveryLengthMatchTheRule) {
  for (int64_t cols : {1, 7, 8, 15, 16, 512, 513, 2049, 2100}) {
    const int64_t rows = cols > 600 ? 2 : 5, count = rows * cols;
    const auto v = vn_tensor_test::wild<double>(count, static_cast<uint32_t>(cols));
    for (int64_t dtype = 1; dtype <= 4; dtype++) {
      const auto in = buffer_of(v, dtype);
      std::vector<unsigned char> want(in.size());
      for (int64_t r = 0; r < rows; r++) {
        std::vector<double> row(cols);
        // Reads the input back after buffer_of has narrowed it, so the reference starts from the
        // values the op sees and not from the wider doubles in v.
        for (int64_t i = 0; i < cols; i++) row[i] = vn_tensor_load_f64(in.data(), r * cols + i, dtype);
        const auto y = reference_row(row);
        // The one rounding to dtype happens here, after the whole row was worked out in f64.
        for (int64_t i = 0; i < cols; i++) vn_tensor_store_f64(want.data(), r * cols + i, dtype, y[i]);
      }
      vn_tensor_op d = softmax_op(dtype, count, cols);
      std::vector<unsigned char> out(in.size(), 0xCC);
      ASSERT_EQ(vn_tensor_eval(out.data(), in.data(), nullptr, nullptr, &d), 0);
      EXPECT_EQ(first_difference(out, want, dtype), -1) << "cols " << cols << " dtype " << dtype;
      // In place: the same values.
      auto inplace = in;
      ASSERT_EQ(vn_tensor_eval(inplace.data(), inplace.data(), nullptr, nullptr, &d), 0);
      EXPECT_EQ(first_difference(inplace, want, dtype), -1) << "in place, cols " << cols << " dtype " << dtype;
    }
  }
}

TEST(Softmax, OutputOverlappingTheInputPartWayReadsEachRowBeforeWritingIt) {
  // Rows of 8 f64 with the output one row past the input: row r's output
  // lands on input row r + 1, which is read after that, so each row is the
  // softmax of the one before.
  const int64_t cols = 8, rows = 4;
  // One row more than the op covers: 5 rows are 40 values, and the output fills values 8 to 39.
  const auto v = vn_tensor_test::wild<double>(cols * (rows + 1), 3);
  std::vector<double> buf(v);
  vn_tensor_op d = softmax_op(VN_F64, rows * cols, cols);
  ASSERT_EQ(vn_tensor_eval(buf.data() + cols, buf.data(), nullptr, nullptr, &d), 0);
  // Row 0 is the one row the op does not overwrite. From there each pass feeds the reference its
  // own last result, so the row at index r + 1 holds softmax applied r + 1 times to row 0.
  std::vector<double> row(v.begin(), v.begin() + cols);
  for (int64_t r = 0; r < rows; r++) {
    row = reference_row(row);
    EXPECT_EQ(std::memcmp(buf.data() + (r + 1) * cols, row.data(), cols * 8), 0) << "row " << r;
  }
}
