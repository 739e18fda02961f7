// Convolution and max pooling over NCHW data: the geometry of one problem,
// operands read through strides, and the contiguous, strided, staged and
// vector kernels among which the vision front end and the backward pass
// choose.
#pragma once

#include "tensor/tensor.h"

// ---- Convolution and max pooling --------------------------------------------------

// One 2-D convolution or pooling over NCHW data (pooling: oc = c, pad 0).
struct vn_conv2d_geometry {
  int64_t n, c, h, w, oc, kh, kw, pad, stride, oh, ow;
};

// An operand read through strides: the first element, the four strides in
// elements (N, C, H, W, or OC, C, KH, KW for a weight) and its dtype.
struct vn_conv2d_view {
  const void* data;
  int64_t s[4];
  int64_t dtype;
};

// Scratch of the staged kernels, in elements: small enough for a task
// fiber's stack, large enough for the inner kernels to run from the cache.
constexpr int64_t kConvWeightScratch = 1024;
constexpr int64_t kConvTileScratch = 4096;
constexpr int64_t kConvPlaneScratch = 8192;

// a, b, c, d positive with a*b*c*d*elem_size within int64.
bool vn_shape4_bytes_ok(int64_t a, int64_t b, int64_t c, int64_t d, int64_t elem_size);
// 1 with oh and ow set when the extents make a convolution, else 0 (either
// may be written by then).
int vn_conv2d_output_size(int64_t n, int64_t c, int64_t h, int64_t w, int64_t oc, int64_t kh, int64_t kw, int64_t pad,
                          int64_t stride, int64_t* oh, int64_t* ow, int64_t elem_size);

// Contiguous f32 and f64 kernels: 0, or -1 before writing anything.
int64_t vn_conv2d_forward_f32(const float* x, const float* w, const float* bias, float* out, int64_t n, int64_t c,
                              int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride);
int64_t vn_conv2d_forward_f64(const double* x, const double* w, const double* bias, double* out, int64_t n, int64_t c,
                              int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride);
int64_t vn_conv2d_backward_f32(const float* go, const float* x, const float* w, float* gi, float* gw, float* gb,
                               int64_t n, int64_t c, int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw,
                               int64_t pad, int64_t stride, int32_t accumulate);
int64_t vn_conv2d_backward_f64(const double* go, const double* x, const double* w, double* gi, double* gw, double* gb,
                               int64_t n, int64_t c, int64_t h, int64_t wd, int64_t oc, int64_t kh, int64_t kw,
                               int64_t pad, int64_t stride, int32_t accumulate);
// Adds the input and weight gradients (each may be null); no checks.
void vn_conv2d_backward_contig_f32(const vn_conv2d_geometry& g, const float* go, const float* x, const float* w,
                                   float* gi, float* gw);
bool vn_conv2d_buffers_disjoint(const vn_conv2d_geometry& g, const float* go, const float* x, const float* w,
                                const float* gi, const float* gw, const float* gb);
// The stride-1 backward with vector columns; false, touching nothing, when it
// does not apply.
bool vn_conv2d_backward_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* x, const float* w,
                                 float* gi, float* gw, float* gb);
// Adds the input gradient, 16 columns at a time in [v0, v1).  Row offset a:
// global row of the band's first input row minus that of the first
// grad-output row passed.
void vn_conv2d_grad_input_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* w, float* gi, int64_t v0,
                                   int64_t v1, int64_t a);
// The same for whole tensors in blocks of 16 columns to both edges (blocks
// reaching past the grad-output rows read zero-filled copies and skip the
// outside terms lane by lane); false, touching nothing, when its scratch
// cannot hold the edge copies.
bool vn_conv2d_grad_input_blocks_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* w, float* gi);
// The stride-1 weight gradient of whole tensors with eight output channels
// per vector, each lane its own running sum in the scalar order; false,
// touching nothing, when its scratch cannot hold a block's sums.
bool vn_conv2d_grad_weight_lanes_avx2_f32(const vn_conv2d_geometry& g, const float* go, const float* x, float* gw);
// Adds the stride-1 weight gradient of a band of input rows starting at global row a.
void vn_conv2d_grad_weight_f32(const vn_conv2d_geometry& g, const float* go, const float* x, float* gw, int64_t a);
// One output row's columns [first, end) over a [c][rows][width] tile: output
// t reads tile column stride*t - col_off + kw, tile row row_start + kh.
void vn_conv2d_forward_row_f32(const float* tile, const float* w, float* out, float bias, int64_t c, int64_t rows,
                               int64_t width, int64_t kh, int64_t kw, int64_t row_start, int64_t col_off,
                               int64_t stride, int64_t first, int64_t end);
