// The start-up cost users feel at each sound call: wall time of
// vn_tts_play_pcm for one second at 16 kHz on ALSA's file device over a null
// device (which keeps no time, so only the opening, the transfer and the
// closing are measured), beside aplay playing the same samples with the same
// configuration, process start included.  Goal: at most a tenth of aplay's
// time.  The file device writes its WAVE file to /dev/null: a file on disk
// adds the file system's stalls to both sides.
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vnrt.h"

extern char** environ;

namespace {

constexpr int64_t kRate = 16000;

// A directory with the configuration and the raw samples; ALSA reads the
// configuration named in the environment.
struct Setup {
  std::filesystem::path dir;
  std::vector<int64_t> samples;
  Setup() : samples(kRate) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vn_audio_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir = tmpl;
    std::vector<int16_t> raw(kRate);
    for (int64_t i = 0; i < kRate; i++)
      raw[static_cast<size_t>(i)] = static_cast<int16_t>(samples[static_cast<size_t>(i)] = (i * 37) % 20000 - 10000);
    std::ofstream(dir / "data.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size() * 2));
    std::ofstream(dir / "asound.conf")
        << "pcm.default { type file; slave.pcm { type null }; file \"/dev/null\"; format \"wav\" }\n";
    setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
  }
  ~Setup() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_PlayPcm(benchmark::State& state) {
  const std::vector<int64_t>& samples = setup().samples;
  for (auto _ : state)
    if (vn_tts_play_pcm(samples.data(), kRate, kRate) != 0) {
      state.SkipWithError("playback failed (libasound2 installed?)");
      return;
    }
}
BENCHMARK(BM_PlayPcm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Aplay(benchmark::State& state) {
  const std::string data = (setup().dir / "data.raw").string();
  const char* argv[] = {"aplay", "-q", "-t", "raw", "-f", "S16_LE", "-c", "1", "-r", "16000", data.c_str(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, "/usr/bin/aplay", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("aplay failed (alsa-utils installed?)");
      return;
    }
  }
}
BENCHMARK(BM_Aplay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
