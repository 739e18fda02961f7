// Softmax cross-entropy over rows of logits against soft targets: the mean
// loss (VN_OP_XENT) and its gradient with respect to the logits (VN_OP_XENT_GRAD).  Each
// row's targets are scaled to sum to 1, and the log-sum-exp is taken around
// the row's largest logit, so large logits never overflow.
#include "tensor/reduce.h"

namespace {

// Classes whose exponentials a row keeps on the stack between its passes.
constexpr int64_t kBufferMin = 16;
constexpr int64_t kBufferMax = 512;

template <bool Keep>
void row_sums(vn_xent_row_stats* s, const void* logits, const void* targets, int64_t first, int64_t c,
              int64_t logits_dtype, int64_t targets_dtype, double* buffer) {
  double exp_sum = 0, target_sum = 0;
  for (int64_t i = 0; i < c; i++) {
    const double e = std::exp(vn_tensor_load_f64(logits, first + i, logits_dtype) - s->max_logit);
    if constexpr (Keep) buffer[i] = e;
    exp_sum = exp_sum + e;
    target_sum = target_sum + vn_tensor_load_f64(targets, first + i, targets_dtype) / s->max_target;
  }
  s->exp_sum = exp_sum;
  s->target_sum = target_sum;
}

}  // namespace

bool vn_tensor_xent_row_max(vn_xent_row_stats* stats, const void* logits, const void* targets, int64_t first, int64_t c,
                            int64_t logits_dtype, int64_t targets_dtype) {
  double max_logit = -INFINITY, max_target = 0;
  for (int64_t i = first; i < first + c; i++) {
    const double x = vn_tensor_load_f64(logits, i, logits_dtype), y = vn_tensor_load_f64(targets, i, targets_dtype);
    if (!std::isfinite(x) || !std::isfinite(y) || y < 0) return false;
    if (x > max_logit) max_logit = x;
    if (y > max_target) max_target = y;
  }
  stats->max_logit = max_logit;
  stats->max_target = max_target;
  return max_target > 0;
}

void vn_tensor_xent_row_exp(vn_xent_row_stats* stats, const void* logits, const void* targets, int64_t first, int64_t c,
                            int64_t logits_dtype, int64_t targets_dtype, double* buffer) {
  row_sums<true>(stats, logits, targets, first, c, logits_dtype, targets_dtype, buffer);
}

void vn_tensor_xent_row_sums(vn_xent_row_stats* stats, const void* logits, const void* targets, int64_t first,
                             int64_t c, int64_t logits_dtype, int64_t targets_dtype) {
  row_sums<false>(stats, logits, targets, first, c, logits_dtype, targets_dtype, nullptr);
}

bool vn_tensor_xent_buffer_ok(const void* out, const void* logits, const void* targets, int64_t n, int64_t c,
                              int64_t logits_dtype, int64_t targets_dtype, int64_t out_dtype) {
  const int64_t out_bytes = vn_tensor_bytes(n, out_dtype);
  return c >= kBufferMin && c <= kBufferMax &&
         !vn_tensor_regions_overlap(out, out_bytes, logits, vn_tensor_bytes(n, logits_dtype)) &&
         !vn_tensor_regions_overlap(out, out_bytes, targets, vn_tensor_bytes(n, targets_dtype));
}

int64_t vn_tensor_eval_xent(void* out, const void* logits, const void* targets, const vn_tensor_op* op) {
  const int64_t c = op->cols, count = op->count, ld = op->in0_dtype, td = op->in1_dtype;
  if (c <= 0 || count % c != 0) return -1;
  const double rows = static_cast<double>(count / c);
  const bool gradient = op->op == VN_OP_XENT_GRAD;
  double buffer[kBufferMax];
  const bool keep = gradient && vn_tensor_xent_buffer_ok(out, logits, targets, count, c, ld, td, op->out_dtype);
  double loss = 0;
  for (int64_t first = 0; first < count; first += c) {
    vn_xent_row_stats s;
    // A bad row fails the call at once; the gradient keeps the rows before it.
    if (!vn_tensor_xent_row_max(&s, logits, targets, first, c, ld, td)) return -1;
    if (keep)
      vn_tensor_xent_row_exp(&s, logits, targets, first, c, ld, td, buffer);
    else
      vn_tensor_xent_row_sums(&s, logits, targets, first, c, ld, td);
    if (!gradient) loss = loss + std::log(s.exp_sum) / rows;
    for (int64_t i = 0; i < c; i++) {
      const double x = vn_tensor_load_f64(logits, first + i, ld);
      const double p = (vn_tensor_load_f64(targets, first + i, td) / s.max_target) / s.target_sum;
      if (gradient) {
        const double e = keep ? buffer[i] : std::exp(x - s.max_logit);
        vn_tensor_store_f64(out, first + i, op->out_dtype, (e / s.exp_sum - p) / rows);
      } else if (p > 0) {
        // Elements without target weight add nothing to the loss.
        const double q = p / rows, d = s.max_logit - x;
        loss = std::isfinite(d) ? loss + d * q : loss + (q * s.max_logit - x * q);
      }
    }
  }
  if (!gradient) std::memcpy(out, &loss, sizeof loss);
  return 0;
}
