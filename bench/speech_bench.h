// What the speech benchmarks share: a temporary directory for the files the
// numpy anchors read, the real-time factor of a run of mel frames, and a
// numpy script timed by its own clock.
#pragma once

#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace speech_bench {

// Removed with everything in it at exit.
class Scratch {
 public:
  explicit Scratch(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (name + "_XXXXXX")).string();
    if (mkdtemp(tmpl.data())) dir_ = tmpl;  // else the files cannot be written and the anchors fail
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_.empty() ? "" : (dir_ / name).string(); }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }

 private:
  std::filesystem::path dir_;
};

// Seconds of audio (100 frames a second) and seconds of audio per second of
// wall time ("rtf").
inline void report_rtf(benchmark::State& state, int64_t frames) {
  state.counters["audio_s"] = static_cast<double>(frames) / 100;
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(frames) / 100, benchmark::Counter::kIsIterationInvariantRate);
}

// Runs bench/<script and arguments> under Debian's python3 with one BLAS
// thread and takes the seconds it prints as the iteration's time, so that
// start-up and imports are not counted.  False when it fails.
inline bool time_numpy(benchmark::State& state, const std::string& script_and_args) {
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 /usr/bin/python3 " VN_SOURCE_DIR "/bench/" + script_and_args;
  for (auto _ : state) {
    double seconds = 0;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p || std::fscanf(p, "%lf", &seconds) != 1 || pclose(p) != 0 || seconds <= 0) {
      state.SkipWithError("the numpy script failed (python3-numpy installed?)");
      return false;
    }
    state.SetIterationTime(seconds);
  }
  return true;
}

}  // namespace speech_bench
