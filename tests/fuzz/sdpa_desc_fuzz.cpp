// Records of the two f64 attention exports drawn from the input.  The query,
// key and value buffers are exactly as large as the largest element index
// the view rules allow, the dense output and gradients as large as their
// extents, so under the address sanitizer every accepted record must stay
// inside them; a record outside those rules gets one-element buffers and
// must be refused.
//
// Input: a flags byte (bit 0-2: which gradients, bit 3: the same buffer for
// dQ and dK), then the 23 words of the record (each a byte holding a small
// signed value or, with its top bit set, eight bytes of a full word).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_words.h"
#include "tensor/attention.h"

namespace {

constexpr int64_t kIndexLimit = INT64_MAX / 8;
// Buffers and work are capped so that each input runs quickly.
constexpr int64_t kMaxElements = int64_t{1} << 14;

// The largest element index of a view the rules accept, or -1.
int64_t largest_of(const int64_t dims[4], const int64_t strides[4], int64_t offset) {
  if (offset < 0 || offset > kIndexLimit) return -1;
  int64_t at = offset, product = 1;
  for (int a = 3; a >= 0; a--) {
    const int64_t e = dims[a], s = strides[a];
    if (e <= 0 || e > kIndexLimit / product || s < 0 || (e > 1 && s == 0)) return -1;
    product *= e;
    int64_t span;
    if (e > 1 && (__builtin_mul_overflow(s, e - 1, &span) || __builtin_add_overflow(at, span, &at))) return -1;
    if (at > kIndexLimit) return -1;
  }
  return at;
}

// Elements of dense extents, capped: -1 beyond the cap or for a bad extent.
int64_t dense_count(const int64_t dims[4]) {
  int64_t n = 1;
  for (int a = 0; a < 4; a++)
    if (dims[a] <= 0 || __builtin_mul_overflow(n, dims[a], &n) || n > kMaxElements) return -1;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vn_fuzz_words r{data, size, 1};
  vn_sdpa_desc d;
  auto* words = reinterpret_cast<int64_t*>(&d);
  for (int i = 0; i < 23; i++) words[i] = r.word();
  const int64_t qd[4] = {d.batch, d.heads, d.q_len, d.dim}, kd[4] = {d.batch, d.kv_heads, d.kv_len, d.dim};
  const int64_t vd[4] = {d.batch, d.kv_heads, d.kv_len, d.value_dim}, od[4] = {d.batch, d.heads, d.q_len, d.value_dim};
  const int64_t mq = largest_of(qd, d.q_strides, d.q_offset), mk = largest_of(kd, d.k_strides, d.k_offset);
  const int64_t mv = largest_of(vd, d.v_strides, d.v_offset);
  const int64_t nq = dense_count(qd), nk = dense_count(kd), nv = dense_count(vd), no = dense_count(od);
  const bool heads = d.heads > 0 && d.kv_heads > 0 && d.heads % d.kv_heads == 0;
  const bool valid = heads && mq >= 0 && mk >= 0 && mv >= 0;
  if (valid && (mq >= kMaxElements || mk >= kMaxElements || mv >= kMaxElements)) return 0;
  if (valid && (nq < 0 || nk < 0 || nv < 0 || no < 0)) return 0;
  if (valid && no * (d.kv_len + 1) * (d.dim + d.value_dim) > kMaxElements * 64) return 0;
  auto sized = [valid](int64_t n) { return std::vector<double>(static_cast<size_t>(valid ? n : 1), 0.5); };
  std::vector<double> q = sized(mq + 1), k = sized(mk + 1), v = sized(mv + 1), out = sized(no), g = sized(no);
  std::vector<double> dq = sized(nq), dk = sized(nk), dv = sized(nv);
  if (vn_tensor_sdpa_f64(out.data(), q.data(), k.data(), v.data(), &d) != (valid ? 0 : -1)) abort();
  const uint8_t flags = data[0];
  // One buffer for dQ and dK needs room for the larger of the two.
  std::vector<double> both = sized(nq > nk ? nq : nk);
  double* gq = flags & 8 ? both.data() : dq.data();
  double* gk = flags & 8 ? both.data() : dk.data();
  const int64_t rc =
      vn_tensor_sdpa_grad_f64(flags & 1 ? gq : nullptr, flags & 2 ? gk : nullptr, flags & 4 ? dv.data() : nullptr,
                              q.data(), k.data(), v.data(), g.data(), &d);
  if ((flags & 7) == 0 ? rc != -1 : rc != (valid ? 0 : -1)) abort();
  return 0;
}
