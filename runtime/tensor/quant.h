// Quantised weights: int8 and q8 blocks, the int8, q8 and NF4 layers, and
// the dequantising layer driver they share.
#pragma once

#include "tensor/tensor.h"

// ---- Quantised weights ----------------------------------------------------------

// One 32-value block of int8 weights or activations: value i = scale x q[i].
struct __attribute__((packed)) vn_int8_block {
  float scale;
  int8_t q[32];
};
static_assert(sizeof(vn_int8_block) == 36, "an int8 block is 36 bytes");

// Eight outputs' blocks side by side: the f16 scale of row r at scale[r],
// then per quad t the four values of row r at q[32t + 4r].
struct __attribute__((packed)) vn_int8_interleaved_group {
  uint16_t scale[8];
  int8_t q[256];
};
static_assert(sizeof(vn_int8_interleaved_group) == 272, "an interleaved group is 272 bytes");

struct __attribute__((packed)) vn_q8_block {
  uint16_t scale;  // f16
  int8_t q[32];
};
static_assert(sizeof(vn_q8_block) == 34, "a q8 block is 34 bytes");

constexpr int64_t kQuantMaxInputs = int64_t{1} << 28;
constexpr int64_t kQuantMaxBytes = int64_t{1} << 30;
constexpr int64_t kQuantMaxValues = int64_t{1} << 28;

// The processor conditions of the int8 and q8 kernels, read with CPUID on
// every call and only at the AVX2 level or above, so that forcing a lower
// level reaches the portable workers.
int vn_simd_avx_vnni_bit();
int vn_simd_avx_vnni();  // AVX2, AVX-VNNI, FMA and F16C
int vn_simd_fma_f16c();  // AVX2, FMA and F16C

// Quantises n <= 32 values read `stride` apart into one block; false for a
// non-finite value.  The AVX2 form takes 32 values of stride 1 itself and
// hands every other block to the scalar one.
bool vn_int8_quantize_block(vn_int8_block* out, const float* x, int64_t n, int64_t stride);
bool vn_int8_quantize_block_avx2(vn_int8_block* out, const float* x, int64_t n, int64_t stride);
int32_t vn_int8_dot32(const int8_t* a, const int8_t* b);
int64_t vn_int8_rows_bytes(int64_t rows, int64_t k);
bool vn_int8_canonical_ok(const vn_tensor* t, int64_t k, int64_t n, int64_t device);
bool vn_int8_interleaved_ok(const vn_tensor* t, int64_t k, int64_t n);
bool vn_q8_block_to_int8(vn_int8_block* out, const vn_q8_block* in);
// The interleaved matrix of a valid host q8 matrix, whatever the processor;
// null where a scale does not survive f16.
vn_tensor* vn_int8_interleave_q8(const vn_tensor* q, int64_t k, int64_t n);

// The work of one int8 layer.
struct vn_int8_linear_job {
  const vn_int8_block* x;  // M x B quantised rows
  const void* w;           // canonical rows or interleaved groups
  const float* bias;
  float* out;
  int64_t n, b, m;
  int32_t (*dot32)(const int8_t* a, const int8_t* b);
  int32_t relu;
};

// acc = acc + (w_scale x x_scale) x dot, each step rounded in f64.
static inline double vn_int8_block_term(double acc, float w_scale, float x_scale, int32_t dot) {
  return acc + (static_cast<double>(w_scale) * static_cast<double>(x_scale)) * static_cast<double>(dot);
}
// The stored output: the sum rounded to f32, below zero cleared under ReLU.
static inline float vn_int8_output(double acc, int32_t relu) {
  const float y = static_cast<float>(acc);
  return relu && y < 0.0f ? 0.0f : y;
}

void vn_int8_linear_worker_generic(void* job, int64_t first, int64_t end);
void vn_int8_linear_worker_avx2(void* job, int64_t first, int64_t end);
void vn_int8_linear_worker_vnni(void* job, int64_t first, int64_t end);
void vn_int8_linear_worker_interleaved_row(void* job, int64_t first, int64_t end);
void vn_int8_linear_worker_interleaved(void* job, int64_t first, int64_t end);

