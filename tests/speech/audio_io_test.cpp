// vn-sanitize: address
// Playback and capture through ALSA's default device, here a file device:
// each test writes an ALSA configuration into its directory whose default
// device writes what is played to a WAVE file and reads what is recorded
// from a raw file, over a null device that keeps no time.  aplay and arecord
// on the same configuration are the peers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/files_fixture.h"
#include "support/vn_test.h"
#include "vnrt.h"

namespace {

// Sends samples out through vn_tts_play_pcm and in through vn_stt_capture_mic, and compares them
// with the files behind the ALSA device. The fixture has to set ALSA_CONFIG_PATH before either
// call, and peer programs get the same path, so all of them share play.wav and in.raw. Samples are
// 64-bit on the caller's side and 16-bit mono on the device's, which is why the tests look at
// clamping on the way out and sign extension on the way in. The byte helpers copy in host order,
// which suits these little-endian files on a little-endian machine.
std::string raw16(const std::vector<int16_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
}

// An odd last byte is dropped: 5 bytes give 2 samples.
std::vector<int16_t> samples16(const std::string& bytes) {
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

// Copies instead of casting, so the offset need not be aligned. The caller makes sure that at + 4
// bytes exist.
uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class AudioIo : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ =
        dir_.write("asound.conf", "pcm.default { type file; slave.pcm { type null }; file \"" + (dir_ / "play.wav") +
                                      "\"; format \"wav\"; infile \"" + (dir_ / "in.raw") + "\" }\n");
    // Overwrites an earlier value, since each test has a directory of its own and must not use the
    // last one's device.
    setenv("ALSA_CONFIG_PATH", config_.c_str(), 1);
  }

  // The samples of the WAVE file the device wrote, with its rate, channels
  // and bits checked.
  std::vector<int16_t> played(uint32_t rate) const {
    const std::string b = vn_test::read_file(dir_ / "play.wav");
    EXPECT_GE(b.size(), 44u);
    // EXPECT does not end the function, so a short file has to leave here before the header
    // offsets are read.
    if (b.size() < 44) return {};
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 24), rate);
    EXPECT_EQ(b[22], 1);   // channels
    EXPECT_EQ(b[34], 16);  // bits
    // The RIFF header takes 12 bytes and a 16-byte format chunk with its own header 24, so data
    // can begin at 36 at the earliest. The samples follow 8 bytes later, after the chunk's name
    // and size, and run to the end of the file; the size field is not used.
    const size_t data = b.find("data", 36);
    EXPECT_NE(data, std::string::npos);
    return data == std::string::npos ? std::vector<int16_t>{} : samples16(b.substr(data + 8));
  }

  // Runs a peer program with the test's configuration.
  vn_test::ChildResult peer(const std::vector<std::string>& argv) const {
    return vn_test::run_child(argv, {{}, {"ALSA_CONFIG_PATH=" + config_}, 60000});
  }

  vn_test::TempDir dir_;
  std::string config_;
};

}  // namespace

TEST_F(AudioIo, PlaybackClampsEachSampleToSixteenBits) {
  // The values sit on both sides of each limit. Plain narrowing would turn 40000 into -25536
  // instead of 32767.
  const std::vector<int64_t> samples = {40000, -40000, 32767, -32768, 32768, -32769, 0, 1, -1, 12345, -12345};
  ASSERT_EQ(vn_tts_play_pcm(samples.data(), static_cast<int64_t>(samples.size()), 8000), 0);
  const std::vector<int16_t> got = played(8000);
  // The file may hold more than was played, so only its first 11 samples are compared.
  ASSERT_GE(got.size(), samples.size());
  EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(samples.size())),
            (std::vector<int16_t>{32767, -32768, 32767, -32768, 32767, -32768, 0, 1, -1, 12345, -12345}));
}

TEST_F(AudioIo, PeersReadTheRateChannelAndWidthPlayed) {
  // The lowest and highest rates accepted, with a tenth of a second each: 800 and 19200 samples.
  for (int64_t rate : {8000, 192000}) {
    std::vector<int64_t> samples(static_cast<size_t>(rate / 10));
    for (size_t i = 0; i < samples.size(); i++) samples[i] = static_cast<int64_t>(i % 2000) - 1000;
    ASSERT_EQ(vn_tts_play_pcm(samples.data(), rate / 10, rate), 0);
    const std::string wav = dir_ / "play.wav";
    const vn_test::ChildResult py = vn_test::run_child(
        {"/usr/bin/python3", "-c",
         "import wave, sys\nw = wave.open(sys.argv[1])\n"
         "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes() >= int(sys.argv[2]))",
         wav, std::to_string(rate / 10)});
    EXPECT_EQ(py.out, std::to_string(rate) + " 1 2 True\n") << py.err;
    const vn_test::ChildResult soxi = vn_test::run_child({"/usr/bin/soxi", "-r", wav});
    EXPECT_EQ(soxi.out, std::to_string(rate) + "\n") << soxi.err;
    EXPECT_EQ(vn_test::run_child({"/usr/bin/soxi", "-c", wav}).out, "1\n");
    EXPECT_EQ(vn_test::run_child({"/usr/bin/soxi", "-b", wav}).out, "16\n");
  }
}