// `count` (a multiple of 16) outputs of m (1 to 4) output channels at stride
// 1; output j reads columns j to j + kw - 1 from `in`.  Channel i's weights
// are at w + i*w_step, its outputs at out + i*out_step.
void vn_conv2d_forward_rows_avx2_f32(const float* in, const float* w, int64_t w_step, float* out, int64_t out_step,
                                     const float* bias, int64_t m, int64_t c, int64_t rows, int64_t width, int64_t kh,
                                     int64_t kw, int64_t row_start, int64_t count);
// One block of 16 outputs of m (1 to 4) output channels at stride 1, output
// j reading columns j to j + kw - 1 from `in` (row r of channel ch at
// in + (ch*rows + r)*width).  valid[q] (null: all) marks, per kernel column
// q, the lanes whose tap lies inside the input row; a tap outside it is
// skipped lane by lane, so the bits are those of the scalar rule.
void vn_conv2d_forward_block_avx2_f32(const float* in, const int32_t* valid, const float* w, int64_t w_step, float* out,
                                      int64_t out_step, const float* bias, int64_t m, int64_t c, int64_t rows,
                                      int64_t width, int64_t kh, int64_t kw, int64_t row_start);
inline void vn_conv2d_forward_row_avx2_f32(const float* in, const float* w, float* out, float bias, int64_t c,
                                           int64_t rows, int64_t width, int64_t kh, int64_t kw, int64_t row_start,
                                           int64_t count) {
  vn_conv2d_forward_rows_avx2_f32(in, w, 0, out, 0, &bias, 1, c, rows, width, kh, kw, row_start, count);
}

// Forward of any operand dtypes and layouts (all f64 with an f64 output, or
// f16, bf16 and f32 with an f32 output or their common 16-bit type).
void vn_conv2d_forward_typed(const vn_conv2d_geometry& g, const vn_tensor* x, const vn_tensor* w, const vn_tensor* bias,
                             void* out, int64_t out_dtype);
void vn_conv2d_forward_strided_f64(const vn_conv2d_geometry& g, const vn_tensor* x, const vn_tensor* w,
                                   const vn_tensor* bias, double* out);
void vn_conv2d_forward_strided_f32acc(const vn_conv2d_geometry& g, const vn_tensor* x, const vn_tensor* w,
                                      const vn_tensor* bias, void* out, int64_t out_dtype);
// The compensated plane sums of the g.c channels of a grad-output view: 0.
int64_t vn_conv2d_bias_grad_typed(const vn_conv2d_geometry& g, const vn_conv2d_view& gy, void* out, int64_t out_dtype);
// Narrows n f32 values to f16 (dtype 1) or bf16 (any other).
void vn_f32_row_to_half(uint16_t* dst, const float* src, int64_t n, int64_t dtype);
// n values of dtype 1-3 at src[first + i*stride], as f32.
void vn_dyn_read_strided_f32(float* dst, const void* src, int64_t first, int64_t n, int64_t stride, int64_t dtype);
// The [C][rows][cols] f32 tile of batch item n of a 4-D tensor whose first
// element is `base`, from (row0, col0).
void vn_conv2d_gather_tile_f32(float* dst, const vn_tensor* t, const void* base, int64_t n, int64_t row0, int64_t col0,
                               int64_t rows, int64_t cols);

// Gradients with an f32 grad-output and f32 gradient buffers from x and w of
// dtype 1-3, added to what the buffers hold (grad-bias first): 0.
int64_t vn_conv2d_backward_staged(const vn_conv2d_geometry& g, const void* x, const void* w, const float* go, float* gi,
                                  float* gw, float* gb, int64_t x_dtype, int64_t w_dtype);
void vn_conv2d_grad_input_widen_each(const vn_conv2d_geometry& g, const void* w, const float* go, float* gi,
                                     int64_t w_dtype);
// The weight gradient over input rows widened `chunk` elements at a time:
// in bands of whole rows (stride 1), or in pieces of rows (any stride).
void vn_conv2d_grad_weight_row_chunks(const vn_conv2d_geometry& g, const void* x, const float* go, float* gw,
                                      int64_t x_dtype, float* scratch, int64_t chunk);
void vn_conv2d_grad_weight_strided_chunks(const vn_conv2d_geometry& g, const void* x, const float* go, float* gw,
                                          int64_t x_dtype, float* scratch, int64_t chunk);

// Convolution gradients by element type: A is the weight for the input
// gradient and the input for the weight gradient.  1 when the strided loops
// beat staging contiguous copies.
int vn_conv2d_prefer_direct(const vn_conv2d_geometry& g, const vn_tensor* a, const vn_tensor* go, bool input_grad);
// Writes (or, with `add`, adds to) the dense gradient through the views'
// strides, accumulating in f32 (output dtype 1-3) or f64.
void vn_conv2d_backward_strided_f32acc(const vn_conv2d_geometry& g, const vn_conv2d_view& a, const vn_conv2d_view& go,
                                       void* out, int64_t out_dtype, bool input_grad, bool add);
