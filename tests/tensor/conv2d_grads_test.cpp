// vn-sanitize: address
// Convolution gradients by element type: the staged f32 backward, the mixed
// and 16-bit paths and the strided loops all give the naive reference's
// bits on exactly widened operands, narrowed once, whichever path the sizes
// choose.  The staged tiles are where an index slip would show, so the
// cases sit on both sides of every scratch limit.
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

#include "conv_reference.h"
#include "tensor/conv2d.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// Selects the function under test in the switch below. strided_f64 also selects the double
// reference; the other paths are checked against sums made in float.
enum class path { staged, mixed, half, strided, strided_f64 };

// One gradient computed from one operand, called a: the weights when input_grad is set, the input
// otherwise.
struct grad_case {
  const char* what;
  // In order: batch, input channels, height, width, output channels, kernel height, kernel width,
  // padding, stride. An output extent is (size + 2 x padding - kernel) / stride + 1, rounded down
  // before the 1 is added.
  conv_case k;
  path via;
  bool input_grad;
  // Types of a, of the grad-output and of the result. Staged rows keep the last two at f32 because
  // that call takes float buffers for both. Half rows use one 16-bit type for all three, since the
  // half calls receive a single type.
  int64_t a_dtype, go_dtype, out_dtype;
};

// The sizes are picked for the limit each label names, so changing one can move a case to the
// other side. A width of 18 with a 3-wide kernel and no padding leaves 18 - 3 + 1 = 16 columns,
// and a width of 8,300 leaves 8,298 outputs, just above 8,192. The 1x8,193 kernel has only 6 x 12
// outputs per plane, so there the kernel passes the limit and not the plane.
const grad_case kGrads[] = {
    // Staged: f32 grad-output and gradients from 16-bit or f32 operands.
    {"staged grad-input, all weights widened",
     {2, 3, 6, 20, 4, 3, 3, 1, 1},
     path::staged,
     true,
     VN_F16,
     VN_F32,
     VN_F32},
    {"staged grad-weight per plane", {2, 3, 6, 20, 4, 3, 3, 1, 1}, path::staged, false, VN_BF16, VN_F32, VN_F32},
    {"staged grad-weight in row bands", {1, 2, 70, 64, 2, 3, 3, 1, 1}, path::staged, false, VN_F16, VN_F32, VN_F32},
    {"staged grad-weight in row pieces, stride 2",
     {1, 2, 66, 70, 2, 3, 4, 1, 2},
     path::staged,
     false,
     VN_F16,
     VN_F32,
     VN_F32},
    {"staged grad-weight in row pieces, rows wider than 4,096",
     {1, 1, 2, 4100, 2, 1, 3, 0, 1},
     path::staged,
     false,
     VN_BF16,
     VN_F32,
     VN_F32},
    {"staged grad-input of a 33x33 f16 kernel, each weight widened",
     {1, 2, 36, 40, 2, 33, 33, 2, 1},
     path::staged,
     true,
     VN_F16,
     VN_F32,
     VN_F32},
    {"staged stride 2 with f32 operands", {2, 2, 9, 11, 3, 3, 3, 1, 2}, path::staged, true, VN_F32, VN_F32, VN_F32},
    // Mixed: a 16-bit grad-output.
    {"mixed grad-input to f32", {2, 3, 6, 20, 4, 3, 3, 1, 1}, path::mixed, true, VN_F32, VN_F16, VN_F32},
    {"mixed grad-input to f16", {2, 3, 6, 20, 4, 3, 3, 1, 1}, path::mixed, true, VN_F16, VN_F16, VN_F16},
    {"mixed grad-weight to bf16", {2, 3, 6, 20, 4, 3, 3, 1, 2}, path::mixed, false, VN_BF16, VN_BF16, VN_BF16},
    {"mixed grad-weight to f32 from f16", {2, 3, 6, 20, 4, 3, 3, 0, 1}, path::mixed, false, VN_F16, VN_BF16, VN_F32},
    {"mixed planes above 8,192 outputs", {1, 2, 1, 8300, 2, 1, 3, 0, 1}, path::mixed, true, VN_F16, VN_F16, VN_F32},
    {"mixed weight planes above 8,192 outputs",
     {1, 2, 1, 8300, 2, 1, 3, 0, 1},
     path::mixed,
     false,
     VN_F16,
     VN_F16,
     VN_F16},
    // Whole 16-bit gradients.
    {"half grad-input in vector bands", {2, 5, 30, 40, 6, 3, 3, 1, 1}, path::half, true, VN_F16, VN_F16, VN_F16},
    {"half grad-input, 16 interior columns exactly",
     {1, 2, 9, 18, 3, 3, 3, 0, 1},
     path::half,
     true,
     VN_BF16,
     VN_BF16,
     VN_BF16},
    {"half grad-input, whole planes at stride 2",
     {2, 3, 20, 30, 2, 3, 3, 1, 2},
     path::half,
     true,
     VN_F16,
     VN_F16,
     VN_F16},
    {"half grad-input, 33x33 kernel in tiles",
     {1, 1, 40, 40, 2, 33, 33, 1, 1},
     path::half,
     true,
     VN_F16,
     VN_F16,
     VN_F16},
    {"half grad-input, rows wider than 8,192",
     {1, 1, 2, 8300, 1, 1, 2, 0, 1},
     path::half,
     true,
     VN_BF16,
     VN_BF16,
     VN_BF16},
    {"half grad-weight", {2, 3, 12, 20, 2, 3, 3, 1, 1}, path::half, false, VN_F16, VN_F16, VN_F16},
    {"half grad-weight, planes above 8,192",
     {1, 2, 1, 8300, 1, 1, 3, 0, 1},
     path::half,
     false,
     VN_BF16,
     VN_BF16,
     VN_BF16},
    {"half grad-weight, a 1x8,193 kernel",
     {1, 1, 2, 8200, 1, 1, 8193, 2, 1},
     path::half,
     false,
     VN_F16,
     VN_F16,
     VN_F16},
    // Strided loops.
    {"strided grad-input to f16", {2, 2, 7, 9, 3, 3, 2, 1, 2}, path::strided, true, VN_F16, VN_F16, VN_F16},
    {"strided grad-weight to f32", {2, 2, 7, 9, 3, 3, 2, 1, 1}, path::strided, false, VN_BF16, VN_F32, VN_F32},
    {"strided f64 grad-input", {2, 2, 7, 9, 3, 3, 2, 2, 2}, path::strided_f64, true, VN_F64, VN_F64, VN_F64},
    {"strided f64 grad-weight", {2, 2, 7, 9, 3, 3, 2, 0, 1}, path::strided_f64, false, VN_F64, VN_F64, VN_F64},
};

