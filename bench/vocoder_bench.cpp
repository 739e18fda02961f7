// Mel frames to samples: real-time factor (seconds of audio per second of
// wall time, "rtf") on one thread of the neural vocoder and of the
// Griffin-Lim fallback on 5 s and 30 s of tone mel frames, beside the numpy
// transcriptions of both timed in the same run (Debian's python3, one BLAS
// thread; the vocoder in float32, its own precision, and float64).  Goals:
// the vocoder at 1.5x numpy's factor at 5 s and 3x at 30 s, Griffin-Lim at 3x.
// The formant synthesiser's factor is printed for comparison.
#include <benchmark/benchmark.h>
#include <string>
#include <vector>

#include "../tests/speech/speech_text.h"
#include "../tests/speech/tone_mel.h"
#include "../tests/speech/vocoder_file.h"
#include "speech/vocoder.h"
#include "speech_bench.h"

namespace {

// The weights and the mel frames, also as files for the numpy scripts.
struct Inputs {
  speech_bench::Scratch files{"vn_vocoder_bench"};
  std::string weights;
  std::vector<double> mel;  // 3000 frames
  Inputs() {
    weights = files.write("weights.bin", vocoder_file::random_weights(7, 1.3));
    const std::vector<double> one =
        tone_mel::frames_of(tone_mel::utterance(tone_mel::symbols_of("the quick brown fox jumps over the lazy dog")));
    while (mel.size() < 3000 * 80) mel.insert(mel.end(), one.begin(), one.end());
    mel.resize(3000 * 80);
    for (int frames : {500, 3000})
      files.write(mel_file(frames),
                  std::string(reinterpret_cast<const char*>(mel.data()), frames * 80 * sizeof(double)));
  }
  static std::string mel_file(int64_t frames) { return "mel" + std::to_string(frames) + ".bin"; }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

using speech_bench::report_rtf;

void BM_Vocoder(benchmark::State& state) {
  const int64_t frames = state.range(0);
  if (vn_speech_tts_load_vocoder(inputs().weights.c_str()) != 0) {
    state.SkipWithError("the weights did not load");
    return;
  }
  std::vector<int64_t> out(static_cast<size_t>(frames * 160));
  for (auto _ : state)
    if (vn_vocoder_forward(inputs().mel.data(), frames, out.data(), frames * 160, 1.0, 1.0) != frames * 160) {
      state.SkipWithError("the forward pass failed");
      return;
    }
  report_rtf(state, frames);
}
BENCHMARK(BM_Vocoder)->Arg(500)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GriffinLim(benchmark::State& state) {
  const int64_t frames = state.range(0);
  std::vector<int64_t> out(static_cast<size_t>(frames * 160 + 240));
  for (auto _ : state)
    if (vn_vocoder_griffin_lim(inputs().mel.data(), frames, out.data(), frames * 160 + 240, 1.0, 1.0) < 0) {
      state.SkipWithError("the reconstruction failed");
      return;
    }
  report_rtf(state, frames);
}
BENCHMARK(BM_GriffinLim)->Arg(500)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Best wall time of three runs inside one python3 process, as the script
// prints it.
void time_numpy(benchmark::State& state, const std::string& script, const std::string& args) {
  if (speech_bench::time_numpy(state, script + " " + args + " " + inputs().files.path("numpy_out.bin") + " --repeat 3"))
    report_rtf(state, state.range(0));
}

void BM_VocoderNumpy(benchmark::State& state) {
  const std::string mel = inputs().files.path(Inputs::mel_file(state.range(0)));
  time_numpy(state, "vocoder_numpy.py", inputs().weights + " " + mel + (state.range(1) ? " --dtype float32" : ""));
}
BENCHMARK(BM_VocoderNumpy)
    ->ArgNames({"frames", "f32"})
    ->ArgsProduct({{500, 3000}, {1, 0}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_GriffinLimNumpy(benchmark::State& state) {
  time_numpy(state, "griffin_lim_numpy.py", inputs().files.path(Inputs::mel_file(state.range(0))));
}
BENCHMARK(BM_GriffinLimNumpy)->Arg(500)->Arg(3000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Formant(benchmark::State& state) {
  std::vector<int64_t> codes, pcm(6615000);
  vn_speech_test::text_codes("The quick brown fox jumps over the lazy dog, and the dog sleeps on.", &codes);
  int64_t samples = 0;
  for (auto _ : state) {
    samples = vn_speech_formant_pcm(codes.data(), static_cast<int64_t>(codes.size()), pcm.data(),
                                    static_cast<int64_t>(pcm.size()), 1000000, 1000000, 1000000);
    if (samples <= 0) {
      state.SkipWithError("rendering failed");
      return;
    }
  }
  state.counters["audio_s"] = static_cast<double>(samples) / 22050;
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(samples) / 22050, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Formant)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
