// The formant synthesiser, checked by measurement: sample counts from the
// plan, loudness and clipping, fades, silent pauses, the fundamental
// frequency (autocorrelation) and the first two formants (spectral peaks) of
// sustained vowels, the pitch contour, and golden renderings of a few phrases.
// vn-sanitize: address thread
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <xmmintrin.h>

#include "speech/formant.h"
#include "speech/speech_text.h"

namespace {

using vn_speech_test::render;

constexpr double kRate = 22050;

std::vector<int64_t> codes_of(const std::string& s) { return std::vector<int64_t>(s.begin(), s.end()); }

std::vector<int64_t> text(const std::string& t) {
  std::vector<int64_t> codes;
  EXPECT_TRUE(vn_speech_test::text_codes(t, &codes)) << t;
  return codes;
}

int64_t pcm_count(const std::vector<int64_t>& codes, int64_t* out, int64_t capacity, int64_t rate = 1000000,
                  int64_t pitch = 1000000, int64_t volume = 1000000) {
  return vn_speech_formant_pcm(codes.data(), static_cast<int64_t>(codes.size()), out, capacity, rate, pitch, volume);
}

// The plan of an utterance, with its segments.
struct Planned {
  std::vector<vn_formant_segment> segments;
  vn_formant_plan_state state{};
};

Planned make_plan(const std::vector<int64_t>& codes, int64_t rate = 1000000) {
  Planned p;
  p.segments.resize(codes.size() * kFormantSegmentsPerCode);
  p.state.segments = p.segments.data();
  p.state.segment_capacity = static_cast<int64_t>(p.segments.size());
  p.state.sample_capacity = kFormantMaxSamples;
  p.state.rate_factor = rate / 1e6 * 0.81;
  EXPECT_EQ(vn_formant_plan(&p.state, codes.data(), static_cast<int64_t>(codes.size())), 1);
  return p;
}

int64_t peak_of(const std::vector<int64_t>& pcm, size_t from = 0, size_t to = SIZE_MAX) {
  int64_t m = 0;
  for (size_t i = from; i < pcm.size() && i < to; i++) m = std::max<int64_t>(m, std::llabs(pcm[i]));
  return m;
}

// Fundamental frequency of x[a, b) by autocorrelation: the strongest local
// maximum between 50 and 400 Hz, refined by a parabola through its neighbours.
double f0_autocorrelation(const std::vector<int64_t>& x, size_t a, size_t b) {
  const int lo = static_cast<int>(kRate / 400), hi = static_cast<int>(kRate / 50);
  std::vector<double> r(static_cast<size_t>(hi) + 2);
  for (int lag = lo - 1; lag <= hi + 1; lag++) {
    double s = 0;
    for (size_t i = a; i + static_cast<size_t>(lag) < b; i++) s += static_cast<double>(x[i]) * static_cast<double>(x[i + lag]);
    r[lag] = s;
  }
  int best = lo;
  for (int lag = lo; lag <= hi; lag++)
    if (r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1] && r[lag] > r[best]) best = lag;
  const double d = 0.5 * (r[best - 1] - r[best + 1]) / (r[best - 1] - 2 * r[best] + r[best + 1]);
  return kRate / (best + d);
}

// Magnitude of the Hann-windowed x[a, a + n) at frequency f.
double magnitude_at(const std::vector<int64_t>& x, size_t a, size_t n, double f) {
  double re = 0, im = 0;
  for (size_t i = 0; i < n; i++) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
    const double ph = 2 * M_PI * f * i / kRate;
    re += w * x[a + i] * std::cos(ph);
    im -= w * x[a + i] * std::sin(ph);
  }
  return std::hypot(re, im);
}

// A steady stretch of a sustained vowel spoken alone at a tenth of the normal
// rate: after its transition, before the final fall of the phrase.
struct Steady {
  std::vector<int64_t> pcm;
  size_t a = 0, b = 0;
  double expected_f0 = 0;  // the declining contour at the stretch's middle
};

Steady sustained(char vowel, int64_t pitch) {
  Steady s;
  s.pcm = render({vowel}, 100000, pitch, 1000000);
  const double samples_per_ms = kRate / 1000;
  const double transition_ms = vn_phone(vowel).transition / 0.081;
  s.a = static_cast<size_t>((transition_ms + 20) * samples_per_ms);
  s.b = static_cast<size_t>(0.70 * static_cast<double>(s.pcm.size()));
  const double h = 0.5 * static_cast<double>(s.a + s.b) / static_cast<double>(s.pcm.size());
  s.expected_f0 = pitch / 1e6 * 96 * (1.1 - 0.2 * h);
  return s;
}

