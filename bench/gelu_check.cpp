// Checks of the f32 GELU that are too long for a test: the evaluator's
// vector and portable paths against each other and against the f64 rule
// rounded once (vn_gelu_f64), and the results against MPFR's exact GELU.
//
//   gelu_check all [threads]        every one of the 2^32 f32 inputs: bits
//                                   equal on every path, and equal to the rule
//   gelu_check sample N [threads]   N random inputs in [-15, 7] and every
//                                   binade's edges: ulp error against MPFR,
//                                   results that are not the nearest f32
//   gelu_check f64 N [threads]      the f64 form on N random doubles: ulp
//                                   error against MPFR
//   gelu_check margin [threads]     every f32 input the polynomial pieces
//                                   serve: how near their value comes to the
//                                   rule's f64, against the sure test's margin
#include <mpfr.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "tensor/tensor.h"

namespace {

constexpr vn_level kLevels[] = {VN_LEVEL_PORTABLE, VN_LEVEL_AVX2, VN_LEVEL_AVX512};

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

float float_of(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

void eval_f32(float* out, const float* in, int64_t n) {
  vn_tensor_op d{};
  d.op = VN_OP_GELU;
  d.in0_dtype = d.out_dtype = VN_F32;
  d.count = n;
  if (vn_tensor_eval(out, in, nullptr, nullptr, &d) != 0) std::abort();
}

template <typename F>
void in_threads(int threads, F body) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) pool.emplace_back(body, t);
  for (auto& th : pool) th.join();
}

// Every f32, a chunk per thread at a time.  The level is process-wide, so
// all threads run their chunks at one level, then at the next.
int check_all(int threads) {
  constexpr int64_t kChunk = int64_t{1} << 22;
  constexpr int64_t kChunks = (int64_t{1} << 32) / kChunk;
  std::atomic<int64_t> across{0}, from_rule{0}, shown{0};
  for (int64_t first = 0; first < kChunks; first += threads) {
    std::vector<std::vector<float>> in(threads), out[3];
    for (auto& o : out) o.resize(threads);
    for (int t = 0; t < threads; t++) {
      in[t].resize(kChunk);
      const int64_t c = first + t;
      if (c >= kChunks) continue;
      for (int64_t i = 0; i < kChunk; i++) in[t][i] = float_of(static_cast<uint32_t>(c * kChunk + i));
    }
    for (int l = 0; l < 3; l++) {
      if (vn_cpu_force_level(kLevels[l]) != kLevels[l]) std::fprintf(stderr, "level %d not available\n", l);
      in_threads(threads, [&](int t) {
        if (first + t >= kChunks) return;
        out[l][t].resize(kChunk);
        eval_f32(out[l][t].data(), in[t].data(), kChunk);
      });
    }
    in_threads(threads, [&](int t) {
      if (first + t >= kChunks) return;
      for (int64_t i = 0; i < kChunk; i++) {
        const float x = in[t][i];
        const uint32_t want = bits_of(static_cast<float>(vn_gelu_f64(x)));
        const uint32_t p = bits_of(out[0][t][i]), a2 = bits_of(out[1][t][i]), a5 = bits_of(out[2][t][i]);
        if (p != a2 || p != a5) {
          across++;
          if (shown++ < 20) std::printf("paths differ at %a: %08x %08x %08x\n", x, p, a2, a5);
        }
        if (p != want) {
          from_rule++;
          if (shown++ < 20) std::printf("rule differs at %a: %08x want %08x\n", x, p, want);
        }
      }
    });
  }
  vn_cpu_force_level(VN_LEVEL_AVX512);
  std::printf("all 2^32 f32 inputs: %lld differ between paths, %lld differ from the f64 rule rounded once\n",
              static_cast<long long>(across.load()), static_cast<long long>(from_rule.load()));
  return across || from_rule ? 1 : 0;
}

