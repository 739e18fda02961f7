// Speech synthesis by rule: real-time factor of letter-to-sound plus formant
// rendering on a 200-word English paragraph (one thread), letter-to-sound
// words per second, and espeak-ng rendering the same paragraph to a file as
// the reference.  The real-time factor is seconds of audio per second of
// wall time ("rtf" below); goal: at least espeak-ng's.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/speech/speech_text.h"

namespace {

// The adjacent literals join into one string, so the space that ends each piece keeps the words on
// either side of a line break apart. All three benchmarks take their input from here, which keeps
// their figures comparable.
const char kParagraph[] =
    "Every morning the old harbour wakes before the town. Fishing boats return with the tide, gulls "
    "circle over the nets, and the market opens its doors to the first buyers of the day. The smell "
    "of salt and bread drifts along the narrow streets, where shopkeepers sweep their steps and call "
    "to each other across the road. Children walk to school in small groups, talking about games, "
    "teachers and the storm that is said to be coming from the west. Nobody seems worried. The town "
    "has seen many storms, and the stone walls of the harbour were built to last for centuries. By "
    "noon the sky turns grey and the wind begins to rise. Sailors check their ropes twice, the ferry "
    "leaves a little early, and the cafe by the water moves its tables inside. Some people stay at "
    "the window to watch the waves grow larger, while others simply go on with their work. When the "
    "rain finally arrives, it is heavy but brief. Within an hour the clouds break apart, the streets "
    "shine in the late sun, and the whole town steps outside again, as if nothing had happened at "
    "all. Would you have stayed inside, or walked down to the sea to see it?";

// Splits text into runs of ASCII letters and apostrophes, case kept. Any other character ends the
// current word, and the empty check stops a run of separators from adding blank words: "day. The"
// gives "day" and "The".
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string w;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'') {
      w += c;
    } else if (!w.empty()) {
      words.push_back(w);
      w.clear();
    }
  }
  // A word that runs up to the end of the text has no separator after it to push it.
  if (!w.empty()) words.push_back(w);
  return words;
}

void BM_LetterToSound(benchmark::State& state) {
  const std::vector<std::string> words = words_of(kParagraph);
  int64_t out[256];
  int64_t phones = 0;
  for (auto _ : state)
    for (const std::string& w : words) {
      phones += vn_speech_word_phones(w.data(), static_cast<int64_t>(w.size()), out, 256);
      benchmark::DoNotOptimize(out);
    }
  // The counter holds the words of one pass; the library multiplies it by the iterations and
  // divides by the elapsed time.
  state.counters["words/s"] =
      benchmark::Counter(static_cast<double>(words.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["paragraph_words"] = static_cast<double>(words.size());
  // Uses the sum, so that the compiler can't discard the additions that feed it.
  benchmark::DoNotOptimize(phones);
}
BENCHMARK(BM_LetterToSound);

void BM_FormantParagraph(benchmark::State& state) {
  // Room for 300 s of audio at 22050 samples per second, allocated before the loop so that its
  // cost is not timed.
  std::vector<int64_t> codes, pcm(6615000);
  size_t samples = 0;
  for (auto _ : state) {
    // Conversion from text to codes stays inside the timed loop, so the factor covers it as well
    // as the rendering.
    vn_speech_test::text_codes(kParagraph, &codes);
    const int64_t n = vn_speech_formant_pcm(codes.data(), static_cast<int64_t>(codes.size()), pcm.data(),
                                            static_cast<int64_t>(pcm.size()), 1000000, 1000000, 1000000);
    if (n <= 0) {
      state.SkipWithError("rendering failed");
      return;
    }
    samples = static_cast<size_t>(n);
    benchmark::DoNotOptimize(pcm.data());
  }
  // Seconds of audio from the last pass: 1,102,500 samples would be 50 s. If each pass then took
  // 0.1 s, rtf would read 500.
  const double audio = static_cast<double>(samples) / 22050;
  state.counters["audio_s"] = audio;
  state.counters["rtf"] = benchmark::Counter(audio, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FormantParagraph)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the whole espeak-ng program, start-up included, as a user
// would run it: espeak-ng -f paragraph.txt -w out.wav.
void BM_EspeakNgParagraph(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string text = (dir / "vn_tts_bench_paragraph.txt").string();
  const std::string wav = (dir / "vn_tts_bench_out.wav").string();
  if (FILE* f = std::fopen(text.c_str(), "w")) {
    std::fputs(kParagraph, f);
    std::fclose(f);
  }
  const std::string cmd = "espeak-ng -f '" + text + "' -w '" + wav + "'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("espeak-ng failed (is it installed?)");
      return;
    }
  // Takes off a 44-byte WAV header, then counts two bytes per mono sample: 2,205,044 bytes would
  // be 50 s. The size must be read before the files are removed below.
  const double audio = static_cast<double>(std::filesystem::file_size(wav) - 44) / 2 / 22050;
  state.counters["audio_s"] = audio;
  state.counters["rtf"] = benchmark::Counter(audio, benchmark::Counter::kIsIterationInvariantRate);
  std::filesystem::remove(text);
  std::filesystem::remove(wav);
}
// The synthesis runs in a child process, whose work this process's own CPU time leaves out, so the
// rate has to rest on wall time.
BENCHMARK(BM_EspeakNgParagraph)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
