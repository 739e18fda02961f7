// vn-sanitize: address
// The Griffin-Lim fallback: its FFT against numpy's, the samples against the
// numpy transcription and across processor levels, the argument limits, and
// what the reconstruction keeps of a sound: its tones, moved by the warp.
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

#include "core/core.h"
#include "core/files_fixture.h"
#include "speech/numpy_reference.h"
#include "speech/tone_mel.h"
#include "speech/vocoder.h"
#include "speech/vocoder_file.h"

namespace {

// Tests a 512-point FFT and a vocoder that turns frames of 80 mel values into integer samples. The
// tests of sound make mel frames from a synthetic signal, pass them through rebuild and compare
// the samples with a reference, another run or the pitch that went in; the limit tests call the
// vocoder directly and look for -1. N frames give N * 160 + 240 samples, so one frame gives 400
// and each further one adds 160. rebuild checks that count itself and fills the buffer with
// INT64_MIN first, so a sample left unwritten stands out.
std::vector<int64_t> rebuild(const std::vector<double>& mel, double warp = 1.0, double gain = 1.0) {
  const int64_t frames = static_cast<int64_t>(mel.size() / 80);
  std::vector<int64_t> out(static_cast<size_t>(frames * 160 + 240), INT64_MIN);
  EXPECT_EQ(vn_vocoder_griffin_lim(mel.data(), frames, out.data(), frames * 160 + 240, warp, gain), frames * 160 + 240);
  return out;
}

// At 16 kHz this is exactly enough sound for `frames` windows of 400 samples, 160 apart, so
// rebuild returns as many samples as went in here.
std::vector<double> tone(double hz, int frames) {
  std::vector<double> s(static_cast<size_t>(frames * 160 + 240));
  for (size_t n = 0; n < s.size(); n++) s[n] = 0.5 * std::sin(2 * M_PI * hz * static_cast<double>(n) / 16000);
  return tone_mel::frames_of(s);
}

// The loudest bin (1..256) of the Hann-windowed 400 samples from `at`.
int loudest_bin(const std::vector<int64_t>& samples, size_t at) {
  // The 112 entries past the window stay zero and pad it to the transform's 512, which makes one
  // bin 16000 / 512 = 31.25 Hz wide. The caller must leave 400 samples from `at` on.
  std::vector<double> re(512, 0.0), im(512, 0.0);
  for (int n = 0; n < 400; n++)
    re[n] = static_cast<double>(samples[at + n]) * (0.5 - 0.5 * std::cos(2 * M_PI * n / 400));
  vn_speech_fft512(re.data(), im.data(), false);
  // Bin 0 is left out so that a constant offset cannot win. Bins above 256 only mirror the lower
  // ones, because the input is real.
  int best = 1;
  for (int k = 1; k <= 256; k++)
    if (std::hypot(re[k], im[k]) > std::hypot(re[best], im[best])) best = k;
  return best;
}

// Gives 0..79 within the frame, the lowest bin on a tie.
size_t loudest_mel_bin(const std::vector<double>& mel, size_t frame) {
  const auto begin = mel.begin() + static_cast<std::ptrdiff_t>(frame * 80);
  return static_cast<size_t>(std::max_element(begin, begin + 80) - begin);
}

}  // namespace

