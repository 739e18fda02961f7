// Number formatting and parsing through the exports, including the new
// text each call returns and its release.  Each figure runs beside its
// anchors on the same values: the C library's strtod and std::from_chars for
// parsing, std::to_chars for formatting.  By default every case runs nine
// times, all cases interleaved in random order, and the medians are printed
// with each export's time as a multiple of its standard-library anchor's
// (flags given on the command line take precedence).
#include <benchmark/benchmark.h>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vnrt/core.h"

namespace {

constexpr size_t kSetSize = 4096;  // a power of two: the loops wrap with a mask

// Doubles with full-length shortest texts, spread over the exponent range.
std::vector<int64_t> random_doubles() {
  std::mt19937_64 rng(42);
  std::vector<int64_t> v;
  while (v.size() < kSetSize) {
    uint64_t b = rng();
    if (((b >> 52) & 0x7FF) == 0x7FF) continue;
    v.push_back(static_cast<int64_t>(b));
  }
  return v;
}

std::vector<int64_t> random_floats() {
  std::mt19937_64 rng(43);
  std::vector<int64_t> v;
  while (v.size() < kSetSize) {
    uint32_t b = static_cast<uint32_t>(rng());
    if (((b >> 23) & 0xFF) == 0xFF) continue;
    v.push_back(b);
  }
  return v;
}

// Short decimal values such as programs print (prices, measurements).
std::vector<int64_t> short_doubles() {
  std::mt19937_64 rng(44);
  std::vector<int64_t> v;
  for (size_t i = 0; i < kSetSize; i++)
    v.push_back(std::bit_cast<int64_t>(static_cast<double>(rng() % 1000000) / 100.0));
  return v;
}

// Every seventh positive finite pattern of a 16-bit kind below `limit`.
template <int64_t limit>
std::vector<int64_t> sixteen_bit_values() {
  std::vector<int64_t> r;
  for (int64_t b = 0; b < limit && r.size() < kSetSize; b += 7) r.push_back(b);
  while (r.size() < kSetSize) r.push_back(0x3C00);
  return r;
}

// The same 16-bit values as singles (they widen exactly), for the anchor.
std::vector<float> halves_as_floats() {
  std::vector<float> r;
  for (int64_t b : sixteen_bit_values<0x7C00>()) {
    uint32_t e = (b >> 10) & 0x1F, m = b & 0x3FF;
    r.push_back(e ? std::ldexp(static_cast<float>(m | 0x400), static_cast<int>(e) - 25)
                  : std::ldexp(static_cast<float>(m), -24));
  }
  return r;
}

std::vector<float> bfloats_as_floats() {
  std::vector<float> r;
  for (int64_t b : sixteen_bit_values<0x7F80>()) r.push_back(std::bit_cast<float>(static_cast<uint32_t>(b) << 16));
  return r;
}

// The same doubles as values, for the anchor.
template <std::vector<int64_t> (*values)()>
std::vector<double> as_doubles() {
  std::vector<double> r;
  for (int64_t b : values()) r.push_back(std::bit_cast<double>(b));
  return r;
}

// Texts as the runtime formats them.
template <std::vector<int64_t> (*values)(), int64_t kind>
std::vector<std::string> texts_of() {
  std::vector<std::string> out;
  for (int64_t v : values()) {
    char* t = vn_text_format(v, kind);
    out.push_back(t);
    vn_native_free(t);
  }
  return out;
}

// Each set is made once, before the first timed loop that reads it.
template <auto make>
const auto& once() {
  static const auto set = make();
  return set;
}

template <auto make, int64_t kind>
void BM_Format(benchmark::State& state) {
  const auto& values = once<make>();
  size_t i = 0;
  for (auto _ : state) {
    char* t = vn_text_format(values[i++ & (kSetSize - 1)], kind);
    benchmark::DoNotOptimize(t);
    vn_native_free(t);
  }
}

// The shortest text of a single, into a new text as the export returns it.
template <auto make>
void BM_ToCharsAnchor(benchmark::State& state) {
  const auto& values = once<make>();
  size_t i = 0;
  for (auto _ : state) {
    char text[32];
    char* end = std::to_chars(text, text + sizeof text, values[i++ & (kSetSize - 1)]).ptr;
    size_t n = static_cast<size_t>(end - text);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    benchmark::DoNotOptimize(copy);
    std::free(copy);
  }
}

template <auto make, int64_t kind>
void BM_Parse(benchmark::State& state) {
  const auto& texts = once<make>();
  size_t i = 0;
  uint64_t out = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vn_text_parse(texts[i++ & (kSetSize - 1)].c_str(), kind, &out));
}