std::string golden_path(const std::string& name) { return std::string(VN_TEST_DATA_DIR) + "/speech/" + name; }

}  // namespace

TEST(FormantSynth, SampleCountComesFromThePlan) {
  for (const char* phrase : {"Hello world.", "Is this a question?", "Stop, church judge: six big bells!"}) {
    const std::vector<int64_t> codes = text(phrase);
    for (int64_t rate : {300000, 1000000, 2500000}) {
      const int64_t planned = make_plan(codes, rate).state.next_sample;
      EXPECT_EQ(pcm_count(codes, nullptr, kFormantMaxSamples, rate), planned) << phrase;
      std::vector<int64_t> pcm(static_cast<size_t>(planned));
      EXPECT_EQ(pcm_count(codes, pcm.data(), planned, rate), planned) << phrase;
      // One sample short: refused, whether asking or rendering.
      EXPECT_EQ(pcm_count(codes, nullptr, planned - 1, rate), -1) << phrase;
      EXPECT_EQ(pcm_count(codes, pcm.data(), planned - 1, rate), -1) << phrase;
    }
  }
}

TEST(FormantSynth, VolumeZeroWritesSilenceOfFullLength) {
  const std::vector<int64_t> codes = text("Hello world.");
  const int64_t n = pcm_count(codes, nullptr, kFormantMaxSamples);
  std::vector<int64_t> pcm(static_cast<size_t>(n), 12345);
  EXPECT_EQ(pcm_count(codes, pcm.data(), n, 1000000, 1000000, 0), n);
  EXPECT_EQ(peak_of(pcm), 0);
}

TEST(FormantSynth, LoudnessIsNormalisedAndNeverClips) {
  const std::vector<int64_t> codes = text("Stop, church judge: six big bells!");
  auto soft = [](double e) { return e > 0.7 ? 0.7 + 0.3 * std::tanh((e - 0.7) / 0.3) : e; };
  struct Case {
    int64_t volume;
    double level;  // of the loudest sample, before conversion to 16 bits
  } cases[] = {{250000, 0.2225}, {500000, 0.445}, {1000000, soft(0.89)}, {4000000, soft(3.56)}};
  for (const Case& c : cases) {
    const std::vector<int64_t> pcm = render(codes, 1000000, 1000000, c.volume);
    ASSERT_FALSE(pcm.empty());
    EXPECT_LE(peak_of(pcm), 32767);
    EXPECT_NEAR(static_cast<double>(peak_of(pcm)), c.level * 32767, 2.0) << c.volume;
  }
}

TEST(FormantSynth, EndsAreFadedOver88Samples) {
  const std::vector<int64_t> pcm = render(text("Church."), 1000000, 1000000, 4000000);
  ASSERT_GT(pcm.size(), 200u);
  EXPECT_EQ(pcm.front(), 0);
  EXPECT_EQ(pcm.back(), 0);
  // Volume 4 drives the body well into the soft clip; the ramp still holds.
  const size_t n = pcm.size();
  for (size_t k = 0; k < 88; k++) {
    const double limit = 3.56 * 32767 * static_cast<double>(k) / 88 + 1;
    EXPECT_LE(std::llabs(pcm[k]), limit) << k;
    EXPECT_LE(std::llabs(pcm[n - 1 - k]), limit) << k;
  }
}

TEST(FormantSynth, PausesAreSilent) {
  for (const char* codes : {"AsA.AsA", "AsA,AsA", "AsA:AsA"}) {
    const std::vector<int64_t> c = codes_of(codes);
    const Planned p = make_plan(c);
    const std::vector<int64_t> pcm = render(c);
    ASSERT_EQ(static_cast<int64_t>(pcm.size()), p.state.next_sample);
    int pauses = 0;
    for (const vn_formant_segment& s : p.segments) {
      if (s.type != VN_SEG_PAUSE) continue;
      pauses++;
      // The resonators ring out within the first 50 ms.
      const size_t from = static_cast<size_t>(s.start) + static_cast<size_t>(0.050 * kRate);
      ASSERT_LT(from, static_cast<size_t>(s.start + s.length)) << codes;
      EXPECT_EQ(peak_of(pcm, from, static_cast<size_t>(s.start + s.length)), 0) << codes;
      // ... while the speech around it is loud.
      EXPECT_GT(peak_of(pcm, 0, static_cast<size_t>(s.start)), 10000) << codes;
    }
    EXPECT_EQ(pauses, 1) << codes;
  }
}

