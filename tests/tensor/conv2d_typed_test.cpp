// vn-sanitize: address
// The convolution forward by element type and layout, and the compensated
// bias gradient: every result equals the naive f32 (or f64) convolution of
// the exactly widened operands, narrowed once, at every processor level.
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "conv_reference.h"
#include "tensor/conv2d.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Feeds generated values to the typed convolution entry points and compares the results with plain
// loops. A table row picks sizes, element types and memory layouts; the same logical values go to
// the kernel as tensors and to the reference as flat vectors, so a kernel that misreads strides
// gives a different result. The bias gradient is checked on short rows and a transposed view, the
// row conversions on a few chosen numbers.
struct typed_case {
  const char* what;
  conv_case k;
  int64_t x_dtype, w_dtype, b_dtype;  // b_dtype 0: no bias
  layout x_layout, w_layout;
};

// The numbers in k run n, c, h, w, oc, kh, kw, pad, stride. With padding 5 around a 2 x 2 kernel,
// output row 0 reads input rows -5 and -4, so it holds the bias alone.
const typed_case kTyped[] = {
    {"f32 input, f16 weight", {2, 3, 6, 20, 4, 3, 3, 1, 1}, VN_F32, VN_F16, VN_F32, layout::dense, layout::dense},
    {"all f16", {2, 3, 6, 20, 4, 3, 3, 1, 1}, VN_F16, VN_F16, VN_F16, layout::dense, layout::dense},
    {"all bf16, stride 2", {2, 2, 9, 37, 3, 3, 3, 2, 2}, VN_BF16, VN_BF16, VN_BF16, layout::dense, layout::dense},
    {"transposed f32 input", {1, 2, 7, 19, 3, 3, 3, 1, 1}, VN_F32, VN_F32, 0, layout::transposed, layout::dense},
    {"sliced f16 input, transposed bf16 weight",
     {2, 2, 5, 24, 3, 2, 3, 1, 1},
     VN_F16,
     VN_BF16,
     VN_F32,
     layout::sliced,
     layout::transposed},
    {"sliced f32 weight", {1, 3, 6, 18, 2, 3, 3, 0, 1}, VN_F32, VN_F32, VN_F16, layout::dense, layout::sliced},
    {"f64, transposed input", {2, 2, 6, 9, 3, 3, 2, 1, 2}, VN_F64, VN_F64, VN_F64, layout::transposed, layout::dense},
    {"tiles of 6 columns over 8 staged ones (Lw 8)",
     {1, 64, 8, 32, 2, 8, 3, 0, 1},
     VN_F16,
     VN_F32,
     0,
     layout::dense,
     layout::dense},
    {"a 1,536-tap f16 weight takes the element loop",
     {1, 64, 8, 32, 2, 8, 3, 0, 1},
     VN_F16,
     VN_F16,
     0,
     layout::dense,
     layout::dense},
    {"16-bit output wider than 1,024",
     {1, 2, 3, 1100, 2, 2, 3, 1, 1},
     VN_F16,
     VN_F16,
     VN_F16,
     layout::dense,
     layout::dense},
    {"W - KW + 1 of 15, staged", {1, 2, 4, 17, 2, 3, 3, 0, 1}, VN_BF16, VN_F32, 0, layout::dense, layout::dense},
    {"W - KW + 1 of 16, staged", {1, 2, 4, 18, 2, 3, 3, 0, 1}, VN_BF16, VN_F32, 0, layout::dense, layout::dense},
    {"padding beyond the kernel", {1, 2, 4, 30, 2, 2, 2, 5, 1}, VN_F16, VN_F32, VN_F32, layout::dense, layout::dense},
    {"C x min(H, KH) above 4,096", {1, 4100, 1, 2, 1, 1, 2, 0, 1}, VN_F16, VN_F32, 0, layout::dense, layout::dense},
    {"row tiles of a tall staged input",
     {1, 4, 40, 60, 2, 3, 3, 1, 1},
     VN_F16,
     VN_F32,
     0,
     layout::transposed,
     layout::dense},
};

// An absent bias has no say in the type. Operands that disagree give f32, as bf16 input with an
// f32 weight does.
int64_t common(const typed_case& c) {
  const bool same = c.x_dtype == c.w_dtype && (c.b_dtype == 0 || c.b_dtype == c.x_dtype);
  return same ? c.x_dtype : int64_t{VN_F32};
}