template <auto make, typename T>
void BM_FromCharsAnchor(benchmark::State& state) {
  const auto& texts = once<make>();
  size_t i = 0;
  T out = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ & (kSetSize - 1)];
    benchmark::DoNotOptimize(std::from_chars(t.data(), t.data() + t.size(), out));
    benchmark::DoNotOptimize(out);
  }
}

template <auto make, typename T>
void BM_StrtodAnchor(benchmark::State& state) {
  const auto& texts = once<make>();
  size_t i = 0;
  for (auto _ : state) {
    const char* t = texts[i++ & (kSetSize - 1)].c_str();
    if constexpr (sizeof(T) == 4)
      benchmark::DoNotOptimize(std::strtof(t, nullptr));
    else
      benchmark::DoNotOptimize(std::strtod(t, nullptr));
  }
}

constexpr auto f64_random_texts = texts_of<random_doubles, 14>;
constexpr auto f64_short_texts = texts_of<short_doubles, 14>;
constexpr auto f32_random_texts = texts_of<random_floats, 13>;

}  // namespace

BENCHMARK(BM_Format<random_doubles, 14>)->Name("Format/F64Random");
BENCHMARK(BM_ToCharsAnchor<as_doubles<random_doubles>>)->Name("ToCharsAnchor/F64Random");
BENCHMARK(BM_Format<short_doubles, 14>)->Name("Format/F64Short");
BENCHMARK(BM_ToCharsAnchor<as_doubles<short_doubles>>)->Name("ToCharsAnchor/F64Short");
BENCHMARK(BM_Format<random_floats, 13>)->Name("Format/F32Random");
BENCHMARK(BM_Format<sixteen_bit_values<0x7C00>, 11>)->Name("Format/F16All");
BENCHMARK(BM_ToCharsAnchor<halves_as_floats>)->Name("ToCharsAnchor/F16All");
BENCHMARK(BM_Format<sixteen_bit_values<0x7F80>, 12>)->Name("Format/BF16All");
BENCHMARK(BM_ToCharsAnchor<bfloats_as_floats>)->Name("ToCharsAnchor/BF16All");
BENCHMARK(BM_Parse<f64_random_texts, 14>)->Name("Parse/F64Random");
BENCHMARK(BM_StrtodAnchor<f64_random_texts, double>)->Name("StrtodAnchor/F64Random");
BENCHMARK(BM_FromCharsAnchor<f64_random_texts, double>)->Name("FromCharsAnchor/F64Random");
BENCHMARK(BM_Parse<f64_short_texts, 14>)->Name("Parse/F64Short");
BENCHMARK(BM_StrtodAnchor<f64_short_texts, double>)->Name("StrtodAnchor/F64Short");
BENCHMARK(BM_FromCharsAnchor<f64_short_texts, double>)->Name("FromCharsAnchor/F64Short");
BENCHMARK(BM_Parse<f32_random_texts, 13>)->Name("Parse/F32Random");
BENCHMARK(BM_StrtodAnchor<f32_random_texts, float>)->Name("StrtofAnchor/F32Random");
BENCHMARK(BM_FromCharsAnchor<f32_random_texts, float>)->Name("FromCharsAnchor/F32Random");

namespace {

// The console report, plus each case's median CPU time kept by name.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians_[r.run_name.function_name] = r.GetAdjustedCPUTime();
  }

  // Each export's median beside its anchor's, for the pairs that both ran.
  void print_ratios() const {
    static const char* const kPairs[][2] = {
        {"Format/F64Random", "ToCharsAnchor/F64Random"}, {"Format/F64Short", "ToCharsAnchor/F64Short"},
        {"Format/F16All", "ToCharsAnchor/F16All"},       {"Format/BF16All", "ToCharsAnchor/BF16All"},
        {"Parse/F64Random", "FromCharsAnchor/F64Random"}, {"Parse/F64Short", "FromCharsAnchor/F64Short"},
        {"Parse/F32Random", "FromCharsAnchor/F32Random"},
    };
    bool header = false;
    for (const auto& pair : kPairs) {
      auto ours = medians_.find(pair[0]), anchor = medians_.find(pair[1]);
      if (ours == medians_.end() || anchor == medians_.end() || anchor->second <= 0) continue;
      if (!header) {
        std::printf("\n%-18s %10s  %-26s %10s  %s\n", "export (median)", "CPU ns", "anchor", "CPU ns", "ratio");
        header = true;
      }
      std::printf("%-18s %10.1f  %-26s %10.1f  %.2fx\n", pair[0], ours->second, pair[1], anchor->second,
                  ours->second / anchor->second);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  static char repetitions[] = "--benchmark_repetitions=9";
  static char interleaved[] = "--benchmark_enable_random_interleaving=true";
  static char medians_only[] = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args(argv, argv + argc);
  args.insert(args.begin() + 1, {repetitions, interleaved, medians_only});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
