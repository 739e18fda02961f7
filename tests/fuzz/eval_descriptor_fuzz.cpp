// Descriptors of the evaluator's walking ops (6, 7, 24, 25, 26) drawn from
// the input, run over buffers exactly as large as the descriptor says they
// are: under the address sanitizer every accepted descriptor must stay
// inside them.  Every accepted descriptor must also give the same bits on
// the portable path as on the processor's vector path.
//
// Input: one byte picks the op, then the descriptor's words 2-39, each a
// byte holding a small signed value or, with its top bit set, eight bytes
// of a full word; then bytes that fill the operands.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_words.h"
#include "tensor/tensor.h"

namespace {

constexpr int64_t kMaxBytes = int64_t{1} << 22;
constexpr int64_t kOps[] = {VN_OP_MATMUL, VN_OP_LINEAR, VN_OP_BROADCAST, VN_OP_BATCHED_MATMUL, VN_OP_BROADCAST_REDUCE};

using reader = vn_fuzz_words;

// Bytes of n elements of dtype, or -1 past the cap (or an overflow).
int64_t bytes_of(int64_t n, int64_t dtype) {
  int64_t b;
  if (n < 0 || __builtin_mul_overflow(n, vn_tensor_dtype_size(dtype), &b) || b > kMaxBytes) return -1;
  return b;
}

int64_t product(int64_t a, int64_t b, int64_t c = 1) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r) || __builtin_mul_overflow(r, c, &r)) return -1;
  return r;
}

// Products are bounded in work too, so that each input runs quickly.
constexpr int64_t kMaxWork = int64_t{1} << 26;

// A buffer of exactly `bytes`.
struct buffer {
  uint8_t* p;
  explicit buffer(int64_t bytes) : p(static_cast<uint8_t*>(std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1))) {}
  ~buffer() { std::free(p); }
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;
};

// Filled from the input's tail, then a pattern.
void fill(buffer* b, int64_t bytes, reader* r) {
  for (int64_t i = 0; i < bytes; i++) b->p[i] = r->at < r->size ? r->data[r->at++] : static_cast<uint8_t>(i * 37);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  reader r{data, size, 1};
  vn_tensor_op d;
  int64_t* words = reinterpret_cast<int64_t*>(&d);
  words[0] = kOps[data[0] % 5];
  for (int i = 1; i < 39; i++) words[i] = r.word();
  // What the descriptor says each operand holds.
  const bool matrices = d.op != VN_OP_BROADCAST && d.op != VN_OP_BROADCAST_REDUCE;
  const bool walked = d.op == VN_OP_BROADCAST || d.op == VN_OP_BATCHED_MATMUL || d.op == VN_OP_BROADCAST_REDUCE;
  const int64_t n0 = walked ? d.param_b.i : product(d.rows, d.inner, d.batch);
  const int64_t n1 = d.op == VN_OP_BROADCAST_REDUCE ? 0
                     : walked                       ? d.param_c
                                                    : product(d.inner, d.cols, d.shared_rhs ? 1 : d.batch);
  const int64_t out_bytes = bytes_of(d.count, d.out_dtype), in0_bytes = bytes_of(n0, d.in0_dtype);
  const int64_t in1_bytes = bytes_of(n1, d.in1_dtype), in2_bytes = bytes_of(matrices ? d.cols : 0, d.in2_dtype);
  if (out_bytes < 0 || in0_bytes < 0 || in1_bytes < 0 || in2_bytes < 0) return 0;
  if (matrices) {
    const int64_t work = product(product(d.rows, d.cols, d.inner), d.batch);
    if (work < 0 || work > kMaxWork) return 0;
  }
  buffer in0(in0_bytes), in1(in1_bytes), in2(in2_bytes), vector_out(out_bytes), portable_out(out_bytes);
  fill(&in0, in0_bytes, &r);
  fill(&in1, in1_bytes, &r);
  fill(&in2, in2_bytes, &r);
  fill(&vector_out, out_bytes, &r);
  std::memcpy(portable_out.p, vector_out.p, static_cast<size_t>(out_bytes));
  const int64_t rc = vn_tensor_eval(vector_out.p, in0.p, in1.p, in2.p, &d);
  vn_cpu_force_level(VN_LEVEL_PORTABLE);
  const int64_t portable_rc = vn_tensor_eval(portable_out.p, in0.p, in1.p, in2.p, &d);
  vn_cpu_force_level(VN_LEVEL_AVX512);
  if (rc != portable_rc) abort();
  if (rc != 0) return 0;
  const int64_t es = vn_tensor_dtype_size(d.out_dtype);
  for (int64_t i = 0; i < d.count; i++) {
    if (std::memcmp(vector_out.p + i * es, portable_out.p + i * es, static_cast<size_t>(es)) == 0) continue;
    // Where two NaNs meet, which one comes out is not fixed.
    if (std::isnan(vn_tensor_load_f64(vector_out.p, i, d.out_dtype)) &&
        std::isnan(vn_tensor_load_f64(portable_out.p, i, d.out_dtype)))
      continue;
    abort();
  }
  return 0;
}
