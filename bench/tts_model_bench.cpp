// Text-to-speech models: training steps per second (300 frames, 40 symbols,
// hidden 128, one thread) beside the numpy transcription of the same step
// timed in the same run (Debian's python3, one BLAS thread), and the
// real-time factor of vn_speech_tts_pcm through each back end beside the back
// end alone on the same mel frames.  Goals: at least numpy's steps per
// second, and sample generation within 10% of its back end.
#include <benchmark/benchmark.h>
#include <string>
#include <vector>

#include "speech/tts_fixture.h"
#include "speech/vocoder.h"
#include "speech/vocoder_file.h"
#include "speech_bench.h"

namespace {

constexpr int64_t kHidden = 128, kRate = 10000, kNormal = 1000000;
const char kText[] = "the quick brown fox jumped over the lazy";  // 40 symbols

// 40 symbols of 7 and 8 frames, 300 in all; files for the numpy script.
struct Inputs {
  speech_bench::Scratch files{"vn_tts_bench"};
  tts_fixture::Utterance u;
  std::string weights, train_input;
  Inputs() {
    std::vector<int> frames;
    for (int i = 0; i < 40; i++) frames.push_back(i % 2 ? 8 : 7);
    u = tts_fixture::utterance(kText, frames);
    std::vector<int64_t> in = {u.frames(), u.count()};
    for (const auto* part : {&u.mel, &u.symbols, &u.alignment}) in.insert(in.end(), part->begin(), part->end());
    train_input = files.write("train.bin", std::string(reinterpret_cast<const char*>(in.data()), in.size() * 8));
    weights = files.write("weights.bin", vocoder_file::random_weights(7, 1.3));
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

using speech_bench::report_rtf;

void BM_TtsTrainStep(benchmark::State& state) {
  const tts_fixture::Utterance& u = inputs().u;
  const int64_t h = vn_speech_tts_create(kHidden, 1);
  double loss = 0;
  for (auto _ : state)
    if (tts_fixture::train(h, u, kRate, &loss) != 0) {
      state.SkipWithError("training failed");
      break;
    }
  vn_speech_tts_free(h);
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TtsTrainStep)->Unit(benchmark::kMillisecond)->UseRealTime();

// Best time of one step over 200 inside one python3 process, as the script
// prints it; initialisation is not counted.
void BM_TtsTrainStepNumpy(benchmark::State& state) {
  if (speech_bench::time_numpy(
          state, "tts_train_numpy.py " + inputs().train_input + " " + inputs().files.path("numpy_out.bin") +
                     " --hidden " + std::to_string(kHidden) + " --rate " + std::to_string(kRate) + " --repeat 200"))
    state.counters["steps/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TtsTrainStepNumpy)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A model whose 40 symbols last 12 frames each: 480 frames, 4.8 s.
struct Speaker {
  int64_t handle;
  std::vector<int64_t> text;
  std::vector<double> mel;
  Speaker() : handle(vn_speech_tts_create(kHidden, 2)), text(tone_mel::symbols_of(kText)) {
    tts_fixture::fix_durations(handle, 12);
    std::vector<int64_t> bits(3000 * 80);
    const int64_t n = vn_speech_tts_mel(handle, text.data(), 40, bits.data(), 3000, kNormal);
    bits.resize(static_cast<size_t>(n > 0 ? n * 80 : 0));
    mel = tts_fixture::doubles_of(bits);
  }
  int64_t frames() const { return static_cast<int64_t>(mel.size() / 80); }
};

Speaker& speaker() {
  static Speaker s;
  return s;
}

// Back end 0 is Griffin-Lim (no vocoder loaded and none to be found), 1 the
// vocoder.
bool choose(benchmark::State& state) {
  vn_vocoder_unload();
  if (state.range(0) == 1 && vn_speech_tts_load_vocoder(inputs().weights.c_str()) != 0) {
    state.SkipWithError("the weights did not load");
    return false;
  }
  state.SetLabel(state.range(0) ? "vocoder" : "griffin-lim");
  return true;
}

void BM_TtsPcm(benchmark::State& state) {
  Speaker& s = speaker();
  if (!choose(state)) return;
  std::vector<int64_t> out(480000);
  for (auto _ : state)
    if (vn_speech_tts_pcm(s.handle, s.text.data(), 40, out.data(), 480000, kNormal, kNormal, kNormal) <= 0) {
      state.SkipWithError("sample generation failed");
      return;
    }
  report_rtf(state, s.frames());
}
BENCHMARK(BM_TtsPcm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The back end alone on the frames the model made.
void BM_TtsBackEnd(benchmark::State& state) {
  Speaker& s = speaker();
  if (!choose(state)) return;
  std::vector<int64_t> out(480000);
  for (auto _ : state) {
    const int64_t n = state.range(0) ? vn_vocoder_forward(s.mel.data(), s.frames(), out.data(), 480000, 1.0, 1.0)
                                     : vn_vocoder_griffin_lim(s.mel.data(), s.frames(), out.data(), 480000, 1.0, 1.0);
    if (n <= 0) {
      state.SkipWithError("the back end failed");
      return;
    }
  }
  report_rtf(state, s.frames());
}
BENCHMARK(BM_TtsBackEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