TEST(Fft512, MatchesNumpyBothWaysAndInvertsItself) {
  vn_test::TempDir dir;
  uint32_t seed = 4;
  const std::vector<float> r = vocoder_file::uniform(&seed, 512, 1000.0), i = vocoder_file::uniform(&seed, 512, 1.0);
  std::vector<double> input(r.begin(), r.end());
  input.insert(input.end(), i.begin(), i.end());
  const std::string in = dir.write("in.bin", numpy_reference::bytes_of(input)), out = dir / "out.bin";
  ASSERT_TRUE(numpy_reference::run_python({"-c",
                                           "import numpy as np, sys\n"
                                           "d = np.fromfile(sys.argv[1]); z = d[:512] + 1j * d[512:]\n"
                                           "f, b = np.fft.fft(z), np.fft.ifft(z)\n"
                                           "np.concatenate([f.real, f.imag, b.real, b.imag]).tofile(sys.argv[2])\n",
                                           in, out}));
  // Four blocks of 512 doubles: forward real, forward imaginary, inverse real, inverse imaginary.
  // The inverse therefore starts at 1024, and each imaginary part lies 512 after its real part.
  const std::vector<double> want = numpy_reference::array_in<double>(out);
  ASSERT_EQ(want.size(), 2048u);
  for (bool inverse : {false, true}) {
    std::vector<double> re(input.begin(), input.begin() + 512), im(input.begin() + 512, input.end());
    vn_speech_fft512(re.data(), im.data(), inverse);
    const double* w = want.data() + (inverse ? 1024 : 0);
    // The allowed error follows the largest reference value, since numpy's forward transform sums
    // 512 inputs without scaling while its inverse divides by 512.
    double scale = 0, worst = 0;
    for (int k = 0; k < 512; k++) {
      scale = std::max(scale, std::hypot(w[k], w[512 + k]));
      worst = std::max(worst, std::hypot(re[k] - w[k], im[k] - w[512 + k]));
    }
    EXPECT_LE(worst, 1e-12 * scale) << (inverse ? "inverse" : "forward");
    // The arrays still hold the first result, so the opposite direction must bring the input back
    // in either order.
    vn_speech_fft512(re.data(), im.data(), !inverse);
    worst = 0;
    for (int k = 0; k < 512; k++) worst = std::max(worst, std::hypot(re[k] - input[k], im[k] - input[512 + k]));
    EXPECT_LE(worst, 1e-12 * 1000) << "round trip from " << (inverse ? "inverse" : "forward");
  }
}

TEST(GriffinLim, SamplesMatchTheNumpyTranscription) {
  vn_test::TempDir dir;
  std::vector<double> mel = tone_mel::frames_of(tone_mel::utterance(tone_mel::symbols_of("abz")));
  mel.resize(20 * 80);
  // Warp and gain both differ from 1 so that each affects the comparison; the script's options
  // below must carry the same numbers.
  const std::vector<int64_t> ours = rebuild(mel, 1.3, 0.8);
  ASSERT_TRUE(numpy_reference::run_reference(
      "griffin_lim_numpy.py",
      {dir.write("mel.bin", numpy_reference::bytes_of(mel)), dir / "ref.bin", "--warp", "1.3", "--gain", "0.8"}));
  const std::vector<int64_t> ref = numpy_reference::array_in<int64_t>(dir / "ref.bin");
  ASSERT_EQ(ref.size(), ours.size());
  int64_t worst = 0, same = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    worst = std::max<int64_t>(worst, std::llabs(ours[i] - ref[i]));
    same += ours[i] == ref[i];
  }
  EXPECT_LE(worst, 1);
  // 20 frames give 3440 samples and 3440 * 99 / 100 is 3405, so at most 35 may differ, each by no
  // more than 1.
  EXPECT_GE(same, static_cast<int64_t>(ours.size()) * 99 / 100);
}

TEST(GriffinLim, BothProcessorLevelsGiveTheSameSamples) {
  std::vector<double> mel = tone_mel::frames_of(tone_mel::utterance(tone_mel::symbols_of("ab")));
  mel.resize(13 * 80);  // lanes left over at both widths
  // The call returns the level now in force; without AVX2 there would be no second level to
  // compare.
  if (vn_cpu_force_level(VN_LEVEL_AVX2) != VN_LEVEL_AVX2) GTEST_SKIP() << "no AVX2 here";
  const std::vector<int64_t> wide = rebuild(mel, 0.7);
  vn_cpu_force_level(VN_LEVEL_PORTABLE);
  EXPECT_EQ(rebuild(mel, 0.7), wide);
}

TEST(GriffinLim, CapacityMustHoldEveryFrameAndTheTail) {
  const std::vector<double> mel = tone(500, 3);
  // The buffer is far larger than one frame needs, so the sanitizer would not notice a write just
  // past sample 399. The 7s make it visible at out[400].
  std::vector<int64_t> out(3000 * 160 + 240, 7);
  EXPECT_EQ(vn_vocoder_griffin_lim(mel.data(), 1, out.data(), 400, 1.0, 1.0), 400);
  EXPECT_EQ(out[400], 7);
  EXPECT_EQ(vn_vocoder_griffin_lim(mel.data(), 1, out.data(), 399, 1.0, 1.0), -1);
  EXPECT_EQ(vn_vocoder_griffin_lim(mel.data(), 3, out.data(), 3 * 160 + 239, 1.0, 1.0), -1);
  EXPECT_EQ(vn_vocoder_griffin_lim(mel.data(), 3, out.data(), 3 * 160 + 240, 1.0, 1.0), 720);
}

