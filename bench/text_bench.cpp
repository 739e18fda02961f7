// Number formatting and parsing through the exports, including the new
// text each call returns and its release.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vnrt/core.h"

namespace {

// Doubles with full-length shortest texts, spread over the exponent range.
std::vector<int64_t> random_doubles(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<int64_t> v;
  while (v.size() < n) {
    uint64_t b = rng();
    if (((b >> 52) & 0x7FF) == 0x7FF) continue;
    v.push_back(static_cast<int64_t>(b));
  }
  return v;
}

std::vector<int64_t> random_floats(size_t n) {
  std::mt19937_64 rng(43);
  std::vector<int64_t> v;
  while (v.size() < n) {
    uint32_t b = static_cast<uint32_t>(rng());
    if (((b >> 23) & 0xFF) == 0xFF) continue;
    v.push_back(b);
  }
  return v;
}

// Short decimal values such as programs print (prices, measurements).
std::vector<int64_t> short_doubles(size_t n) {
  std::mt19937_64 rng(44);
  std::vector<int64_t> v;
  for (size_t i = 0; i < n; i++) {
    double d = static_cast<double>(rng() % 1000000) / 100.0;
    int64_t b;
    std::memcpy(&b, &d, 8);
    v.push_back(b);
  }
  return v;
}

void format(benchmark::State& state, const std::vector<int64_t>& values, int64_t kind) {
  size_t i = 0;
  for (auto _ : state) {
    char* t = vn_text_format(values[i++ & (values.size() - 1)], kind);
    benchmark::DoNotOptimize(t);
    vn_native_free(t);
  }
}

std::vector<std::string> texts_of(const std::vector<int64_t>& values, int64_t kind) {
  std::vector<std::string> out;
  for (int64_t v : values) {
    char* t = vn_text_format(v, kind);
    out.push_back(t);
    vn_native_free(t);
  }
  return out;
}

void parse(benchmark::State& state, const std::vector<std::string>& texts, int64_t kind) {
  size_t i = 0;
  uint64_t out = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vn_text_parse(texts[i++ & (texts.size() - 1)].c_str(), kind, &out));
  }
}

}  // namespace

static void BM_FormatF64Random(benchmark::State& s) { static auto v = random_doubles(4096); format(s, v, 14); }
static void BM_FormatF64Short(benchmark::State& s) { static auto v = short_doubles(4096); format(s, v, 14); }
static void BM_FormatF32Random(benchmark::State& s) { static auto v = random_floats(4096); format(s, v, 13); }
static void BM_FormatF16All(benchmark::State& s) {
  static std::vector<int64_t> v = [] {
    std::vector<int64_t> r;
    for (int64_t b = 0; b < 0x7C00 && r.size() < 4096; b += 7) r.push_back(b);
    while (r.size() < 4096) r.push_back(0x3C00);
    return r;
  }();
  format(s, v, 11);
}
static void BM_ParseF64Random(benchmark::State& s) { static auto t = texts_of(random_doubles(4096), 14); parse(s, t, 14); }
static void BM_ParseF64Short(benchmark::State& s) { static auto t = texts_of(short_doubles(4096), 14); parse(s, t, 14); }
static void BM_ParseF32Random(benchmark::State& s) { static auto t = texts_of(random_floats(4096), 13); parse(s, t, 13); }

BENCHMARK(BM_FormatF64Random);
BENCHMARK(BM_FormatF64Short);
BENCHMARK(BM_FormatF32Random);
BENCHMARK(BM_FormatF16All);
BENCHMARK(BM_ParseF64Random);
BENCHMARK(BM_ParseF64Short);
BENCHMARK(BM_ParseF32Random);