// The shape of a layer's output: x's with the last extent replaced by n,
// every partial product at most 2^28 and the count positive.
bool vn_quant_output_shape(const vn_tensor* x, int64_t n, int64_t* shape, int64_t* count);
// A layer over the rows of x on x's device: the output [.., n] is created,
// x and bias staged dense, and body run on them (0 on success) inside the
// device bracket; null on any failure, with everything made freed.
using vn_quant_layer_body = int64_t (*)(const void* context, const float* x, const float* bias, float* out,
                                        int64_t device);
vn_tensor* vn_quant_layer_run(const vn_tensor* x, const vn_tensor* bias, int64_t n, vn_quant_layer_body body,
                              const void* context);

// acc[r][j] = acc[r][j] + w[j] x[r] for rows r and j < n, the rows of acc
// `stride` apart: one dequantised weight row meeting up to eight input
// rows.  The AVX2 form gives the same sums four outputs at a time.
void vn_quant_accumulate(double* acc, int64_t stride, const float* w, int64_t n, const double* x, int64_t rows);
void vn_quant_accumulate_avx2(double* acc, int64_t stride, const float* w, int64_t n, const double* x, int64_t rows);
using vn_quant_accumulate_fn = void (*)(double*, int64_t, const float*, int64_t, const double*, int64_t);
inline vn_quant_accumulate_fn vn_quant_accumulator() {
  return vn_simd_avx2() ? vn_quant_accumulate_avx2 : vn_quant_accumulate;
}

// A layer y = x . W + bias over W[K, N] held in a dequantisable form.
struct vn_quant_rows {
  const void* weights;
  void (*dequantize)(const void* weights, int64_t first, int64_t n, float* out);  // elements k N + j onward
  const float* x;
  const float* bias;  // null: none
  float* out;
  int64_t m, k, n;
};
// Items [first, end) of groups of 8 input rows by tiles of `tile` outputs
// (item i: group i / T, tile i mod T).  For each input k in order the
// weights of the outputs are dequantised once and meet every row of the
// group; y = f32(bias + sum).  Neighbouring tiles of one group are done
// together, so a weight row is read once for up to 512 outputs.
void vn_quant_forward_items(const vn_quant_rows& job, int64_t tile, int64_t first, int64_t end);

bool vn_q8_matrix_ok(const vn_tensor* t, int64_t rows, int64_t cols, int64_t device);
// n dequantised values from element `first` on.
void vn_q8_dequantize_range(const vn_q8_block* m, int64_t first, int64_t n, float* out);
void vn_q8_dequantize_range_avx2(const vn_q8_block* m, int64_t first, int64_t n, float* out);
// One output of the output-major layer summed value by value in input order.
double vn_q8_dot_row(const vn_q8_block* row, const float* x, int64_t k);

struct vn_q8_linear_job {
  const vn_q8_block* w;
  const float* x;
  const float* bias;
  float* out;
  int64_t m, k, n, tiles;
};

// One output of the output-major layer in the fused arithmetic: with
// std::fma, and with four-lane FMA instructions.
double vn_q8_fused_dot(const vn_q8_block* row, const float* x, int64_t k);
double vn_q8_fused_dot_fma(const vn_q8_block* row, const float* x, int64_t k);

// ---- NF4 weights -----------------------------------------------------------------

extern const uint32_t vn_nf4_code_bits[16];  // f32 bit patterns by code

struct vn_nf4_linear_job {
  const uint8_t* codes;
  const uint8_t* absmax;
  const float* scales;
  const float* x;
  const float* bias;  // null: none
  float* out;
  int64_t m, k, n;
  int32_t mode;  // 0 forward, 1 transposed and added
};

// Dequantised weights [first, first + n) in element order:
// f32(f64(T[code]) x (f64(scale) x (f64(absmax) / 255))).  The AVX2 form
// takes eight codes at a time.
void vn_nf4_dequantize_range(const vn_nf4_linear_job& job, int64_t first, int64_t n, float* out);
void vn_nf4_dequantize_range_avx2(const vn_nf4_linear_job& job, int64_t first, int64_t n, float* out);

// Bytes of the weight buffer for `elements` weights: codes, absmax bytes
// and scales, each part in whole words.
int64_t vn_nf4_weight_bytes(int64_t elements);

// The layer's kernel on the host (device < 0) or the backend: 0 on success.
int64_t vn_dyn_nf4_linear_run(vn_storage* weights, const void* x, const void* bias, void* out, int64_t m, int64_t k,
                              int64_t n, int64_t device, int64_t mode);
