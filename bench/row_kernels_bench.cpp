// Row kernels and the BPE tokenizer, one thread.
//
// The matrix products are set against OpenBLAS's sgemm and dgemm (Debian's
// libopenblas0-pthread, OPENBLAS_NUM_THREADS=1) in the same run; the kernels
// may not fuse multiply and add nor reorder sums, so the goal is a fraction
// of it (f32: 40%).  BPE encode runs on 10 MB of English text found on the
// machine with a 50,000-rule table learned from that text here (goal 20 MB/s).
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tensor/bpe.h"
#include "vnrt/tensor.h"

namespace {

// The seed fixes the sequence, so the same size and seed give the same values on each call; the
// matrix benchmarks here and in OpenBLAS use seeds 1 and 2 and so multiply equal inputs.
template <typename T>
std::vector<T> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<T> d(-1, 1);
  std::vector<T> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Each inner step of an m by n by k product is one multiply and one add, hence the factor 2: at
// 1024 cubed that is 2,147,483,648 operations per iteration. kIsRate divides the total by the
// measured time.
void flops(benchmark::State& state, int64_t m, int64_t n, int64_t k) {
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(m) * double(n) * double(k) * double(state.iterations()),
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// The ms_abi attribute is part of the pointer's type: without it the call would pass its arguments
// in the registers of the System V convention, not where the kernel looks for them.
template <typename T>
using matmul_fn = int64_t(__attribute__((ms_abi)) *)(T*, const T*, const T*, int64_t, int64_t, int64_t);

// Inputs and output are allocated before the timed loop, so only the kernel call is measured.
template <typename T>
void matmul(benchmark::State& state, matmul_fn<T> fn) {
  int64_t s = state.range(0);
  auto a = random_values<T>(s * s, 1), b = random_values<T>(s * s, 2);
  std::vector<T> out(s * s);
  for (auto _ : state) {
    fn(out.data(), a.data(), b.data(), s, s, s);
    benchmark::DoNotOptimize(out.data());
  }
  flops(state, s, s, s);
}

void BM_matmul_f32(benchmark::State& state) { matmul<float>(state, velt_ai_matmul_f32); }
BENCHMARK(BM_matmul_f32)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_matmul_f64(benchmark::State& state) { matmul<double>(state, velt_ai_matmul_f64); }
BENCHMARK(BM_matmul_f64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_matmul_i8_f64(benchmark::State& state) {
  int64_t s = state.range(0);
  auto a = random_values<double>(s * s, 1), scale = random_values<double>(s, 3);
  std::vector<int8_t> b(s * s);
  std::mt19937 rng(4);
  // Keeps the low eight bits of each draw, so the values cover the whole range -128 to 127.
  for (auto& x : b) x = int8_t(rng());
  std::vector<double> out(s * s);
  for (auto _ : state) {
    velt_ai_matmul_i8_f64(out.data(), a.data(), b.data(), scale.data(), s, s, s);
    benchmark::DoNotOptimize(out.data());
  }
  // Counted as a plain product; work done with the scale vector is not in the figure.
  flops(state, s, s, s);
}
BENCHMARK(BM_matmul_i8_f64)->Arg(1024)->Unit(benchmark::kMillisecond);

// OpenBLAS, loaded by name so that the benchmark builds without it.
enum { kRowMajor = 101, kNoTrans = 111 };
using sgemm_fn = void (*)(int, int, int, int, int, int, float, const float*, int, const float*, int, float, float*,
                          int);
using dgemm_fn = void (*)(int, int, int, int, int, int, double, const double*, int, const double*, int, double, double*,
                          int);

// The static makes the load happen once, and a failed load is remembered as null too. The variable
// must be set before dlopen, because OpenBLAS reads it while it is being loaded; the setter, where
// exported, then asks for one thread again.
void* openblas() {
  static void* lib = [] {
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    void* h = dlopen("libopenblas.so.0", RTLD_NOW);
    if (h) {
      if (auto set = reinterpret_cast<void (*)(int)>(dlsym(h, "openblas_set_num_threads"))) set(1);
    }
    return h;
  }();
  return lib;
}

// Fn must match the C signature of the function called name, since nothing checks the cast from
// dlsym. A missing library and a missing symbol both end in the same skip message.
template <typename T, typename Fn>
void openblas_gemm(benchmark::State& state, const char* name) {
  auto gemm = openblas() ? reinterpret_cast<Fn>(dlsym(openblas(), name)) : nullptr;
  if (!gemm) {
    state.SkipWithError("libopenblas.so.0 not found");
    return;
  }
  int s = int(state.range(0));
  // Widening s before multiplying keeps the element count out of int arithmetic.
  auto a = random_values<T>(size_t(s) * s, 1), b = random_values<T>(size_t(s) * s, 2);
  std::vector<T> out(size_t(s) * s);
  for (auto _ : state) {
    // Alpha 1 and beta 0 make this out = a * b, with the old contents of out ignored; each leading
    // dimension is s because the rows are stored without gaps.
    gemm(kRowMajor, kNoTrans, kNoTrans, s, s, s, T(1), a.data(), s, b.data(), s, T(0), out.data(), s);
    benchmark::DoNotOptimize(out.data());
  }
  flops(state, s, s, s);
}

void BM_openblas_sgemm(benchmark::State& state) { openblas_gemm<float, sgemm_fn>(state, "cblas_sgemm"); }
BENCHMARK(BM_openblas_sgemm)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_openblas_dgemm(benchmark::State& state) { openblas_gemm<double, dgemm_fn>(state, "cblas_dgemm"); }
BENCHMARK(BM_openblas_dgemm)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_dot_f32(benchmark::State& state) {
  int64_t n = state.range(0);
  auto a = random_values<float>(n, 1), b = random_values<float>(n, 2);
  float out;
  for (auto _ : state) {
    velt_ai_dot_f32(a.data(), b.data(), n, &out);
    benchmark::DoNotOptimize(out);
  }
  // One multiply and one add per element: 8,192 operations a call at n = 4096.
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(n) * double(state.iterations()),
                                                 benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_dot_f32)->Arg(4096)->Arg(1 << 20);

void BM_vec_axpy_f32(benchmark::State& state) {
  int64_t n = state.range(0);
  auto x = random_values<float>(n, 1), y = random_values<float>(n, 2);
  std::vector<float> out(n);
  for (auto _ : state) {
    velt_ai_vec_axpy_f32(out.data(), y.data(), x.data(), 0.5f, n);
    benchmark::DoNotOptimize(out.data());
  }
  // Twelve bytes per element: two floats read and one written, so 49,152 bytes a pass at n = 4096.
  state.SetBytesProcessed(int64_t(state.iterations()) * n * 12);
}
BENCHMARK(BM_vec_axpy_f32)->Arg(4096);

// ---- BPE -----------------------------------------------------------------------

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A directory that cannot be opened gives an empty list. Sorting removes the dependence on
// readdir's order, which would otherwise change the text and the rules learned from it.
std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// 10 MB of English: Vim's manual when installed, the packages' copyright
// notices and the common licences, repeated if the machine has less.
const std::string& english_text() {
  static const std::string text = [] {
    constexpr size_t kSize = 10 << 20;
    std::vector<std::string> files;
    for (const std::string& v : list("/usr/share/vim"))
      for (const std::string& f : list("/usr/share/vim/" + v + "/doc"))
        if (f.size() > 4 && f.compare(f.size() - 4, 4, ".txt") == 0)
          files.push_back("/usr/share/vim/" + v + "/doc/" + f);
    for (const std::string& p : list("/usr/share/doc")) files.push_back("/usr/share/doc/" + p + "/copyright");
    for (const std::string& f : list("/usr/share/common-licenses")) files.push_back("/usr/share/common-licenses/" + f);
    std::string all;
    for (const std::string& f : files) {
      std::string s = read_file(f);
      // A NUL byte marks a file as not plain text, and the whole file is left out.
      if (s.find('\0') == std::string::npos) all += s;
      if (all.size() >= kSize) break;
    }
    // Without this fallback the doubling-up loop below would append nothing and never end.
    if (all.empty()) all = "The quick brown fox jumps over the lazy dog.\n";
    std::string out;
    while (out.size() < kSize) out += all;
    out.resize(kSize);
    return out;
  }();
  return text;
}

// Cuts the text at line ends into chunks that one encode call takes.
std::vector<std::pair<size_t, size_t>> chunks(const std::string& text) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = 0; at < text.size();) {
    size_t len = std::min<size_t>(kBpeMaxText, text.size() - at);
    // Only a chunk that stops short of the text's end is moved back to a newline, which stays with
    // it: at = 100, len = 50 and a last newline at 139 give len = 40, and the next chunk starts at
    // 140. With no newline in reach the full length is kept, so the loop still advances.
    if (at + len < text.size()) {
      size_t nl = text.rfind('\n', at + len - 1);
      if (nl != std::string::npos && nl >= at) len = nl + 1 - at;
    }
    out.push_back({at, len});
    at += len;
  }
  return out;
}

// Classic BPE training over the pre-tokenised words: repeatedly merge the most
// frequent pair, updating pair counts only in the words that hold it.
std::vector<int32_t> learn_rules(const std::string& text, size_t want) {
  std::unordered_map<std::string, int64_t> freq;
  std::vector<vn_bpe_char> c;
  for (auto [at, len] : chunks(text)) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data() + at);
    c.clear();
    for (size_t i = 0; i < len;) {
      uint32_t cp;
      int l = vn_utf8_next(s + i, len - i, &cp);
      // An undecodable byte counts as U+FFFD and is stepped over alone, so offsets still match the
      // source bytes.
      if (!l) cp = 0xFFFD, l = 1;
      c.push_back(vn_bpe_char{cp, int32_t(i), vn_bpe_char_class(cp)});
      i += size_t(l);
    }
    int64_t n = int64_t(c.size());
    // End marker: when a piece reaches the last character, e equals n, and c[e].offset must still
    // give the end of the chunk.
    c.push_back(vn_bpe_char{0, int32_t(len), 0});
    for (int64_t i = 0; i < n;) {
      int64_t e = vn_bpe_next_piece(c.data(), i, n);
      freq[std::string(text, at + size_t(c[i].offset), size_t(c[e].offset - c[i].offset))]++;
      i = e;
    }
  }
  std::vector<std::vector<int32_t>> words;
  std::vector<int64_t> wf;
  for (auto& [w, f] : freq) {
    words.emplace_back(w.begin(), w.end());
    // Where char is signed, bytes from 0x80 up arrive negative; the mask brings them back to ids
    // 128 to 255.
    for (auto& id : words.back()) id &= 0xFF;
    wf.push_back(f);
  }
  // Packs the left id into the high half and the right id into the low half; the casts through
  // uint32_t stop a sign from spreading across both.
  auto key = [](int32_t l, int32_t r) { return (uint64_t(uint32_t(l)) << 32) | uint32_t(r); };
  std::unordered_map<uint64_t, int64_t> count;
  std::unordered_map<uint64_t, std::vector<int32_t>> where;
  // Counts in the queue are never updated in place. A changed count is pushed as a new entry, and
  // old entries are recognised when popped. Equal counts are ordered by the larger key.
  std::priority_queue<std::pair<int64_t, uint64_t>> queue;
  for (size_t w = 0; w < words.size(); w++)
    for (size_t i = 0; i + 1 < words[w].size(); i++) {
      uint64_t k = key(words[w][i], words[w][i + 1]);
      count[k] += wf[w];
      where[k].push_back(int32_t(w));
    }
  for (auto& [k, n] : count) queue.push({n, k});
  std::vector<int32_t> rules;
  // Holds the id of the last merge that handled each word. Zero matches no merge, since new ids
  // start at 256.
  std::vector<uint32_t> stamp(words.size(), 0);
  int32_t next = 256;
  while (rules.size() / 3 < want && !queue.empty()) {
    auto [n, k] = queue.top();
    queue.pop();
    // Drops entries whose count has since changed, and pairs seen fewer than twice, so fewer than
    // want rules can come out.
    if (count[k] != n || n < 2) continue;
    int32_t l = int32_t(k >> 32), r = int32_t(uint32_t(k));
    rules.insert(rules.end(), {l, r, next});
    std::vector<int32_t> holders = std::move(where[k]);
    where.erase(k);
    // The list may name a word twice, or one that lost the pair in an earlier merge. The stamp
    // skips the repeat; in the other case the word stays as it is and its counts are subtracted
    // and added back. For "abab" seen 3 times, (a,b) starts at 6 and (b,a) at 3; merging (a,b) as
    // 256 leaves 256 256, with both old counts at 0 and (256,256) at 3.
    for (int32_t w : holders) {
      if (stamp[w] == uint32_t(next)) continue;
      stamp[w] = uint32_t(next);
      auto& word = words[w];
      for (size_t i = 0; i + 1 < word.size(); i++) count[key(word[i], word[i + 1])] -= wf[w];
      std::vector<int32_t> merged;
      for (size_t i = 0; i < word.size(); i++) {
        if (i + 1 < word.size() && word[i] == l && word[i + 1] == r) {
          merged.push_back(next);
          // Skips the right half just merged, so overlapping matches go left to right: "aaa" with
          // the pair (a,a) becomes the new id followed by a.
          i++;
        } else {
          merged.push_back(word[i]);
        }
      }
      for (size_t i = 0; i + 1 < word.size(); i++) {
        uint64_t q = key(word[i], word[i + 1]);
        // Pushes the lowered counts of the old pairs. A pair that vanishes from this word gets no
        // push from the loop over the merged word, and without this one its remaining count
        // elsewhere would have no valid entry.
        if (q != k) queue.push({count[q], q});
      }
      word = std::move(merged);
      for (size_t i = 0; i + 1 < word.size(); i++) {
        uint64_t q = key(word[i], word[i + 1]);
        count[q] += wf[w];
        // Only pairs containing the new id are new to this word; the others already list it.
        if (word[i] == next || word[i + 1] == next) where[q].push_back(w);
      }
      for (size_t i = 0; i + 1 < word.size(); i++) {
        uint64_t q = key(word[i], word[i + 1]);
        queue.push({count[q], q});
      }
    }
    count[k] = 0;
    next++;
  }
  return rules;
}