TEST_F(AudioIo, AplayWritesTheSameSamples) {
  const int64_t rate = 22050, count = 5000;  // not a whole number of periods
  std::vector<int64_t> samples(count);
  std::vector<int16_t> raw(count);
  // One expression fills both vectors, so raw is what the device must receive. 7919 is odd, so the
  // 5000 values all differ, and they stay within 16 bits: i = 1 gives 7919 - 32768 = -24849.
  for (int64_t i = 0; i < count; i++)
    raw[static_cast<size_t>(i)] = static_cast<int16_t>(samples[static_cast<size_t>(i)] = (i * 7919) % 65536 - 32768);
  ASSERT_EQ(vn_tts_play_pcm(samples.data(), count, rate), 0);
  // Has to be read before aplay runs, because aplay writes to the same play.wav.
  const std::vector<int16_t> ours = played(rate);
  const std::string data = dir_.write("data.raw", raw16(raw));
  const vn_test::ChildResult aplay =
      peer({"/usr/bin/aplay", "-q", "-t", "raw", "-f", "S16_LE", "-c", "1", "-r", std::to_string(rate), data});
  ASSERT_EQ(aplay.exit_code, 0) << aplay.err;
  const std::vector<int16_t> theirs = played(rate);
  // aplay pads its last period with silence.
  ASSERT_GE(ours.size(), raw.size());
  ASSERT_GE(theirs.size(), raw.size());
  EXPECT_EQ(std::vector<int16_t>(ours.begin(), ours.begin() + count), raw);
  EXPECT_EQ(std::vector<int16_t>(theirs.begin(), theirs.begin() + count), raw);
}

TEST_F(AudioIo, CaptureSignExtendsEverySixteenBitValueAsArecordReadsIt) {
  std::vector<int16_t> ramp(65536);
  // Every 16-bit value once, from -32768 at index 0 to 32767 at index 65535.
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<int16_t>(static_cast<int32_t>(i) - 32768);
  dir_.write("in.raw", raw16(ramp));
  // 99999 is no 16-bit value, so a sample that was never written cannot pass for a captured one.
  std::vector<int64_t> out(ramp.size(), 99999);
  ASSERT_EQ(vn_stt_capture_mic(out.data(), 65536, 16000), 65536);
  for (size_t i = 0; i < ramp.size(); i++) ASSERT_EQ(out[i], static_cast<int64_t>(i) - 32768) << i;
  const std::string rec = dir_ / "rec.raw";
  const vn_test::ChildResult arecord =
      peer({"/usr/bin/arecord", "-q", "-t", "raw", "-f", "S16_LE", "-c", "1", "-r", "16000", "-s", "65536", rec});
  ASSERT_EQ(arecord.exit_code, 0) << arecord.err;
  EXPECT_EQ(samples16(vn_test::read_file(rec)), ramp);
}

TEST_F(AudioIo, CountsRatesAndBuffersOutsideTheLimitsAreRefused) {
  // Only 32 samples of input, yet the longest capture at the end still returns its full count.
  dir_.write("in.raw", std::string(64, '\0'));
  // One element more than 30 seconds at 8000, so even the refused count of 240001 lies within the
  // buffer. The playback buffer below is sized the same way for 300 seconds.
  std::vector<int64_t> buf(8000 * 30 + 1);
  const int64_t* none = nullptr;
  EXPECT_EQ(vn_tts_play_pcm(none, 1, 8000), -1);
  EXPECT_EQ(vn_stt_capture_mic(nullptr, 1, 8000), -1);
  struct Case {
    int64_t count, rate;
  };
  // Each case is just outside a limit: a rate one below 8000 or one above 192000, and a count of 0
  // or less.
  for (const Case& c : {Case{1, 7999}, Case{1, 192001}, Case{0, 8000}, Case{-1, 8000}}) {
    EXPECT_EQ(vn_tts_play_pcm(buf.data(), c.count, c.rate), -1) << c.count << " " << c.rate;
    EXPECT_EQ(vn_stt_capture_mic(buf.data(), c.count, c.rate), -1) << c.count << " " << c.rate;
  }
  EXPECT_EQ(vn_stt_capture_mic(buf.data(), 30 * 8000 + 1, 8000), -1);
  std::vector<int64_t> five_minutes(300 * 8000 + 1);
  EXPECT_EQ(vn_tts_play_pcm(five_minutes.data(), 300 * 8000 + 1, 8000), -1);
  // The longest of each is accepted; the null device plays at once.
  EXPECT_EQ(vn_stt_capture_mic(buf.data(), 30 * 8000, 8000), 30 * 8000);
  EXPECT_EQ(vn_tts_play_pcm(five_minutes.data(), 300 * 8000, 8000), 0);
}

TEST_F(AudioIo, WithoutADefaultDeviceBothCallsFailWithoutAWord) {
  // A valid configuration that lacks only pcm.default, so opening the device is what fails.
  const std::string empty = dir_.write("none.conf", "pcm.other { type null }\n");
  const vn_test::ChildResult r =
      vn_test::run_child({vn_test::helper_path("audio_calls")}, {{}, {"ALSA_CONFIG_PATH=" + empty}, 60000});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "-1 -1\n");
  // ALSA's library prints its errors to stderr by default, so an empty stream means the calls keep
  // it quiet. A child process makes that stream easy to capture.
  EXPECT_EQ(r.err, "");
}