// GELU(x) = x/2 * erfc(-x/sqrt 2) with 160 bits.
void exact_gelu(mpfr_t r, mpfr_t x, mpfr_t t) {
  mpfr_sqrt_ui(t, 2, MPFR_RNDN);
  mpfr_div(t, x, t, MPFR_RNDN);
  mpfr_neg(t, t, MPFR_RNDN);
  mpfr_erfc(t, t, MPFR_RNDN);
  mpfr_mul(r, x, t, MPFR_RNDN);
  mpfr_div_2ui(r, r, 1, MPFR_RNDN);
}

// |got - exact| in units of the last place of the format at the exact value
// (the subnormal step below the smallest normal).
double ulp_error(mpfr_t exact, double got, int mant_bits, int min_exp, mpfr_t t) {
  if (mpfr_zero_p(exact)) return got == 0 ? 0 : INFINITY;
  long e = mpfr_get_exp(exact);  // exact = m * 2^e, 0.5 <= |m| < 1
  if (e - 1 < min_exp) e = min_exp + 1;
  mpfr_set_d(t, got, MPFR_RNDN);
  mpfr_sub(t, t, exact, MPFR_RNDN);
  mpfr_abs(t, t, MPFR_RNDN);
  mpfr_mul_2si(t, t, -(e - mant_bits), MPFR_RNDN);
  return mpfr_get_d(t, MPFR_RNDN);
}

struct tally {
  double worst = 0;
  float worst_x = 0;
  int64_t not_nearest = 0, over_one = 0, count = 0;
};

// The threads' tallies as one, added to `into`.
void merge(tally& into, const std::vector<tally>& parts) {
  for (const auto& p : parts) {
    into.count += p.count, into.not_nearest += p.not_nearest, into.over_one += p.over_one;
    if (p.worst > into.worst) into.worst = p.worst, into.worst_x = p.worst_x;
  }
}

void check_f32_values(const std::vector<float>& xs, tally& out) {
  std::vector<float> y(xs.size());
  eval_f32(y.data(), xs.data(), static_cast<int64_t>(xs.size()));
  mpfr_t x, r, t;
  mpfr_inits2(160, x, r, t, static_cast<mpfr_ptr>(nullptr));
  for (size_t i = 0; i < xs.size(); i++) {
    if (!std::isfinite(xs[i])) continue;
    mpfr_set_flt(x, xs[i], MPFR_RNDN);
    exact_gelu(r, x, t);
    const double err = ulp_error(r, y[i], 24, -126, t);
    // The nearest f32, subnormals included.
    const float nearest = mpfr_get_flt(r, MPFR_RNDN);
    out.count++;
    if (bits_of(nearest) != bits_of(y[i])) out.not_nearest++;
    if (err >= 1) out.over_one++;
    if (err > out.worst) out.worst = err, out.worst_x = xs[i];
  }
  mpfr_clears(x, r, t, static_cast<mpfr_ptr>(nullptr));
}

int check_sample(int64_t n, int threads) {
  std::vector<tally> parts(threads);
  in_threads(threads, [&](int th) {
    std::mt19937_64 rng(1234 + th);
    std::uniform_real_distribution<float> u(-15.0f, 7.0f);
    std::vector<float> xs;
    const int64_t mine = n / threads;
    for (int64_t done = 0; done < mine;) {
      xs.clear();
      for (int64_t i = 0; i < 65536 && done < mine; i++, done++) xs.push_back(u(rng));
      check_f32_values(xs, parts[th]);
    }
  });
  // Every binade's edges: each power of two and its neighbours, both signs.
  std::vector<float> edges;
  for (uint32_t e = 0; e < 255; e++)
    for (uint32_t sign : {0u, 0x80000000u})
      for (int32_t d : {-2, -1, 0, 1, 2}) {
        const int64_t b = (int64_t{e} << 23) + d;
        if (b < 0 || b >= (int64_t{255} << 23)) continue;
        edges.push_back(float_of(sign | static_cast<uint32_t>(b)));
      }
  tally all;
  check_f32_values(edges, all);
  std::printf("binade edges: %lld values, worst %.3f ulp, %lld not the nearest f32\n",
              static_cast<long long>(all.count), all.worst, static_cast<long long>(all.not_nearest));
  merge(all, parts);
  std::printf("f32: %lld values, worst %.4f ulp (at %a), %lld at 1 ulp or more, %lld not the nearest f32\n",
              static_cast<long long>(all.count), all.worst, all.worst_x, static_cast<long long>(all.over_one),
              static_cast<long long>(all.not_nearest));
  return all.over_one ? 1 : 0;
}

