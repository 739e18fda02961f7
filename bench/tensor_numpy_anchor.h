// numpy's figure beside the runtime's own, in the same run: the best time
// per call of one operation of a reference script in bench/, run once
// under Debian's /usr/bin/python3 and reported as the iteration time of a
// manual-time benchmark.
#pragma once

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>

inline void vn_numpy_anchor(benchmark::State& state, const char* script, const char* op) {
  const std::string command =
      std::string("/usr/bin/python3 ") + VN_BENCH_DIR + "/" + script + " " + op + " 2>/dev/null";
  double seconds = 0;
  if (FILE* p = popen(command.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = 0;
    pclose(p);
  }
  for (auto _ : state) {
    if (seconds <= 0) {
      state.SkipWithError("/usr/bin/python3 with numpy not found");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