TEST(FormantSynth, SustainedVowelHasThePlannedFundamental) {
  for (int64_t pitch : {700000, 1000000, 1500000, 2500000}) {
    for (char vowel : std::string("AIU")) {
      const Steady s = sustained(vowel, pitch);
      ASSERT_GT(s.b, s.a + 2000) << vowel;
      const double f0 = f0_autocorrelation(s.pcm, s.a, s.b);
      EXPECT_NEAR(f0, s.expected_f0, 0.02 * s.expected_f0) << vowel << " pitch " << pitch;
    }
  }
}

TEST(FormantSynth, SustainedVowelsShowTheirFirstTwoFormants) {
  // The strongest harmonic within 150 Hz of each of the vowel's F1 and F2
  // is a peak of the spectrum and lies within one harmonic of the target.
  for (char vowel : std::string("AEIKOQUVYR")) {
    const Steady s = sustained(vowel, 1000000);
    const double f0 = f0_autocorrelation(s.pcm, s.a, s.b);
    std::vector<double> harmonic;  // harmonic[k - 1] is the k-th harmonic's magnitude
    for (int k = 1; k * f0 < 3500; k++) harmonic.push_back(magnitude_at(s.pcm, s.a, s.b - s.a, k * f0));
    for (int formant = VN_F1; formant <= VN_F2; formant++) {
      const double target = vn_phone(vowel).main.p[formant];
      int best = 0;
      for (int k = 1; k <= static_cast<int>(harmonic.size()); k++)
        if (std::fabs(k * f0 - target) <= 150 && (best == 0 || harmonic[k - 1] > harmonic[best - 1])) best = k;
      ASSERT_GT(best, 1) << vowel;
      ASSERT_LT(best, static_cast<int>(harmonic.size())) << vowel;
      EXPECT_GT(harmonic[best - 1], harmonic[best - 2]) << vowel << " F" << formant + 1;
      EXPECT_GT(harmonic[best - 1], harmonic[best]) << vowel << " F" << formant + 1;
      EXPECT_NEAR(best * f0, target, f0) << vowel << " F" << formant + 1;
    }
  }
}

TEST(FormantSynth, QuestionsRiseAndStatementsFall) {
  auto final_f0 = [](char mark) {
    const std::vector<int64_t> c = {'A', mark};
    const Planned p = make_plan(c, 100000);
    const std::vector<int64_t> pcm = render(c, 100000);
    const vn_formant_segment& vowel = p.segments[0];
    const size_t a = static_cast<size_t>(vowel.start + 0.90 * vowel.length);
    const size_t b = static_cast<size_t>(vowel.start + 0.98 * vowel.length);
    return f0_autocorrelation(pcm, a, b);
  };
  // At 90..98 % of the phrase the final contour has reached 78..99 % of its swing.
  const double rise = final_f0('?'), fall = final_f0('.');
  EXPECT_GT(rise, 96 * 0.9 * 1.3) << rise;
  EXPECT_LT(rise, 96 * 0.92 * 1.42) << rise;
  EXPECT_LT(fall, 96 * 0.92 * 0.82) << fall;
  EXPECT_GT(fall, 96 * 0.9 * 0.77) << fall;
}

