// AVX2 bodies of the broadcasting ops: four outputs at a time in f64, each
// with exactly the arithmetic of the portable walk (built with -mavx2 only).
#include "tensor/lanes_avx2.h"

namespace {

// Four running compensated sums, one per lane, by the portable rule: the
// compensation is dropped in a lane whose sum stops being finite.
struct lanes4 {
  __m256d s, c;
};

inline void lanes_add(lanes4* a, __m256d x) {
  const __m256d t = _mm256_add_pd(a->s, x);
  const __m256d finite = _mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), t), _mm256_set1_pd(INFINITY), _CMP_LT_OQ);
  a->c = _mm256_and_pd(finite, _mm256_add_pd(a->c, vn_sum_error4(a->s, x, t)));
  a->s = t;
}

__m256d gather4(const void* in, const int64_t* k, int64_t off, int64_t dtype) {
  return _mm256_setr_pd(vn_tensor_load_f64(in, k[0] + off, dtype), vn_tensor_load_f64(in, k[1] + off, dtype),
                        vn_tensor_load_f64(in, k[2] + off, dtype), vn_tensor_load_f64(in, k[3] + off, dtype));
}

// Each lane takes its output's terms in the portable order: outer
// positions in walk order, each run in order.
template <bool Contiguous>
__m256d reduce4(const void* in0, const int64_t* k, const vn_reduce_walk* w, int64_t dtype) {
  lanes4 acc{_mm256_setzero_pd(), _mm256_setzero_pd()};
  vn_broadcast_walk v;
  vn_broadcast_walk_start(&v);
  for (int64_t o = 0; o < w->outer_count; o++) {
    for (int64_t q = 0, off = v.o0; q < w->run; q++, off += w->step)
      lanes_add(&acc, Contiguous ? vn_load4(in0, k[0] + off, dtype) : gather4(in0, k, off, dtype));
    vn_broadcast_walk_next(&v, &w->outer);
  }
  return _mm256_add_pd(acc.s, acc.c);
}

}  // namespace

int64_t vn_tensor_broadcast_avx2(void* out, int64_t at, const void* in0, int64_t k0, int64_t u0, const void* in1,
                                 int64_t k1, int64_t u1, int64_t len, const vn_tensor_op* op) {
  // A repeated operand is one value in every lane.
  const __m256d a1 = u0 ? _mm256_setzero_pd() : vn_load1x4(in0, k0, op->in0_dtype);
  const __m256d b1 = u1 ? _mm256_setzero_pd() : vn_load1x4(in1, k1, op->in1_dtype);
  int64_t j = 0;
  for (; j + 4 <= len; j += 4) {
    const __m256d a = u0 ? vn_load4(in0, k0 + j, op->in0_dtype) : a1;
    const __m256d b = u1 ? vn_load4(in1, k1 + j, op->in1_dtype) : b1;
    vn_store4(out, at + j, op->out_dtype, vn_arith4(op->sub_op, a, b));
  }
  return j;
}

int64_t vn_tensor_reduce_avx2(void* out, const void* in0, const vn_reduce_walk* w, const vn_tensor_op* op) {
  const int64_t done = op->count - op->count % 4;
  vn_broadcast_walk kept;
  vn_broadcast_walk_start(&kept);
  for (int64_t p = 0; p < done; p += 4) {
    int64_t k[4];
    for (int l = 0; l < 4; l++) {
      k[l] = kept.o0;
      vn_broadcast_walk_next(&kept, &w->kept);
    }
    // Neighbouring outputs often sum neighbouring elements: one load then.
    const bool contiguous = k[1] == k[0] + 1 && k[2] == k[0] + 2 && k[3] == k[0] + 3;
    vn_store4(out, p, op->out_dtype,
              contiguous ? reduce4<true>(in0, k, w, op->in0_dtype) : reduce4<false>(in0, k, w, op->in0_dtype));
  }
  return done;
}