int check_f64(int64_t n, int threads) {
  std::vector<tally> parts(threads);
  in_threads(threads, [&](int th) {
    std::mt19937_64 rng(99 + th);
    std::uniform_real_distribution<double> u(-38.0, 9.0);
    std::vector<double> xs(4096), y(4096);
    vn_tensor_op d{};
    d.op = VN_OP_GELU;
    d.in0_dtype = d.out_dtype = VN_F64;
    d.count = 4096;
    mpfr_t x, r, t;
    mpfr_inits2(200, x, r, t, static_cast<mpfr_ptr>(nullptr));
    for (int64_t done = 0; done < n / threads; done += 4096) {
      for (auto& v : xs) v = u(rng);
      if (vn_tensor_eval(y.data(), xs.data(), nullptr, nullptr, &d) != 0) std::abort();
      for (int i = 0; i < 4096; i++) {
        mpfr_set_d(x, xs[i], MPFR_RNDN);
        exact_gelu(r, x, t);
        const double err = ulp_error(r, y[i], 53, -1022, t);
        parts[th].count++;
        if (mpfr_get_d(r, MPFR_RNDN) != y[i]) parts[th].not_nearest++;
        if (err >= 1) parts[th].over_one++;
        if (err > parts[th].worst) parts[th].worst = err, parts[th].worst_x = static_cast<float>(xs[i]);
      }
    }
    mpfr_clears(x, r, t, static_cast<mpfr_ptr>(nullptr));
  });
  tally all;
  merge(all, parts);
  std::printf("f64: %lld values in [-38, 9], worst %.3f ulp (near %a), %lld at 1 ulp or more, %lld not the nearest\n",
              static_cast<long long>(all.count), all.worst, all.worst_x, static_cast<long long>(all.over_one),
              static_cast<long long>(all.not_nearest));
  return 0;
}

}  // namespace