TEST(GriffinLim, ArgumentsOutsideTheLimitsAreRefused) {
  const std::vector<double> mel = tone(500, 1);
  std::vector<int64_t> out(400);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const double* mel;
    int64_t frames;
    int64_t* out;
    double warp, gain;
  };
  // Each row breaks a single limit. The row with 3001 frames has mel values for one frame and room
  // for 400 samples, so the refusal has to come before either buffer is used that far.
  const Case cases[] = {
      {nullptr, 1, out.data(), 1, 1},        {mel.data(), 1, nullptr, 1, 1},
      {mel.data(), 0, out.data(), 1, 1},     {mel.data(), 3001, out.data(), 1, 1},
      {mel.data(), 1, out.data(), 0.099, 1}, {mel.data(), 1, out.data(), 4.001, 1},
      {mel.data(), 1, out.data(), nan, 1},   {mel.data(), 1, out.data(), 1, -0.01},
      {mel.data(), 1, out.data(), 1, 4.01},  {mel.data(), 1, out.data(), 1, nan},
  };
  // The capacity is well above the 480400 samples that 3001 frames would need, so it cannot be the
  // reason for a -1.
  for (const Case& c : cases) EXPECT_EQ(vn_vocoder_griffin_lim(c.mel, c.frames, c.out, 1 << 30, c.warp, c.gain), -1);
  // The lowest warp and the highest gain are themselves accepted.
  EXPECT_EQ(vn_vocoder_griffin_lim(mel.data(), 1, out.data(), 400, 0.1, 4.0), 400);
}

TEST(GriffinLim, MelValuesOutsideMinusToPlusHundredAreRefused) {
  std::vector<double> mel = tone(500, 2);
  mel[3] = -100.0;
  // Index 95 is bin 15 of the second frame, so the range check must reach beyond the first frame.
  // Both limits are inclusive.
  mel[95] = 100.0;
  EXPECT_EQ(rebuild(mel).size(), 560u);
  for (double bad :
       {100.5, -100.5, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    mel[95] = bad;
    std::vector<int64_t> out(560);
    EXPECT_EQ(vn_vocoder_griffin_lim(mel.data(), 2, out.data(), 560, 1.0, 1.0), -1) << bad;
  }
}

TEST(GriffinLim, GainZeroGivesSilence) {
  // Because rebuild starts from INT64_MIN, a zero here was really written by the vocoder.
  for (int64_t s : rebuild(tone(1000, 4), 1.0, 0.0)) ASSERT_EQ(s, 0);
}

TEST(GriffinLim, WarpTwoMovesAToneToTwiceItsBin) {
  const std::vector<double> mel = tone(1250, 12);  // bin 40
  // Sample 960 begins frame 6 of 12; the 400 samples read from it end at 1359 of 2160, away from
  // both ends of the sound.
  const size_t middle = 6 * 160;
  EXPECT_NEAR(loudest_bin(rebuild(mel, 1.0), middle), 40, 1);
  // 1250 / 31.25 is bin 40, and warp 2 moves it to bin 80, or 2500 Hz. The tolerance doubles along
  // with the frequency.
  EXPECT_NEAR(loudest_bin(rebuild(mel, 2.0), middle), 80, 2);
}

TEST(GriffinLim, ToneFramesKeepTheirLoudestMelBinThroughTheRoundTrip) {
  // Each letter sounds for 5 frames after 2 of near silence (3 at the start):
  // the windows of frames 3 + 7k .. 5 + 7k lie wholly inside tone k.
  const std::vector<int64_t> letters = tone_mel::symbols_of("hello");
  const std::vector<double> mel = tone_mel::frames_of(tone_mel::utterance(letters, 5, 2));
  const std::vector<int64_t> samples = rebuild(mel);
  std::vector<double> audio(samples.size());
  // Scales the integer samples back to roughly -1..1 before they are analysed again.
  for (size_t i = 0; i < samples.size(); i++) audio[i] = static_cast<double>(samples[i]) / 32767;
  const std::vector<double> back = tone_mel::frames_of(audio);
  // The loop below indexes both arrays with the same frame, so their sizes must agree first.
  ASSERT_EQ(back.size(), mel.size());
  for (size_t k = 0; k < letters.size(); k++)
    for (size_t f = 3 + 7 * k; f <= 5 + 7 * k; f++)
      EXPECT_EQ(loudest_mel_bin(back, f), loudest_mel_bin(mel, f)) << "frame " << f;
}
