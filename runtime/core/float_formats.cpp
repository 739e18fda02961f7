// The float kinds narrower than a double, and exact conversion between them
// and doubles.
#include <bit>
#include <cmath>

#include "core/text.h"

namespace {

struct float_format {
  int64_t kind;
  int man_bits;        // stored mantissa bits
  int exp_bits;
  int bias;
  uint32_t max_finite;  // magnitude pattern of the largest finite value
  uint32_t overflow;    // magnitude pattern for anything larger: infinity, or saturation
  bool ieee_specials;   // all-ones exponent holds infinity and NaNs
  bool nan_payload;     // a NaN keeps its upper payload bits when narrowed
};

// E4M3 has no infinity (exponent 15, mantissa 7 is its only NaN) and
// saturates; E5M2 has IEEE specials but saturates too.
constexpr float_format kFormats[] = {
    {VN_KIND_E4M3, 3, 4, 7, 0x7E, 0x7E, false, false},
    {VN_KIND_E5M2, 2, 5, 15, 0x7B, 0x7B, true, false},
    {VN_KIND_F16, 10, 5, 15, 0x7BFF, 0x7C00, true, true},
    {VN_KIND_BF16, 7, 8, 127, 0x7F7F, 0x7F80, true, true},
    {VN_KIND_F32, 23, 8, 127, 0x7F7FFFFF, 0x7F800000, true, true},
};

// 2^k as a double, for k in its normal range (every scale of the narrower
// kinds), without a call to ldexp.
double pow2(int k) { return std::bit_cast<double>(static_cast<uint64_t>(k + 1023) << 52); }

const float_format* format_of(int64_t kind) {
  for (const auto& f : kFormats)
    if (f.kind == kind) return &f;
  return nullptr;
}

// A positive finite double as M * 2^(E - 52) with M in [2^52, 2^53), and
// where it falls on the format's grid: the quantum count below it and the
// bits shifted out.
struct grid_position {
  uint64_t floor;   // whole quanta
  uint64_t rem;     // the part below one quantum, in units of 2^(E - 52)
  uint64_t half;    // half a quantum in the same units (0: beyond 63 bits)
  int64_t base;     // pattern of the quantum count's zero point
  bool overflow;    // far beyond the format's range
};

grid_position locate(double a, const float_format& f) {
  grid_position g{};
  int e2;
  double frac = std::frexp(a, &e2);  // a = frac * 2^e2, frac in [0.5, 1)
  int64_t E = e2 - 1;
  if (E > 4 * f.bias + 8) {
    g.overflow = true;
    return g;
  }
  uint64_t M = static_cast<uint64_t>(std::ldexp(frac, 53));
  int64_t emin = 1 - f.bias;
  int64_t te = E > emin ? E : emin;
  int64_t s = 52 - f.man_bits + (te - E);
  if (s >= 64) {
    g.rem = M;
  } else {
    g.floor = M >> s;
    g.rem = M & ((uint64_t{1} << s) - 1);
    g.half = uint64_t{1} << (s - 1);
  }
  // Normal values carry the hidden bit in the quantum count, so adding the
  // count to (biased exponent - 1) << mantissa bits gives the pattern, with
  // carries running into the exponent as they should.
  g.base = (te + f.bias - 1) << f.man_bits;
  return g;
}

uint64_t encode_magnitude(double a, const float_format& f, int tie) {
  if (a == 0) return 0;
  grid_position g = locate(a, f);
  if (g.overflow) return f.overflow;
  bool up = g.half != 0 && (g.rem > g.half || (g.rem == g.half && (tie > 0 || (tie == 0 && (g.floor & 1)))));
  uint64_t pattern = static_cast<uint64_t>(g.base) + g.floor + (up ? 1 : 0);
  return pattern > f.max_finite ? f.overflow : pattern;
}

}  // namespace

double vn_float_decode(uint64_t bits, int64_t kind) {
  if (kind == VN_KIND_F64) return std::bit_cast<double>(bits);
  const float_format* f = format_of(kind);
  if (!f) return std::nan("");
  int width = 1 + f->exp_bits + f->man_bits;
  bits &= (uint64_t{1} << width) - 1;
  bool negative = (bits >> (width - 1)) & 1;
  uint32_t emask = (1u << f->exp_bits) - 1;
  uint32_t e = static_cast<uint32_t>(bits >> f->man_bits) & emask;
  uint64_t m = bits & ((uint64_t{1} << f->man_bits) - 1);
  double v;
  if (f->ieee_specials && e == emask) {
    // Infinity, or a NaN whose payload lands in the double's upper mantissa.
    v = std::bit_cast<double>(uint64_t{0x7FF} << 52 | m << (52 - f->man_bits));
  } else if (!f->ieee_specials && e == emask && m == (uint64_t{1} << f->man_bits) - 1) {
    v = std::nan("");
  } else if (e == 0) {
    v = static_cast<double>(m) * pow2(1 - f->bias - f->man_bits);
  } else {
    v = static_cast<double>(m | uint64_t{1} << f->man_bits) * pow2(static_cast<int>(e) - f->bias - f->man_bits);
  }
  return negative ? -v : v;
}

uint64_t vn_float_encode_tie(double value, int64_t kind, int tie) {
  if (kind == VN_KIND_F64) return std::bit_cast<uint64_t>(value);
  const float_format* f = format_of(kind);
  if (!f) return 0;
  uint64_t sign = (std::bit_cast<uint64_t>(value) >> 63) << (f->exp_bits + f->man_bits);
  uint64_t emask = (uint64_t{1} << f->exp_bits) - 1;
  if (std::isnan(value)) {
    if (!f->nan_payload) return sign | emask << f->man_bits | ((uint64_t{1} << f->man_bits) - 1);
    uint64_t payload = (std::bit_cast<uint64_t>(value) & ((uint64_t{1} << 52) - 1)) >> (52 - f->man_bits);
    return sign | emask << f->man_bits | payload | uint64_t{1} << (f->man_bits - 1);
  }
  if (std::isinf(value)) return sign | f->overflow;
  return sign | encode_magnitude(std::fabs(value), *f, tie);
}

uint64_t vn_float_encode(double value, int64_t kind) { return vn_float_encode_tie(value, kind, 0); }

bool vn_float_split(uint64_t bits, int64_t kind, vn_float_parts* out) {
  const float_format* f = format_of(kind);
  if (!f) return false;
  uint64_t emask = (uint64_t{1} << f->exp_bits) - 1, mmask = (uint64_t{1} << f->man_bits) - 1;
  uint64_t e = (bits >> f->man_bits) & emask, m = bits & mmask;
  if ((e == emask && (f->ieee_specials || m == mmask)) || (e == 0 && m == 0)) return false;
  out->negative = (bits >> (f->exp_bits + f->man_bits)) & 1;
  out->m = e ? m | (mmask + 1) : m;
  out->e = static_cast<int>(e ? e : 1) - f->bias - f->man_bits;
  out->uneven = e > 1 && m == 0;
  return true;
}

bool vn_float_is_midpoint(double value, int64_t kind) {
  const float_format* f = format_of(kind);
  if (!f || !std::isfinite(value) || value == 0) return false;
  grid_position g = locate(std::fabs(value), *f);
  return !g.overflow && g.half != 0 && g.rem == g.half;
}