// The vector lanes' own steps on one lane, fused (the AVX-512 path) or not
// (the others), with a sure test that keeps the value y it is handed.
namespace lanes {

thread_local double* g_values;      // y of out[i] lands in g_values[i]
thread_local float* g_values_base;  // out

template <bool Fused>
struct Steps {
  using V = double;
  using I = int;
  static constexpr int kLanes = 1;
  static constexpr int kVectors = 4;
  static constexpr bool kStepsInBits = true;
  static V widen(const float* p) { return *p; }
  static void store(double* p, V a) { *p = a; }
  static V set1(double x) { return x; }
  static V add(V a, V b) { return a + b; }
  static V sub(V a, V b) { return a - b; }
  static V mul(V a, V b) { return a * b; }
  static V fma(V a, V b, V c) { return Fused ? std::fma(a, b, c) : a * b + c; }
  static V fms(V a, V b, V c) { return Fused ? std::fma(a, b, -c) : a * b - c; }
  static V fnma(V a, V b, V c) { return Fused ? std::fma(-a, b, c) : c - a * b; }
  // Fused: a * b + c rounded down, c = 2^52, from the nearest sum, one less
  // where that lies above the exact one (the fma's sign says).
  static V floor_add(V a, V b, V c) {
    if (!Fused) return std::floor(a * b) + c;
    const double nearest = std::fma(a, b, c);
    return std::fma(a, b, c - nearest) < 0 ? nearest - 1 : nearest;
  }
  static V abs(V a) { return std::fabs(a); }
  static V min(V a, V b) { return a < b ? a : b; }
  static I piece(V, V mid) { return static_cast<int>(mid); }
  static V pick(const double* row, I k) { return row[k]; }
  static V tail(V a) { return std::bit_cast<double>(std::bit_cast<uint64_t>(a) << 32); }
  static V relu(V x) { return x < 0 ? 0 : x; }
  static unsigned at_least(V x, double t) { return x >= t ? 1 : 0; }
  static unsigned not_tiny(V, double, unsigned within) { return within; }
  static unsigned narrow_if_clear(float* out, V y, uint64_t, unsigned within) {
    g_values[out - g_values_base] = y;
    *out = static_cast<float>(y);
    return within;
  }
};

namespace fused {
using S = Steps<true>;
#include "tensor/gelu_lanes.inc"
}  // namespace fused
namespace unfused {
using S = Steps<false>;
#include "tensor/gelu_lanes.inc"
}  // namespace unfused

struct worst {
  double rel = 0;
  float x = 0;
};

// Every f32 from kTinyInput up to the pieces' top (6.25) and down to their
// lowest input (-6), a chunk per thread at a time: the largest
// |y - rule| / |rule| of either form.  A lane is sure only where y lies
// kMargin of y or more from an f32 rounding step, so a largest distance
// below kMargin means every sure lane rounds as the rule's f64 does.
int check_margin(int threads) {
  constexpr uint32_t kFirst = 0x02000000;  // 2^-123, past kTinyInput = 2^-124
  const uint32_t top = bits_of(6.25f), lowest = bits_of(6.0f);
  constexpr uint32_t kChunk = 1u << 20;
  std::atomic<uint32_t> next{kFirst};
  std::vector<worst> found(2 * static_cast<size_t>(threads));
  in_threads(threads, [&](int t) {
    std::vector<float> in(2 * kChunk), out(2 * kChunk);
    std::vector<double> values(2 * kChunk);
    g_values = values.data();
    g_values_base = out.data();
    for (uint32_t first; (first = next.fetch_add(kChunk)) <= top;) {
      int64_t n = 0;
      for (uint32_t b = first; b < first + kChunk && b <= top; b++) {
        in[n++] = float_of(b);
        if (b <= lowest) in[n++] = float_of(b | 0x80000000u);
      }
      for (int form = 0; form < 2; form++) {
        if (form == 0)
          fused::gelu_f32_lanes(out.data(), in.data(), 0, n);
        else
          unfused::gelu_f32_lanes(out.data(), in.data(), 0, n);
        worst& w = found[2 * static_cast<size_t>(t) + form];
        for (int64_t i = 0; i < n; i++) {
          const double rule = vn_gelu_f64(in[i]);
          const double rel = std::fabs(values[i] - rule) / std::fabs(rule);
          if (rel > w.rel) w.rel = rel, w.x = in[i];
        }
      }
    }
  });
  int status = 0;
  for (int form = 0; form < 2; form++) {
    worst all;
    for (int t = 0; t < threads; t++)
      if (found[2 * static_cast<size_t>(t) + form].rel > all.rel) all = found[2 * static_cast<size_t>(t) + form];
    std::printf("%s steps: largest |y - rule| / |rule| %.4g = 2^%.2f (at %a), %.2f of the margin 2^%.0f\n",
                form == 0 ? "fused" : "unfused", all.rel, std::log2(all.rel), all.x, all.rel / fused::kMargin,
                std::log2(fused::kMargin));
    if (!(all.rel < fused::kMargin)) status = 1;
  }
  return status;
}

}  // namespace lanes

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "all") return check_all(argc > 2 ? std::atoi(argv[2]) : 4);
  if (mode == "sample" && argc > 2) return check_sample(std::atoll(argv[2]), argc > 3 ? std::atoi(argv[3]) : 4);
  if (mode == "f64" && argc > 2) return check_f64(std::atoll(argv[2]), argc > 3 ? std::atoi(argv[3]) : 4);
  if (mode == "margin") return lanes::check_margin(argc > 2 ? std::atoi(argv[2]) : 4);
  std::fprintf(stderr, "usage: gelu_check all [threads] | sample N [threads] | f64 N [threads] | margin [threads]\n");
  return 2;
}