void BM_bpe_encode_qwen2(benchmark::State& state) {
  const std::string& text = english_text();
  // Static, because the library may call this function several times while choosing an iteration
  // count, and learning the rules is slow.
  static const std::vector<int32_t> rules = learn_rules(text, 50000);
  // Rules are triples of left, right and merged id. Ids 0 to 255 are the bytes and each rule adds
  // one, which gives the last argument.
  vn_bpe_table* t = vn_bpe_new(rules.data(), int64_t(rules.size() / 3), 256 + int64_t(rules.size() / 3));
  if (!t) {
    state.SkipWithError("no table");
    return;
  }
  std::vector<int32_t> ids(256);
  // learn_rules uses byte values as its base ids, so the byte-to-id map must be the identity.
  for (int b = 0; b < 256; b++) ids[b] = b;
  auto parts = chunks(text);
  std::vector<int32_t> out(kBpeMaxText);
  int64_t tokens = 0;
  for (auto _ : state) {
    // Reset on each pass, so that bytes/token divides one text's size by one pass's tokens.
    tokens = 0;
    for (auto [at, len] : parts)
      tokens += vn_bpe_encode_qwen2(t, ids.data(), text.data() + at, int64_t(len), out.data(), int64_t(out.size()));
  }
  vn_bpe_free(t);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["rules"] = double(rules.size() / 3);
  state.counters["bytes/token"] = double(text.size()) / double(tokens);
}
BENCHMARK(BM_bpe_encode_qwen2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
