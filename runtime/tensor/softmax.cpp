// Softmax over rows (VN_OP_SOFTMAX).  Special values follow fixed rules instead of
// falling out of the arithmetic: a row holding a NaN is all NaN, a row with
// k entries of +inf shares 1 among them, a row of -inf is uniform.  Other
// rows take exp(x - max) over the plain sum of those exponentials in index
// order, computed in f64 and rounded once on store.
#include <limits>

#include "tensor/reduce.h"

namespace {

// A row's exponentials are kept between its two passes, up to this many
// (the rest are computed again, to the same values).
constexpr int64_t kKeep = 2048;
constexpr int64_t kKeepMin = 8;

template <int64_t D>
void fill(void* out, int64_t first, int64_t len, double v) {
  for (int64_t i = 0; i < len; i++) vn_tensor_store_as<D>(out, first + i, v);
}

// Each row is read before it is written; exponentials are kept only when
// the output is the input itself or apart from it, so a keeping pass never
// reads what it wrote.
template <int64_t D>
void softmax_row(void* out, const void* x, int64_t first, int64_t len, bool keep, double* kept) {
  double max = -INFINITY;
  int64_t infinities = 0;
  bool nan = false;
  for (int64_t i = 0; i < len; i++) {
    const double v = vn_tensor_load_f64(x, first + i, D);
    if (std::isnan(v)) {
      nan = true;
      continue;
    }
    if (v == INFINITY) infinities++;
    if (v > max) max = v;
  }
  if (nan) return fill<D>(out, first, len, std::numeric_limits<double>::quiet_NaN());
  if (infinities > 0) {
    const double share = 1.0 / static_cast<double>(infinities);
    for (int64_t i = 0; i < len; i++)
      vn_tensor_store_as<D>(out, first + i, vn_tensor_load_f64(x, first + i, D) == INFINITY ? share : 0.0);
    return;
  }
  if (max == -INFINITY) return fill<D>(out, first, len, 1.0 / static_cast<double>(len));
  // An f64 output keeps the exponentials in its own row.
  double* store = keep && D == VN_F64 ? static_cast<double*>(out) + first : kept;
  const int64_t stored = !keep ? 0 : D == VN_F64 ? len : len < kKeep ? len : kKeep;
  double sum = 0;
  for (int64_t i = 0; i < len; i++) {
    const double e = std::exp(vn_tensor_load_f64(x, first + i, D) - max);
    sum = sum + e;
    if (i < stored) store[i] = e;
  }
  for (int64_t i = 0; i < len; i++) {
    const double e = i < stored ? store[i] : std::exp(vn_tensor_load_f64(x, first + i, D) - max);
    vn_tensor_store_as<D>(out, first + i, e / sum);
  }
}

template <int64_t D>
void softmax_all(void* out, const void* x, int64_t count, int64_t len) {
  const int64_t bytes = vn_tensor_bytes(count, D);
  const bool keep = len >= kKeepMin && (out == x || !vn_tensor_regions_overlap(out, bytes, x, bytes));
  double kept[kKeep];
  for (int64_t first = 0; first < count; first += len) softmax_row<D>(out, x, first, len, keep, kept);
}

using softmax_fn = void (*)(void* out, const void* x, int64_t count, int64_t len);
constexpr softmax_fn kByDtype[] = {nullptr, softmax_all<VN_F16>, softmax_all<VN_BF16>, softmax_all<VN_F32>,
                                   softmax_all<VN_F64>};

}  // namespace

int64_t vn_tensor_softmax_rows(void* out, const void* x, int64_t count, int64_t row_len, int64_t dtype) {
  if (row_len <= 0 || count % row_len != 0 || dtype < VN_F16 || dtype > VN_F64) return -1;
  kByDtype[dtype](out, x, count, row_len);
  return 0;
}