TEST(FormantSynth, PitchContour) {
  const double base = 100;
  struct Case {
    const char* what;
    std::vector<int64_t> codes;
    double h;         // position in the phrase (0 start, 1 its end), or
    double in_vowel;  // when >= 0, this fraction of the first segment
    double expected;
  } cases[] = {
      {"start", {'A', '.'}, 0, -1, 110},
      {"middle", {'A', '.'}, 0.5, -1, 100},
      {"end of a statement", {'A', '.'}, 1, -1, 90 * 0.77},
      {"end of a question", {'A', '?'}, 1, -1, 90 * 1.42},
      {"end of the utterance", {'A'}, 1, -1, 90 * 0.77},
      // The accent peaks at 52 % of a stressed vowel.
      {"primary accent", {'A' | 0x200, 'm', 'A'}, -1, 0.52, -1},
      {"secondary accent", {'A' | 0x300, 'm', 'A'}, -1, 0.52, -1},
      {"no accent", {'A' | 0x100, 'm', 'A'}, -1, 0.52, -1},
  };
  for (const Case& c : cases) {
    const Planned p = make_plan(c.codes);
    const vn_formant_plan_state& st = p.state;
    int64_t end = 0;
    while (end < st.segment_count && !(st.segments[end].type == VN_SEG_PAUSE)) end++;
    const double phrase_len = end < st.segment_count ? st.segments[end].start : static_cast<double>(st.next_sample);
    if (c.in_vowel < 0) {
      EXPECT_NEAR(vn_formant_pitch_at(st, 0, 0, end, c.h * phrase_len, base), c.expected, 1e-9) << c.what;
      continue;
    }
    const vn_formant_segment& v = st.segments[0];
    const double at = v.start + c.in_vowel * v.length;
    const double h = at / phrase_len;
    const int stress = ((c.codes[0] >> 8) & 3) - 1;
    const double bump = stress == 1 ? 0.23 : stress == 2 ? 0.11 : 0.0;
    EXPECT_NEAR(vn_formant_pitch_at(st, 0, 0, end, at, base), base * (1.1 - 0.2 * h) + base * bump, 1e-9) << c.what;
  }
  // The contour is bounded: never below 0.48 of the base, never above 9922.5 Hz.
  const Planned p = make_plan({'A', '.'});
  EXPECT_DOUBLE_EQ(vn_formant_pitch_at(p.state, 0, 0, 1, 0, 20000), 9922.5);
}

TEST(FormantSynth, BlendMovesResonancesAndAmplitudesSeparately) {
  vn_formant_frame from{}, to{};
  for (int i = 0; i < VN_FORMANT_PARAMS; i++) {
    from.p[i] = 100;
    to.p[i] = 200;
  }
  const vn_formant_frame f = vn_formant_blend(from, to, 0.25, 0.75);
  for (int i = 0; i < kFormantFirstAmplitude; i++) EXPECT_DOUBLE_EQ(f.p[i], 125) << i;
  for (int i = kFormantFirstAmplitude; i < VN_FORMANT_PARAMS; i++) EXPECT_DOUBLE_EQ(f.p[i], 175) << i;
}

TEST(FormantSynth, RefusesBadArguments) {
  const std::vector<int64_t> ok = text("Hello.");
  std::vector<int64_t> pcm(200000);
  const int64_t cap = static_cast<int64_t>(pcm.size());
  struct Case {
    const char* what;
    const int64_t* codes;
    int64_t count, capacity, rate, pitch, volume;
  } cases[] = {
      {"null codes", nullptr, 3, cap, 1000000, 1000000, 1000000},
      {"no codes", ok.data(), 0, cap, 1000000, 1000000, 1000000},
      {"too many codes", ok.data(), 65537, cap, 1000000, 1000000, 1000000},
      {"capacity 0", ok.data(), 2, 0, 1000000, 1000000, 1000000},
      {"negative capacity", ok.data(), 2, -5, 1000000, 1000000, 1000000},
      {"rate too low", ok.data(), 2, cap, 99999, 1000000, 1000000},
      {"rate too high", ok.data(), 2, cap, 10000001, 1000000, 1000000},
      {"pitch too low", ok.data(), 2, cap, 1000000, 99999, 1000000},
      {"pitch too high", ok.data(), 2, cap, 1000000, 10000001, 1000000},
      {"volume too high", ok.data(), 2, cap, 1000000, 1000000, 4000001},
      {"negative volume", ok.data(), 2, cap, 1000000, 1000000, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vn_speech_formant_pcm(c.codes, c.count, pcm.data(), c.capacity, c.rate, c.pitch, c.volume), -1) << c.what;
    EXPECT_EQ(vn_speech_formant_pcm(c.codes, c.count, nullptr, c.capacity, c.rate, c.pitch, c.volume), -1) << c.what;
  }
  // Codes the plan refuses; a negative code would otherwise pass as a stressed phone.
  for (std::vector<int64_t> bad : std::vector<std::vector<int64_t>>{{' ', '.'}, {'A', -191}, {'A', 'x'}, {'A' | 0x80}})
    EXPECT_EQ(pcm_count(bad, pcm.data(), cap), -1);
  // The limits themselves are accepted.
  EXPECT_GT(pcm_count({'A'}, pcm.data(), cap, 100000, 10000000, 4000000), 0);
  EXPECT_GT(pcm_count({'A'}, pcm.data(), cap, 10000000, 100000, 0), 0);
}