// Copies the bytes without converting, so f64 results can be compared bit for bit with the output
// buffer; a zero of the wrong sign would fail.
std::vector<unsigned char> as_bytes(const std::vector<double>& v) {
  std::vector<unsigned char> b(v.size() * 8);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Runs every row at every level. The operands are made once as floats and once in their stored
// type; the reference reads the floats and the tested path the stored bytes. Staged and strided
// rows do their own comparison and continue, while mixed and half rows fall through to the one at
// the end of the loop.
TEST(Conv2dGrads, EveryPathGivesTheWidenedReferenceNarrowedOnce) {
  for (vn_level level : levels()) {
    at_level at(level);
    for (const grad_case& c : kGrads) {
      SCOPED_TRACE(std::string(c.what) + " level " + std::to_string(level));
      const vn_conv2d_geometry g = geometry(c.k);
      // The gradient has the size of the tensor it belongs to, and the operand is the other one:
      // for a grad-input, a has the weights' count and the result the input's.
      const int64_t a_count = c.input_grad ? w_count(g) : x_count(g);
      const int64_t out_count = c.input_grad ? x_count(g) : w_count(g);
      const auto a = values_for(a_count, 21, c.a_dtype), gy = values_for(y_count(g), 22, c.go_dtype);
      const auto ab = stored_as(a, c.a_dtype), gb = stored_as(gy, c.go_dtype);
      // The 0xCC filling makes an element that a path forgets to write, or adds to instead of
      // overwriting, differ from the reference.
      std::vector<unsigned char> out(out_count * vn_tensor_dtype_size(c.out_dtype), 0xCC), expect;
      if (c.via == path::strided_f64) {
        // Float to double is exact, so the double reference starts from the same values the f64
        // tensors hold.
        const std::vector<double> ad(a.begin(), a.end()), gd(gy.begin(), gy.end());
        expect = as_bytes(c.input_grad ? ref_grad_input<double>(g, gd, ad) : ref_grad_weight<double>(g, gd, ad));
      } else {
        // The whole sum is made in f32 and narrowed at the end. A path that rounded partial sums
        // to 16 bits would give other bits.
        expect =
            narrowed(c.input_grad ? ref_grad_input<float>(g, gy, a) : ref_grad_weight<float>(g, gy, a), c.out_dtype);
      }
      switch (c.via) {
        case path::staged: {
          // Added to what the buffer holds.
          const auto start = values_for(out_count, 23, VN_F32);
          // A copy, because the reference below needs the untouched starting values as well.
          std::vector<float> o = start;
          const auto f =
              c.input_grad ? ref_grad_input<float>(g, gy, a, start) : ref_grad_weight<float>(g, gy, a, start);
          // A grad-input needs the weights and no input, a grad-weight the reverse, so the operand
          // and gradient pointers not in use are null. a_dtype is passed for both operand types
          // because just one operand is present.
          ASSERT_EQ(vn_conv2d_backward_staged(g, c.input_grad ? nullptr : ab.data(), c.input_grad ? ab.data() : nullptr,
                                              gy.data(), c.input_grad ? o.data() : nullptr,
                                              c.input_grad ? nullptr : o.data(), nullptr, c.a_dtype, c.a_dtype),
                    0);
          EXPECT_TRUE(same_bits(o, f));
          // This path wrote to o; out still holds its 0xCC filling and would fail the comparison
          // after the switch.
          continue;
        }
        case path::mixed:
          ASSERT_EQ(vn_conv2d_backward_mixed(g, ab.data(), gb.data(), out.data(), c.a_dtype, c.go_dtype, c.out_dtype,
                                             c.input_grad),
                    0);
          break;
        case path::half:
          // Neither call is given the operand types separately: out_dtype has to describe ab and
          // gb as well as the result.
          if (c.input_grad)
            vn_conv2d_grad_input_half(g, ab.data(), gb.data(), reinterpret_cast<uint16_t*>(out.data()), c.out_dtype);
          else
            vn_conv2d_grad_weight_half(g, ab.data(), gb.data(), reinterpret_cast<uint16_t*>(out.data()), c.out_dtype);
          break;
        case path::strided:
        case path::strided_f64: {
          tensors ts;
          // Weights are laid out as output channels, input channels, kernel height, kernel width;
          // the input as batch, channels, height, width.
          const std::vector<int64_t> as =
              c.input_grad ? std::vector<int64_t>{g.oc, g.c, g.kh, g.kw} : std::vector<int64_t>{g.n, g.c, g.h, g.w};
          // Inside this case the name at hides the at_level object of the outer loop, which stays
          // alive and keeps its effect.
          const vn_tensor* at = ts.make(a, as, c.a_dtype, layout::transposed);
          const vn_tensor* gt = ts.make(gy, {g.n, g.oc, g.oh, g.ow}, c.go_dtype, layout::sliced);
          // Carries the tensor's base pointer, its own four strides and its type, so the loops can
          // walk the transposed and sliced layouts without a packed copy. The view borrows the
          // data, so ts has to outlive the calls.
          auto view = [](const vn_tensor* t) {
            return vn_conv2d_view{
                vn_dyn_element_base(t), {t->strides[0], t->strides[1], t->strides[2], t->strides[3]}, t->dtype};
          };
          if (c.via == path::strided)
            vn_conv2d_backward_strided_f32acc(g, view(at), view(gt), out.data(), c.out_dtype, c.input_grad, false);
          else
            vn_conv2d_backward_strided_f64acc(g, view(at), view(gt), reinterpret_cast<double*>(out.data()),
                                              c.input_grad, false);
          // The last argument was false, so the sums must replace the 0xCC bytes and not add to
          // them.
          EXPECT_TRUE(out == expect) << "results differ from the reference";
          // With the add flag the same sums start from what is there.
          if (c.via == path::strided && c.out_dtype == VN_F32) {
            const auto start = values_for(out_count, 24, VN_F32);
            std::vector<float> o = start;
            vn_conv2d_backward_strided_f32acc(g, view(at), view(gt), o.data(), VN_F32, c.input_grad, true);
            EXPECT_TRUE(same_bits(
                o, c.input_grad ? ref_grad_input<float>(g, gy, a, start) : ref_grad_weight<float>(g, gy, a, start)));
          }
          continue;
        }
      }
      // Reached by the mixed and half paths, which both write into out.
      EXPECT_TRUE(out == expect) << "results differ from the reference";
    }
  }
}

// The 4x4 input and 3x3 kernel give 2x2 planes, so each of the three biases receives 2 images x 4
// = 8 values on top of its start of 1, 2 or 3. Input and weights may be null because a bias
// gradient reads neither.
TEST(Conv2dGrads, StagedBiasAloneAddsThePlaneSums) {
  const conv_case k{2, 1, 4, 4, 3, 3, 3, 0, 1};
  const vn_conv2d_geometry g = geometry(k);
  const auto gy = values_for(y_count(g), 4, VN_F32);
  std::vector<float> gb{1, 2, 3};
  EXPECT_EQ(vn_conv2d_backward_staged(g, nullptr, nullptr, gy.data(), nullptr, nullptr, gb.data(), VN_F16, VN_F16), 0);
  EXPECT_TRUE(same_bits(gb, ref_grad_bias<float>(g, gy, {1, 2, 3})));
}

// Height (9 + 2 - 3) / 2 + 1 = 5 and width (11 + 2 - 3) / 2 + 1 = 6. The input is f16 and the
// weights bf16, so a path that mixed up the two type arguments would read wrong values.
TEST(Conv2dGrads, StagedBothGradientsAtStride2GoPlaneByPlane) {
  const conv_case k{2, 3, 9, 11, 2, 3, 3, 1, 2};
  const vn_conv2d_geometry g = geometry(k);
  const auto x = values_for(x_count(g), 1, VN_F16), w = values_for(w_count(g), 2, VN_BF16);
  const auto gy = values_for(y_count(g), 3, VN_F32);
  std::vector<float> gi(x_count(g), 0), gw(w_count(g), 0), gb(g.oc, 0);
  // The byte vectors from stored_as are temporaries. They live until the end of this full
  // expression, long enough for the call but not for keeping the pointers.
  EXPECT_EQ(vn_conv2d_backward_staged(g, stored_as(x, VN_F16).data(), stored_as(w, VN_BF16).data(), gy.data(),
                                      gi.data(), gw.data(), gb.data(), VN_F16, VN_BF16),
            0);
  EXPECT_TRUE(same_bits(gi, ref_grad_input<float>(g, gy, w)));
  EXPECT_TRUE(same_bits(gw, ref_grad_weight<float>(g, gy, x)));
  EXPECT_TRUE(same_bits(gb, ref_grad_bias<float>(g, gy)));
}

TEST(Conv2dGrads, SmallChunksGiveTheSameWeightGradient) {
  // Bands of a few rows and pieces of a few columns walk every seam.
  const conv_case k{2, 2, 11, 13, 2, 3, 4, 2, 1};
  const vn_conv2d_geometry g = geometry(k);
  const auto x = values_for(x_count(g), 5, VN_F16), gy = values_for(y_count(g), 6, VN_F32);
  const auto xb = stored_as(x, VN_F16);
  const auto expect = ref_grad_weight<float>(g, gy, x);
  // Shared by all the chunk sizes below, none of which may exceed its 64 floats.
  float scratch[64];
  // The input is 13 wide, so these sizes hold bands of 1, 2, 3 and 4 rows. 40 and 64 are not
  // multiples of 13 and leave part of the scratch over.
  for (int64_t chunk : {13, 26, 40, 64}) {
    // A fresh zeroed gradient for each size, as the call adds to what it finds.
    std::vector<float> gw(w_count(g), 0);
    vn_conv2d_grad_weight_row_chunks(g, xb.data(), gy.data(), gw.data(), VN_F16, scratch, chunk);
    EXPECT_TRUE(same_bits(gw, expect)) << "bands of " << chunk / g.w << " rows";
  }
  // From a single value, narrower than the kernel's 4 columns, up to a full input row of 13.
  // Neither 5 nor 12 divides the row evenly.
  for (int64_t chunk : {1, 5, 12, 13}) {
    std::vector<float> gw(w_count(g), 0);
    vn_conv2d_grad_weight_strided_chunks(g, xb.data(), gy.data(), gw.data(), VN_F16, scratch, chunk);
    EXPECT_TRUE(same_bits(gw, expect)) << "pieces of " << chunk;
  }
  // At stride 3 the windows start at padded rows 0, 3 and 6 and end at row 8, so the last input
  // row, padded row 9, contributes to no output. The column windows start at 0, 3, 6, 9 and 12,
  // giving 3x5 planes.
  const conv_case k2{1, 2, 9, 14, 2, 3, 3, 1, 3};
  const vn_conv2d_geometry g2 = geometry(k2);
  const auto x2 = values_for(x_count(g2), 7, VN_BF16), gy2 = values_for(y_count(g2), 8, VN_F32);
  std::vector<float> gw(w_count(g2), 0);
  vn_conv2d_grad_weight_strided_chunks(g2, stored_as(x2, VN_BF16).data(), gy2.data(), gw.data(), VN_BF16, scratch, 4);
  EXPECT_TRUE(same_bits(gw, ref_grad_weight<float>(g2, gy2, x2))) << "stride 3";
}

// A result of 1 means that the strided loops should run directly on the operands. Each pair of
// checks sits on the two sides of one limit.
TEST(Conv2dGrads, PreferDirectWeighsStridedBytesAndWork) {
  tensors ts;
  auto dense = [&](int64_t n, int64_t dtype) {
    return ts.make(std::vector<float>(n, 1.0f), {1, 1, 1, n}, dtype, layout::dense);
  };
  auto strided = [&](int64_t n, int64_t dtype) {
    return ts.make(std::vector<float>(n, 1.0f), {1, 1, 1, n}, dtype, layout::sliced);
  };
  // The last two values are the output height and width. The work is 4 x 8 x 8 x 3 x 3 x 32 x 32 =
  // 2,359,296 multiply-adds, far above 512, so work alone does not send this geometry direct.
  const vn_conv2d_geometry big{4, 8, 32, 32, 8, 3, 3, 1, 1, 32, 32};
  // Dense operands of 4 MiB each still give 0: the size counts for strided operands, not for
  // packed ones.
  EXPECT_EQ(vn_conv2d_prefer_direct(big, dense(1 << 20, VN_F32), dense(1 << 20, VN_F32), true), 0);
  // 131,073 x 4 = 524,292 bytes is one element over 512 KiB. The next check has exactly 512 KiB
  // and stays at 0, so the limit itself is not enough.
  EXPECT_EQ(vn_conv2d_prefer_direct(big, dense(4, VN_F32), strided(131073, VN_F32), false), 1);
  EXPECT_EQ(vn_conv2d_prefer_direct(big, dense(4, VN_F32), strided(131072, VN_F32), false), 0);
  // Below the byte limit the work decides: 512 multiply-adds or fewer go direct.
  const vn_conv2d_geometry at512{1, 2, 9, 9, 1, 2, 2, 0, 1, 8, 8};    // 2 x 8 x 8 x 2 x 2 = 512
  // 19 x 27 = 513 comes from the output extents alone. They do not follow from the 1x1 input,
  // which is fine here because the function weighs the numbers it is given.
  const vn_conv2d_geometry at513{1, 1, 1, 1, 1, 1, 1, 0, 1, 19, 27};  // 513
  EXPECT_EQ(vn_conv2d_prefer_direct(at512, strided(8, VN_F32), nullptr, false), 1);
  EXPECT_EQ(vn_conv2d_prefer_direct(at513, strided(8, VN_F32), nullptr, false), 0);
  // f64 goes direct with just 64 strided bytes and work far above 512, so neither limit decides
  // for this type.
  EXPECT_EQ(vn_conv2d_prefer_direct(big, dense(8, VN_F64), strided(8, VN_F64), true), 1);
}

}  // namespace
