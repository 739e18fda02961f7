// Directory listing over a tree of 100,000 files that the benchmark makes in
// a temporary directory of its own (10 x 10 directories of 1,000 files), and
// a flat directory of 100,000 entries for the plain listing and glob.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cstring>
#include <filesystem>
#include <string>

#include "vnrt.h"

namespace {

class Trees {
 public:
  static Trees& get() {
    static Trees trees;
    return trees;
  }
  const std::string& nested() const { return nested_; }
  const std::string& flat() const { return flat_; }

 private:
  Trees() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vnrt-bench-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    nested_ = root_ + "/nested";
    flat_ = root_ + "/flat";
    std::filesystem::create_directories(flat_);
    for (int a = 0; a < 10; a++)
      for (int b = 0; b < 10; b++) {
        std::string dir = nested_ + "/dir" + std::to_string(a) + "/sub" + std::to_string(b);
        std::filesystem::create_directories(dir);
        for (int f = 0; f < 1000; f++) touch(dir + "/file" + std::to_string(f) + ".dat");
      }
    for (int f = 0; f < 100000; f++) touch(flat_ + "/entry" + std::to_string(f * 7919 % 100000) + ".txt");
  }
  ~Trees() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static void touch(const std::string& path) { close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); }

  std::string root_, nested_, flat_;
};

size_t count_lines(const char* text) {
  if (!*text) return 0;
  size_t n = 1;
  for (const char* p = text; (p = std::strchr(p, '\n')); p++) n++;
  return n;
}

// Runs one listing call per iteration and reports how many lines it gave.
template <typename Call>
void run_listing(benchmark::State& state, Call call) {
  size_t lines = 0;
  for (auto _ : state) {
    char* out = call();
    lines = count_lines(out);
    vn_native_free(out);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines));
}

void BM_ListDirRecursive(benchmark::State& state) {
  const std::string& dir = Trees::get().nested();
  run_listing(state, [&] { return vn_list_dir_recursive(dir.c_str()); });
}
BENCHMARK(BM_ListDirRecursive)->Unit(benchmark::kMillisecond);

void BM_ListDirFlat(benchmark::State& state) {
  const std::string& dir = Trees::get().flat();
  run_listing(state, [&] { return vn_list_dir(dir.c_str()); });
}
BENCHMARK(BM_ListDirFlat)->Unit(benchmark::kMillisecond);

// One name in ten matches.
void BM_GlobFlat(benchmark::State& state) {
  const std::string pattern = Trees::get().flat() + "/entry*7?.txt";
  run_listing(state, [&] { return vn_glob(pattern.c_str()); });
}
BENCHMARK(BM_GlobFlat)->Unit(benchmark::kMillisecond);

}  // namespace
