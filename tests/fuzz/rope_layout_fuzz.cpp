// Layouts of the two f64 rotary exports drawn from the input: a pair of
// vn_rope_layout records (one buffer or two) and a vn_rope_transform_desc.
// Buffers are exactly as large as the largest element index the checks
// allow, so under the address sanitizer every accepted layout must stay
// inside them; a layout outside those rules gets a one-element buffer and
// must be refused.
//
// Input: a flags byte, the words of the two layouts and of the descriptor
// (each a byte holding a small signed value or, with its top bit set, eight
// bytes of a full word), then two bases as small codes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_words.h"
#include "tensor/tensor.h"

namespace {

constexpr int64_t kIndexLimit = (int64_t{1} << 60) - 1;
// Buffers and work are capped so that each input runs quickly.
constexpr int64_t kMaxElements = int64_t{1} << 16;

using reader = vn_fuzz_words;

// A base from a small code: ordinary, limiting, and refused ones.
double base_of(reader* r) {
  const double bases[] = {10000, 2, 1, 0.5, 1e-300, 0, -1, INFINITY, NAN, 1e300};
  return bases[static_cast<uint64_t>(r->word()) % 10];
}

// offset + stride x (count - 1) within the limit.
bool add_span(int64_t* at, int64_t stride, int64_t count) {
  int64_t span;
  if (count > 1 && (__builtin_mul_overflow(stride, count - 1, &span) || __builtin_add_overflow(*at, span, at)))
    return false;
  return *at <= kIndexLimit;
}

// The largest element index of a layout the rules accept, or -1.
int64_t largest_of(const vn_rope_layout& l) {
  const int64_t counts[4] = {l.batch, l.heads, l.positions, l.width};
  const int64_t strides[4] = {l.batch_stride, l.head_stride, l.position_stride, l.value_stride};
  if (l.offset < 0 || l.offset > kIndexLimit) return -1;
  int64_t at = l.offset;
  for (int i = 0; i < 4; i++)
    if (counts[i] <= 0 || strides[i] < 0 || (strides[i] == 0 && counts[i] != 1) ||
        !add_span(&at, strides[i], counts[i]))
      return -1;
  return at;
}

int64_t largest_of(const vn_rope_transform_desc& d) {
  if (d.ndim < 2 || d.ndim > 8 || d.count < 1 || d.count > kIndexLimit || d.offset < 0 || d.offset > kIndexLimit)
    return -1;
  int64_t product = 1, at = d.offset;
  for (int64_t i = d.ndim - 1; i >= 0; i--) {
    const int64_t e = d.shape[i], s = d.strides[i];
    if (e <= 0 || s < 0 || e > d.count / product) return -1;
    product *= e;
    if (e > 1 && (s == 0 || !add_span(&at, s, e))) return -1;
  }
  return product == d.count ? at : -1;
}

// Elements a layout's rotation visits (vectors may overlap), capped.
int64_t visits(const vn_rope_layout& l) {
  int64_t n = 1;
  for (int64_t c : {l.batch, l.heads, l.positions, l.width})
    if (c > 0 && __builtin_mul_overflow(n, c, &n)) return INT64_MAX;
  return n;
}

void read_words(reader* r, int64_t* words, int n) {
  for (int i = 0; i < n; i++) words[i] = r->word();
}

void fuzz_layouts(reader* r, uint8_t flags) {
  vn_rope_layout l1, l2;
  read_words(r, reinterpret_cast<int64_t*>(&l1), 10);
  read_words(r, reinterpret_cast<int64_t*>(&l2), 10);
  const double base = base_of(r);
  const bool two = flags & 1, shared = flags & 2;
  const int64_t m1 = largest_of(l1), m2 = two ? largest_of(l2) : 0;
  if (m1 >= kMaxElements || m2 >= kMaxElements) return;  // accepted, but too large to hold here
  if (visits(l1) > kMaxElements || (two && visits(l2) > kMaxElements)) return;
  const bool valid = m1 >= 0 && m2 >= 0;
  const int64_t n1 = valid ? m1 + 1 : 1, n2 = valid ? m2 + 1 : 1;
  std::vector<double> a(static_cast<size_t>(shared ? (n1 > n2 ? n1 : n2) : n1), 1.0);
  std::vector<double> b(static_cast<size_t>(n2), 1.0);
  double* data2 = two ? (shared ? a.data() : b.data()) : nullptr;
  const int64_t rc = vn_tensor_rope_f64(a.data(), data2, &l1, two ? &l2 : nullptr, &base);
  if (!valid && rc != -1) abort();
}

void fuzz_transform(reader* r) {
  vn_rope_transform_desc d;
  read_words(r, reinterpret_cast<int64_t*>(&d), 20);
  const double base = base_of(r);
  const int64_t m = largest_of(d);
  if (m >= kMaxElements || (m >= 0 && d.count > kMaxElements)) return;
  const bool valid = m >= 0;
  std::vector<double> x(static_cast<size_t>(valid ? m + 1 : 1), 1.0), out(static_cast<size_t>(valid ? d.count : 1));
  for (int64_t mode : {0, 1}) {
    const int64_t rc = vn_tensor_rope_transform_f64(out.data(), x.data(), &d, &base, mode);
    if (!valid && rc != -1) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  reader r{data, size, 1};
  fuzz_layouts(&r, data[0]);
  fuzz_transform(&r);
  return 0;
}