void vn_conv2d_backward_strided_f64acc(const vn_conv2d_geometry& g, const vn_conv2d_view& a, const vn_conv2d_view& go,
                                       double* out, bool input_grad, bool add);
// Contiguous A and grad-output of any of dtypes 1-3; writes the whole output: 0.
int64_t vn_conv2d_backward_mixed(const vn_conv2d_geometry& g, const void* a, const void* go, void* out, int64_t a_dtype,
                                 int64_t go_dtype, int64_t out_dtype, bool input_grad);
// Adds one (A plane, grad-output plane) pair into an f32 plane of the
// input gradient ([H][W]) or of the weight gradient ([KH][KW]).
void vn_conv2d_plane_grad_f32acc(const vn_conv2d_geometry& g, const void* a, const void* go, float* acc,
                                 int64_t a_dtype, int64_t go_dtype, bool input_grad);
// Whole 16-bit gradients (weight, grad-output and result of one dtype).
void vn_conv2d_grad_input_half(const vn_conv2d_geometry& g, const void* w, const void* go, uint16_t* gi, int64_t dtype);
// Adds a kernel plane's contributions to the input rows [r0, r0 + rows) and
// columns [x0, x0 + cols) held in an f32 tile.
void vn_conv2d_grad_input_tile_f32acc(const vn_conv2d_geometry& g, const void* kernel, const void* go, float* tile,
                                      int64_t r0, int64_t x0, int64_t rows, int64_t cols, int64_t dtype);
void vn_conv2d_grad_weight_half(const vn_conv2d_geometry& g, const void* x, const void* go, uint16_t* gw,
                                int64_t dtype);
void vn_conv2d_grad_weight_wide_kernel(const vn_conv2d_geometry& g, const void* x, const void* go, uint16_t* gw,
                                       int64_t dtype);

// Max pooling over contiguous f32 and f64 planes: 0, or -1 before writing
// anything.  Each window's first strictly greatest element wins, so ties keep
// the earlier one and a NaN is chosen only at the window's origin; argmax
// holds its in-plane index row*W + column.
int64_t vn_maxpool2d_forward_f32(const float* x, float* out, int32_t* argmax, int64_t n, int64_t c, int64_t h,
                                 int64_t w, int64_t kh, int64_t kw, int64_t stride);
int64_t vn_maxpool2d_forward_f64(const double* x, double* out, int32_t* argmax, int64_t n, int64_t c, int64_t h,
                                 int64_t w, int64_t kh, int64_t kw, int64_t stride);
int64_t vn_maxpool2d_backward_indexed_f32(const float* go, const int32_t* argmax, float* gi, int64_t n, int64_t c,
                                          int64_t h, int64_t w, int64_t oh, int64_t ow, int32_t accumulate);
int64_t vn_maxpool2d_backward_indexed_f64(const double* go, const int32_t* argmax, double* gi, int64_t n, int64_t c,
                                          int64_t h, int64_t w, int64_t oh, int64_t ow, int32_t accumulate);
// Adds each grad-output value of one plane at its window's maximum, found again.
void vn_maxpool2d_backward_plane_f32(const vn_conv2d_geometry& g, const float* x, const float* go, float* gi);
void vn_maxpool2d_backward_plane_f64(const vn_conv2d_geometry& g, const double* x, const double* go, double* gi);

// Max pooling of strided and 16-bit tensors and the host input gradient.
int64_t vn_maxpool_window_argmax(const vn_conv2d_geometry& g, const vn_conv2d_view& v, int64_t plane_offset,
                                 int64_t row0, int64_t col0);
int64_t vn_maxpool_forward_strided(const vn_conv2d_geometry& g, const vn_tensor* x, vn_tensor* result);
int64_t vn_maxpool_forward_half(const vn_conv2d_geometry& g, const void* x, vn_tensor* result, bool x_has_gradient);
// staged: contiguous data of x (data[0]) and the upstream gradient (data[1]),
// or null to read both through their strides.
int64_t vn_maxpool_backward_host(const vn_conv2d_geometry& g, const vn_staged* staged, vn_tensor* result,
                                 const vn_tensor* x, const vn_tensor* upstream);
void vn_maxpool_backward_plane_mixed(const vn_conv2d_geometry& g, const void* x, const void* up, void* dest,
                                     int64_t x_dtype, int64_t up_dtype, int64_t dest_dtype);
void vn_maxpool_backward_strided_plane(const vn_conv2d_geometry& g, const vn_conv2d_view& x, const vn_conv2d_view& up,
                                       void* dest, int64_t dest_dtype, int64_t plane);