TEST(FormantSynth, RenderRefusesNegativeLoudness) {
  const std::vector<int64_t> c = {'A'};
  const Planned p = make_plan(c);
  std::vector<int64_t> pcm(static_cast<size_t>(p.state.next_sample), 7);
  EXPECT_EQ(vn_formant_render(p.state, 96, -0.5, pcm.data()), 0);
  EXPECT_EQ(vn_formant_render(p.state, 96, NAN, pcm.data()), 0);
  EXPECT_EQ(vn_formant_render(p.state, -96, 1, pcm.data()), 0);
  EXPECT_EQ(pcm[0], 7);  // nothing written
  EXPECT_EQ(vn_formant_render(p.state, 96, 1, pcm.data()), 1);
}

TEST(FormantSynth, LongestUtteranceFitsAndLongerIsRefused) {
  // 300 s at the slowest rate: a few hundred long vowels fill it.
  std::vector<int64_t> codes(400, 'X' | 0x200);
  EXPECT_EQ(pcm_count(codes, nullptr, INT64_MAX, 100000), -1);
  codes.resize(40);
  const int64_t n = pcm_count(codes, nullptr, INT64_MAX, 100000);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, kFormantMaxSamples);
}

TEST(FormantSynth, RenderingIsDeterministicAcrossThreads) {
  const std::vector<int64_t> codes = text("Is this a question?");
  const std::vector<int64_t> first = render(codes);
  ASSERT_FALSE(first.empty());
  std::vector<std::vector<int64_t>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r, &codes] { r = render(codes); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, first);
}

TEST(FormantSynth, CallersFloatingPointModeIsKeptAndDoesNotMatter) {
  const std::vector<int64_t> codes = text("Church judge, six big bells!");
  const unsigned saved = _mm_getcsr();
  const std::vector<int64_t> plain = render(codes);
  EXPECT_EQ(_mm_getcsr(), saved);
  // Flushing subnormals, rounding toward zero or upwards, or a raised
  // inexact flag on the caller's side: the same samples, and its mode kept.
  for (unsigned mode : {saved | 0x8040u, saved | 0x6000u, (saved & ~0x6000u) | 0x4000u, saved | 0x0020u}) {
    _mm_setcsr(mode);
    const std::vector<int64_t> again = render(codes);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(after, mode) << std::hex << mode;
    EXPECT_EQ(again, plain) << std::hex << mode;
  }
}

// Golden renderings, compared within one unit: the C library's exp, cos,
// pow and tanh may differ in the last bit between versions.
// VN_SPEECH_GOLDEN_UPDATE=1 rewrites the files.
TEST(FormantSynth, GoldenPhrases) {
  struct Case {
    const char* file;
    const char* text;
    int64_t rate, pitch, volume;
  } cases[] = {
      {"hello_world.wav", "Hello world.", 1000000, 1000000, 1000000},
      {"question.wav", "Is it you?", 1200000, 1300000, 800000},
      {"stops.wav", "Church judge, six big bells!", 1500000, 900000, 2000000},
  };
  const bool update = std::getenv("VN_SPEECH_GOLDEN_UPDATE") != nullptr;
  for (const Case& c : cases) {
    const std::vector<int64_t> pcm = render(text(c.text), c.rate, c.pitch, c.volume);
    ASSERT_FALSE(pcm.empty()) << c.file;
    if (update) {
      ASSERT_TRUE(vn_speech_test::write_wav(golden_path(c.file), pcm));
    }
    const std::vector<int64_t> golden = vn_speech_test::read_wav(golden_path(c.file));
    ASSERT_EQ(golden.size(), pcm.size()) << c.file;
    int64_t worst = 0;
    for (size_t i = 0; i < pcm.size(); i++) worst = std::max<int64_t>(worst, std::llabs(pcm[i] - golden[i]));
    EXPECT_LE(worst, 1) << c.file;
  }
}
