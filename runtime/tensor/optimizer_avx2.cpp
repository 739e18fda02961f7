// The f32 optimizer formulas eight elements at a time: the same operations
// in the same order as the element loop, each rounded on its own.
#include <immintrin.h>

#include "tensor/optimizer.h"

// Steps weights in place by momentum SGD for kind 1 and by an Adam-style rule for other kinds.
// Each round loads eight elements of the operands, computes the new state and writes it back with
// the weights; only the second rule touches v. The tail is left to the caller: with first 3 and
// end 20, elements 3 to 18 are updated and 19 is returned.
int64_t vn_optimizer_update_f32_avx2(int64_t kind, float* p, const float* g, float* m, float* v, int64_t first,
                                     int64_t end, const vn_optimizer_f32& c) {
  const __m256 lr = _mm256_set1_ps(c.lr), wd = _mm256_set1_ps(c.wd), beta1 = _mm256_set1_ps(c.beta1);
  int64_t i = first;
  if (kind == 1) {
    for (; i + 8 <= end; i += 8) {
      const __m256 pv = _mm256_loadu_ps(p + i);
      const __m256 b = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(wd, pv), _mm256_loadu_ps(g + i)),
                                     _mm256_mul_ps(beta1, _mm256_loadu_ps(m + i)));
      _mm256_storeu_ps(m + i, b);
      _mm256_storeu_ps(p + i, _mm256_sub_ps(pv, _mm256_mul_ps(b, lr)));
    }
    return i;
  }
  const __m256 beta2 = _mm256_set1_ps(c.beta2), omb1 = _mm256_set1_ps(c.one_minus_beta1),
               omb2 = _mm256_set1_ps(c.one_minus_beta2), eps = _mm256_set1_ps(c.eps), bc1 = _mm256_set1_ps(c.bc1),
               bc2 = _mm256_set1_ps(c.bc2), decay = _mm256_set1_ps(1.0f - c.wd * c.lr);
  for (; i + 8 <= end; i += 8) {
    const __m256 gv = _mm256_loadu_ps(g + i);
    const __m256 mv = _mm256_add_ps(_mm256_mul_ps(omb1, gv), _mm256_mul_ps(beta1, _mm256_loadu_ps(m + i)));
    const __m256 vv =
        _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(omb2, gv), gv), _mm256_mul_ps(beta2, _mm256_loadu_ps(v + i)));
    // Decay shrinks the weight directly, so wd never enters m or v here. With wd 0.01 and lr 0.1
    // the factor is 0.999.
    const __m256 kept = _mm256_mul_ps(_mm256_loadu_ps(p + i), decay);
    const __m256 d = _mm256_div_ps(_mm256_mul_ps(_mm256_div_ps(mv, bc1), lr),
                                   _mm256_add_ps(_mm256_sqrt_ps(_mm256_div_ps(vv, bc2)), eps));
    _mm256_storeu_ps(m + i, mv);
    _mm256_storeu_ps(v + i, vv);
    _mm256_storeu_ps(p + i, _mm256_sub_ps(kept, d));
  }
  return i;
}
