// Speech-to-text throughput: decoding (network, beam width 8, character
// language model) in frames per second, where 100 frames are one second of
// audio, and training steps per second.  Goal: decoding at least 100x real
// time on one thread.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/speech/tone_mel.h"
#include "speech/speech.h"

namespace {

// The window is the frame itself plus kContext frames on each side, so 9 frames of 80 values, 720
// inputs per frame. BM_BeamSearch sizes its buffers from these constants, so the model in
// trained() must be created with the same two.
constexpr int64_t kHidden = 128, kContext = 4;
const char* const kText = "the quick brown fox jumps over the lazy dog while it's raining";

struct Trained {
  int64_t handle = 0;
  // mel carries the bit patterns of doubles in 64-bit integers, 80 per frame, so a value must be
  // copied out bytewise and not converted.
  std::vector<int64_t> mel, labels;
  int64_t frames = 0;
};

// Built once: a model trained on tone speech until it transcribes, with a
// language model taught from text and the decoder at beam 8.
const Trained& trained() {
  // The first caller pays for the training, before its timed loop starts; later callers share the
  // same handle, so no benchmark may free it or train it further.
  static Trained t = [] {
    Trained r;
    r.mel = tone_mel::mel_for(kText);
    r.labels = tone_mel::symbols_of(kText);
    r.frames = static_cast<int64_t>(r.mel.size() / 80);
    r.handle = vn_speech_stt_create(kHidden, kContext, 1);
    double loss = 0;
    char text[256];
    for (int step = 0; step < 400; step++) {
      vn_speech_stt_train(r.handle, r.mel.data(), r.frames, r.labels.data(), static_cast<int64_t>(r.labels.size()),
                          5000, &loss);
      // Tried after steps 20, 40 and so on, before the language model and the decoder settings
      // below are applied. If the text never matches, the loop ends after 400 steps and the model
      // is used as it is.
      if (step % 20 == 19 && vn_speech_stt_predict(r.handle, r.mel.data(), r.frames, text, 256) >= 0 &&
          std::string(text) == kText)
        break;
    }
    const std::string corpus =
        "it was the best of times it was the worst of times it was the age of wisdom it was the age of foolishness "
        "the quick brown fox jumps over the lazy dog and the dog sleeps while it's raining on the town";
    const auto sym = tone_mel::symbols_of(corpus);
    // Symbols go in pieces of at most 512, the last one shorter: 600 would go as 512 and 88.
    for (size_t i = 0; i < sym.size(); i += 512)
      vn_speech_stt_text_train(r.handle, sym.data() + i, static_cast<int64_t>(std::min<size_t>(512, sym.size() - i)));
    vn_speech_stt_decoder(r.handle, 8, 500000, 1000000);
    return r;
  }();
  return t;
}

void BM_SttDecode(benchmark::State& state) {
  const Trained& t = trained();
  char text[512];
  int64_t n = 0;
  for (auto _ : state) {
    n = vn_speech_stt_predict(t.handle, t.mel.data(), t.frames, text, sizeof text);
    benchmark::DoNotOptimize(n);
  }
  if (n < 0) state.SkipWithError("predict failed");
  state.SetLabel(std::string("\"") + text + "\"");
  // Total over all iterations, which kIsRate divides by the elapsed time: 300 frames decoded in 2
  // ms give 150,000 frames/s, and 1,500 as x_realtime.
  const double frames = static_cast<double>(t.frames) * static_cast<double>(state.iterations());
  state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["x_realtime"] = benchmark::Counter(frames / 100.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SttDecode)->Unit(benchmark::kMillisecond);

// The beam search alone on the trained model's scores, with and without the
// language model.
void BM_BeamSearch(benchmark::State& state) {
  const Trained& t = trained();
  // Held until vn_stt_release after the timed loop, because the search reads m->lm in every
  // iteration.
  vn_stt_model* m = vn_stt_lookup(t.handle);
  const int64_t width = 2 * kContext + 1;
  std::vector<float> x(static_cast<size_t>(t.frames * width * 80)), h(static_cast<size_t>(t.frames * kHidden)),
      y(static_cast<size_t>(t.frames * 29));
  for (int64_t i = 0; i < t.frames; i++)
    for (int64_t d = -kContext; d <= kContext; d++) {
      // Past either end the edge frame is repeated: for i = 0 and d = -4, src is 0.
      const int64_t src = std::min(std::max<int64_t>(i + d, 0), t.frames - 1);
      for (int b = 0; b < 80; b++) {
        double v;
        std::memcpy(&v, &t.mel[static_cast<size_t>(src * 80 + b)], 8);
        // Shifts and scales, then clamps to -5..5: -10 becomes 0, -60 becomes -5.
        x[static_cast<size_t>((i * width + d + kContext) * 80 + b)] =
            static_cast<float>(std::min(5.0, std::max(-5.0, (v + 10.0) * 0.1)));
      }
    }
  // Run once outside the timed loop, so that only the search is measured.
  vn_speech_mlp_forward(&m->network, x.data(), t.frames, h.data(), y.data());
  const bool with_lm = state.range(0) != 0;
  // A CTC path emits at most one symbol per frame, so t.frames entries are enough.
  std::vector<int32_t> out(static_cast<size_t>(t.frames));
  for (auto _ : state)
    benchmark::DoNotOptimize(vn_ctc_beam_search(y.data(), t.frames, 29, 8, with_lm ? m->lm : nullptr, with_lm ? 0.5 : 0,
                                                with_lm ? 1.0 : 0, out.data(), t.frames, nullptr));
  vn_stt_release(m);
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(t.frames) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BeamSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Trains a model of its own, leaving the shared one unchanged; each iteration continues from the
// weights the last one left.
void BM_SttTrainStep(benchmark::State& state) {
  const auto mel = tone_mel::mel_for(kText);
  const auto labels = tone_mel::symbols_of(kText);
  const int64_t frames = static_cast<int64_t>(mel.size() / 80);
  const int64_t h = vn_speech_stt_create(kHidden, kContext, 2);
  double loss = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        vn_speech_stt_train(h, mel.data(), frames, labels.data(), static_cast<int64_t>(labels.size()), 1000, &loss));
  vn_speech_stt_free(h);
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SttTrainStep)->Unit(benchmark::kMillisecond);

}  // namespace