TEST(Conv2dTyped, ForwardOfEveryTypeAndLayoutIsTheWidenedConvolutionNarrowedOnce) {
  for (vn_level level : levels()) {
    at_level at(level);
    for (const typed_case& c : kTyped) {
      SCOPED_TRACE(std::string(c.what) + " level " + std::to_string(level));
      const vn_conv2d_geometry g = geometry(c.k);
      // Fixed seeds repeat the same operands at every level, so passing also means the levels
      // agree bit for bit. The values are already rounded to their dtype, so storing them loses
      // nothing.
      const auto x = values_for(x_count(g), 11, c.x_dtype), w = values_for(w_count(g), 12, c.w_dtype);
      const auto b = values_for(g.oc, 13, c.b_dtype ? c.b_dtype : int64_t{VN_F32});
      tensors ts;
      vn_tensor* xt = ts.make(x, {g.n, g.c, g.h, g.w}, c.x_dtype, c.x_layout);
      vn_tensor* wt = ts.make(w, {g.oc, g.c, g.kh, g.kw}, c.w_dtype, c.w_layout);
      vn_tensor* bt = nullptr;
      if (c.b_dtype) bt = ts.keep(vn_dyn_tensor_create(c.b_dtype, 1, &g.oc, stored_as(b, c.b_dtype).data()));
      ASSERT_TRUE(xt && wt && (bt || !c.b_dtype));
      const int64_t od = common(c);
      // The 0xCC fill makes an output element the kernel skips differ from the reference instead
      // of passing as a zero.
      std::vector<unsigned char> out(y_count(g) * vn_tensor_dtype_size(od), 0xCC);
      vn_conv2d_forward_typed(g, xt, wt, bt, out.data(), od);
      std::vector<unsigned char> expect;
      if (od == VN_F64) {
        const std::vector<double> xd(x.begin(), x.end()), wd(w.begin(), w.end()), bd(b.begin(), b.end());
        const auto y = ref_forward<double>(g, xd, wd, c.b_dtype ? bd.data() : nullptr);
        expect.resize(y.size() * 8);
        std::memcpy(expect.data(), y.data(), expect.size());
      } else {
        // Narrowing after each addition would differ: in f16, 1 plus 2^-12 falls back to 1 three
        // times over, while the f32 sum 1 + 3 x 2^-12 narrows once to 1 + 2^-10.
        expect = narrowed(ref_forward<float>(g, x, w, c.b_dtype ? b.data() : nullptr), od);
      }
      EXPECT_TRUE(out == expect) << "results differ from the reference";
    }
  }
}

TEST(Conv2dTyped, BiasGradientIsCompensatedAndStoredInTheOutputType) {
  // In the first row 1e16 + 1 rounds back to 1e16, and the compensation term is what keeps the 1.
  // In the second the sum turns infinite and the term minus infinity, so adding the two blindly
  // would give NaN.
  struct bias_case {
    const char* what;
    std::vector<double> values;  // one channel, N = 1, H = 1
    int64_t out_dtype;
    double expect;
  } const rows[] = {
      {"cancellation a plain sum loses", {1e16, 1, -1e16}, VN_F64, 1.0},
      {"overflow stays infinite", {1e308, 1e308, -1}, VN_F64, INFINITY},
      {"f32 output rounded once", {1.0, 1e-8, 1e-8}, VN_F32, static_cast<double>(static_cast<float>(1.0 + 2e-8))},
      {"f16 output", {0.5, 0.25, 0.125}, VN_F16, 0.875},
  };
  for (const bias_case& r : rows) {
    SCOPED_TRACE(r.what);
    const int64_t w = static_cast<int64_t>(r.values.size());
    const vn_conv2d_geometry g{1, 1, 1, w, 1, 1, 1, 0, 1, 1, w};
    const vn_conv2d_view v{r.values.data(), {w, w, w, 1}, VN_F64};
    std::vector<unsigned char> out(8, 0xCC);
    EXPECT_EQ(vn_conv2d_bias_grad_typed(g, v, out.data(), r.out_dtype), 0);
    EXPECT_EQ(bits(vn_tensor_load_f64(out.data(), 0, r.out_dtype)), bits(r.expect));
  }
  // Channels of a strided view: the sum over n, h, w for each.
  const auto gy = values_for(2 * 3 * 4 * 5, 3, VN_F32);
  tensors ts;
  vn_tensor* t = ts.make(gy, {2, 3, 4, 5}, VN_F32, layout::transposed);
  const vn_conv2d_view v{vn_dyn_element_base(t), {t->strides[0], t->strides[1], t->strides[2], t->strides[3]}, VN_F32};
  const vn_conv2d_geometry g{2, 3, 4, 5, 3, 1, 1, 0, 1, 4, 5};
  float out[3];
  ASSERT_EQ(vn_conv2d_bias_grad_typed(g, v, out, VN_F32), 0);
  // gy is in logical order, so channel c of image n starts at (n * 3 + c) * 20; the last, n = 1
  // and c = 2, covers 100 to 119.
  for (int64_t c = 0; c < 3; c++) {
    vn_neumaier s{0, 0};
    for (int64_t n = 0; n < 2; n++)
      for (int64_t i = 0; i < 20; i++) vn_neumaier_add(&s, gy[(n * 3 + c) * 20 + i]);
    EXPECT_EQ(out[c], static_cast<float>(vn_neumaier_sum(&s)));
  }
}

TEST(Conv2dTyped, RowHelpersWidenNarrowAndGather) {
  // 65520 lies halfway between the largest f16, 65504, and 65536, so it rounds to infinity there,
  // and -1e-10 is too small for f16 and becomes -0. In bf16 both stay finite and nonzero.
  const float src[4] = {1.0f, NAN, 65520.0f, -1e-10f};
  uint16_t h[4], b[4];
  vn_f32_row_to_half(h, src, 4, VN_F16);
  vn_f32_row_to_half(b, src, 4, VN_BF16);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(h[i], vn_f32_to_f16(src[i]));
    EXPECT_EQ(b[i], vn_f32_to_bf16(src[i]));
  }
  const uint16_t bf[5] = {0x3F80, 0x4000, 0x4040, 0x4080, 0x40A0};  // 1 to 5
  float got[3];
  // The arguments after the source are first index, count and step: 1, 3, 1 reads elements 1 to 3,
  // and the later 0, 3, 2 reads elements 0, 2 and 4.
  vn_dyn_read_strided_f32(got, bf, 1, 3, 1, VN_BF16);
  EXPECT_EQ(std::vector<float>(got, got + 3), (std::vector<float>{2, 3, 4}));
  vn_dyn_read_strided_f32(got, bf, 0, 3, 2, VN_BF16);
  EXPECT_EQ(std::vector<float>(got, got + 3), (std::vector<float>{1, 3, 5}));
}

}  // namespace
