// Number formatting and parsing through the exports, including the new
// text each call returns and its release.  Each figure runs beside its
// anchors on the same texts: the C library's strtod and std::from_chars for
// parsing, std::to_chars for formatting.
#include <benchmark/benchmark.h>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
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

// Every seventh positive finite pattern of a 16-bit kind.
std::vector<int64_t> sixteen_bit_values(int64_t limit) {
  std::vector<int64_t> r;
  for (int64_t b = 0; b < limit && r.size() < 4096; b += 7) r.push_back(b);
  while (r.size() < 4096) r.push_back(0x3C00);
  return r;
}

void format(benchmark::State& state, const std::vector<int64_t>& values, int64_t kind) {
  size_t i = 0;
  for (auto _ : state) {
    char* t = vn_text_format(values[i++ & (values.size() - 1)], kind);
    benchmark::DoNotOptimize(t);
    vn_native_free(t);
  }
}

// The anchor for formatting: the shortest text of the same value as a single
// (16-bit kinds widen to it exactly), into a new text as the export returns.
void to_chars_anchor(benchmark::State& state, const std::vector<float>& values) {
  size_t i = 0;
  for (auto _ : state) {
    char text[32];
    char* end = std::to_chars(text, text + sizeof text, values[i++ & (values.size() - 1)]).ptr;
    size_t n = static_cast<size_t>(end - text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    benchmark::DoNotOptimize(copy);
    std::free(copy);
  }
}

std::vector<float> halves_as_floats(const std::vector<int64_t>& bits) {
  std::vector<float> r;
  for (int64_t b : bits) {
    // f16 to f32: the exponent rebiased, subnormals normalised.
    uint32_t e = (b >> 10) & 0x1F, m = b & 0x3FF;
    float f = e ? std::ldexp(static_cast<float>(m | 0x400), static_cast<int>(e) - 25)
                : std::ldexp(static_cast<float>(m), -24);
    r.push_back(f);
  }
  return r;
}

std::vector<float> bfloats_as_floats(const std::vector<int64_t>& bits) {
  std::vector<float> r;
  for (int64_t b : bits) r.push_back(std::bit_cast<float>(static_cast<uint32_t>(b) << 16));
  return r;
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

template <typename T>
void from_chars_anchor(benchmark::State& state, const std::vector<std::string>& texts) {
  size_t i = 0;
  T out = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & (texts.size() - 1)];
    benchmark::DoNotOptimize(std::from_chars(t.data(), t.data() + t.size(), out));
    benchmark::DoNotOptimize(out);
  }
}

void strtod_anchor(benchmark::State& state, const std::vector<std::string>& texts) {
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(std::strtod(texts[i++ & (texts.size() - 1)].c_str(), nullptr));
}

void strtof_anchor(benchmark::State& state, const std::vector<std::string>& texts) {
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(std::strtof(texts[i++ & (texts.size() - 1)].c_str(), nullptr));
}

const std::vector<std::string>& random_f64_texts() {
  static auto t = texts_of(random_doubles(4096), 14);
  return t;
}
const std::vector<std::string>& short_f64_texts() {
  static auto t = texts_of(short_doubles(4096), 14);
  return t;
}
const std::vector<std::string>& random_f32_texts() {
  static auto t = texts_of(random_floats(4096), 13);
  return t;
}

}  // namespace

static void BM_FormatF64Random(benchmark::State& s) {
  static auto v = random_doubles(4096);
  format(s, v, 14);
}
static void BM_FormatF64Short(benchmark::State& s) {
  static auto v = short_doubles(4096);
  format(s, v, 14);
}
static void BM_FormatF32Random(benchmark::State& s) {
  static auto v = random_floats(4096);
  format(s, v, 13);
}
static void BM_FormatF16All(benchmark::State& s) {
  static auto v = sixteen_bit_values(0x7C00);
  format(s, v, 11);
}
static void BM_FormatF16All_ToCharsAnchor(benchmark::State& s) {
  static auto v = halves_as_floats(sixteen_bit_values(0x7C00));
  to_chars_anchor(s, v);
}
static void BM_FormatBF16All(benchmark::State& s) {
  static auto v = sixteen_bit_values(0x7F80);
  format(s, v, 12);
}
static void BM_FormatBF16All_ToCharsAnchor(benchmark::State& s) {
  static auto v = bfloats_as_floats(sixteen_bit_values(0x7F80));
  to_chars_anchor(s, v);
}
static void BM_ParseF64Random(benchmark::State& s) { parse(s, random_f64_texts(), 14); }
static void BM_ParseF64Random_StrtodAnchor(benchmark::State& s) { strtod_anchor(s, random_f64_texts()); }
static void BM_ParseF64Random_FromCharsAnchor(benchmark::State& s) { from_chars_anchor<double>(s, random_f64_texts()); }
static void BM_ParseF64Short(benchmark::State& s) { parse(s, short_f64_texts(), 14); }
static void BM_ParseF64Short_StrtodAnchor(benchmark::State& s) { strtod_anchor(s, short_f64_texts()); }
static void BM_ParseF64Short_FromCharsAnchor(benchmark::State& s) { from_chars_anchor<double>(s, short_f64_texts()); }
static void BM_ParseF32Random(benchmark::State& s) { parse(s, random_f32_texts(), 13); }
static void BM_ParseF32Random_StrtofAnchor(benchmark::State& s) { strtof_anchor(s, random_f32_texts()); }
static void BM_ParseF32Random_FromCharsAnchor(benchmark::State& s) { from_chars_anchor<float>(s, random_f32_texts()); }

BENCHMARK(BM_FormatF64Random);
BENCHMARK(BM_FormatF64Short);
BENCHMARK(BM_FormatF32Random);
BENCHMARK(BM_FormatF16All);
BENCHMARK(BM_FormatF16All_ToCharsAnchor);
BENCHMARK(BM_FormatBF16All);
BENCHMARK(BM_FormatBF16All_ToCharsAnchor);
BENCHMARK(BM_ParseF64Random);
BENCHMARK(BM_ParseF64Random_StrtodAnchor);
BENCHMARK(BM_ParseF64Random_FromCharsAnchor);
BENCHMARK(BM_ParseF64Short);
BENCHMARK(BM_ParseF64Short_StrtodAnchor);
BENCHMARK(BM_ParseF64Short_FromCharsAnchor);
BENCHMARK(BM_ParseF32Random);
BENCHMARK(BM_ParseF32Random_StrtofAnchor);
BENCHMARK(BM_ParseF32Random_FromCharsAnchor);
