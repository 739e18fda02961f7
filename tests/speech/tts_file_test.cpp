// vn-sanitize: address
// The text-to-speech model file: byte-exact round trips, and files that are
// damaged in any way load as nothing.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>

#include "core/files_fixture.h"
#include "speech/speech.h"
#include "speech/tts_fixture.h"

namespace {

// Checks the byte layout of a saved text-to-speech model and which files and paths are turned
// down. The constants place each part of a width-8 model file, and the helpers overwrite a field
// there and then make the block's CRC match again, so that a refusal comes from the field and not
// from the checksum. The fixture trains a small model, saves it into a temporary directory and
// tries edited bytes by loading them. The last test breaks a save off half way and expects the
// older file to be intact.
constexpr size_t kAcousticAt = 40;

// A block is a 24-byte head, 12 bytes per parameter and a closing 4-byte CRC. The tests below
// overwrite the step count, a 64-bit value at offset 16 of the head.
size_t block_size(size_t parameters) { return 24 + 12 * parameters + 4; }
// Hidden 8: 8 x (147 + 80 + 1) + 80 parameters; the duration network has
// 32 x (145 + 1 + 1) + 1.
const size_t kDurationAt = kAcousticAt + block_size(8 * 228 + 80);
// At width 8 the acoustic block has 1904 parameters and 22876 bytes, so the duration block starts
// at 22916. Its 4705 parameters take 56488 bytes, which makes a file of 79404.
const size_t kFileSize = kDurationAt + block_size(32 * 147 + 1);

// Copies in the machine's own byte order to any offset, aligned or not. The string must already
// reach past the written bytes, as nothing here grows it.
void put32(std::string& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(std::string& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

// Restores the CRC at the end of the block that starts at `at`.
void reseal(std::string& b, size_t at, size_t size) {
  // The CRC function works on the running register, so the starting value and the final inversion
  // are supplied here. The last 4 bytes are left out because they hold the result.
  const uint32_t crc = ~vn_speech_crc32(0xFFFFFFFFu, b.data() + at, size - 4);
  put32(b, at + size - 4, crc);
}

class TtsFile : public ::testing::Test {
 protected:
  // A model of hidden width 8 trained `steps` steps.
  static int64_t trained(int steps = 2) {
    const int64_t h = vn_speech_tts_create(8, 21);
    const tts_fixture::Utterance u = tts_fixture::speech();
    double loss;
    // Rates are in millionths: 10000 is a learning rate of 0.01. At least one step is needed,
    // since an untrained model cannot be saved.
    for (int i = 0; i < steps; i++) EXPECT_EQ(tts_fixture::train(h, u, 10000, &loss), 0);
    return h;
  }
  // Leaves model.bin in dir_ after returning its bytes; AFailedSaveKeepsThePreviousFile relies on
  // that file still being there.
  std::string saved() {
    const int64_t h = trained();
    EXPECT_EQ(vn_speech_tts_save(h, (dir_ / "model.bin").c_str()), 0);
    EXPECT_EQ(vn_speech_tts_free(h), 0);
    return vn_test::read_file(dir_ / "model.bin");
  }
  // Loads bytes as a model file; the handle is freed again.
  bool loads(const std::string& bytes) {
    // Each call overwrites the same probe.bin. A handle of 0 means that nothing was loaded, so
    // there is nothing to free.
    const int64_t h = vn_speech_tts_load(dir_.write("probe.bin", bytes).c_str());
    if (h) {
      EXPECT_EQ(vn_speech_tts_free(h), 0);
    }
    return h != 0;
  }
  vn_test::TempDir dir_;
};

}  // namespace

TEST_F(TtsFile, SaveLoadSaveIsByteIdenticalAndTheModelTheSame) {
  const int64_t h = trained(3);
  const std::string a = dir_ / "a.bin", b = dir_ / "b.bin";
  ASSERT_EQ(vn_speech_tts_save(h, a.c_str()), 0);
  const int64_t back = vn_speech_tts_load(a.c_str());
  ASSERT_NE(back, 0);
  // Bit 40, generation 1 (256) and slot 2: the model being compared still occupies slot 1. This
  // holds only while no earlier test in the process has used the slots.
  EXPECT_EQ(back, (int64_t{1} << 40) + 258);
  ASSERT_EQ(vn_speech_tts_save(back, b.c_str()), 0);
  const std::string bytes = vn_test::read_file(a);
  EXPECT_EQ(bytes, vn_test::read_file(b));
  ASSERT_EQ(bytes.size(), kFileSize);
  // Comparing 8 bytes takes in the NUL that ends the literal, which is part of the magic.
  EXPECT_EQ(std::memcmp(bytes.data(), "VNTTS01", 8), 0);
  // Version, byte-order mark, sample rate, window, FFT size, hop, mel bins and hidden width, at
  // offsets 8 to 36 in steps of 4. The damage cases below change them one at a time.
  const int32_t header[8] = {1, 0x01020304, 16000, 400, 512, 160, 80, 8};
  EXPECT_EQ(std::memcmp(bytes.data() + 8, header, sizeof header), 0);
  EXPECT_EQ(vn_speech_tts_steps(back), 3);
  // The loaded model speaks as the saved one does.
  const std::vector<int64_t> text = tone_mel::symbols_of("cheese");
  std::vector<int64_t> m1(3000 * 80), m2(3000 * 80);
  const int64_t n = vn_speech_tts_mel(h, text.data(), 6, m1.data(), 3000, 1000000);
  ASSERT_GT(n, 0);
  EXPECT_EQ(vn_speech_tts_mel(back, text.data(), 6, m2.data(), 3000, 1000000), n);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(vn_speech_tts_free(h), 0);
  EXPECT_EQ(vn_speech_tts_free(back), 0);
}

TEST_F(TtsFile, DamagedFilesDoNotLoad) {
  const std::string good = saved();
  ASSERT_EQ(good.size(), kFileSize);
  const size_t acoustic_size = kDurationAt - kAcousticAt, duration_size = kFileSize - kDurationAt;
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
  } cases[] = {
      {"an appended byte", [](std::string& b) { b.push_back('\0'); }},
      {"the last byte cut", [](std::string& b) { b.pop_back(); }},
      {"cut inside the duration block", [](std::string& b) { b.resize(kDurationAt + 100); }},
      {"cut after the acoustic block", [](std::string& b) { b.resize(kDurationAt); }},
      {"cut inside the header", [](std::string& b) { b.resize(20); }},
      {"empty", [](std::string& b) { b.clear(); }},
      {"magic VNTTS02", [](std::string& b) { b[6] = '2'; }},
      {"magic VNSTT02", [](std::string& b) { std::memcpy(&b[0], "VNSTT02", 8); }},
      {"no NUL after the magic", [](std::string& b) { b[7] = ' '; }},
      {"version 2", [](std::string& b) { put32(b, 8, 2); }},
      {"byte-order mark", [](std::string& b) { put32(b, 12, 0x04030201); }},
      {"sample rate", [](std::string& b) { put32(b, 16, 22050); }},
      {"window", [](std::string& b) { put32(b, 20, 401); }},
      {"FFT size", [](std::string& b) { put32(b, 24, 1024); }},
      {"hop", [](std::string& b) { put32(b, 28, 80); }},
      {"mel bins", [](std::string& b) { put32(b, 32, 40); }},
      {"a wrong hidden width", [](std::string& b) { put32(b, 36, 16); }},
      {"hidden 7", [](std::string& b) { put32(b, 36, 7); }},
      {"hidden 257", [](std::string& b) { put32(b, 36, 257); }},
      {"a flipped CRC byte", [](std::string& b) { b[kDurationAt - 2] ^= 0x10; }},
      {"a flipped duration byte", [](std::string& b) { b[kDurationAt + 300] ^= 0x01; }},
      {"unequal step counts",
       [=](std::string& b) {
         // The saved model has 2 steps in both blocks, so 3 in one of them is a mismatch.
         // Resealing keeps the CRC from being the reason for the refusal.
         put64(b, kDurationAt + 16, 3);
         reseal(b, kDurationAt, duration_size);
       }},
      {"no steps",
       [=](std::string& b) {
         put64(b, kAcousticAt + 16, 0);
         put64(b, kDurationAt + 16, 0);
         reseal(b, kAcousticAt, acoustic_size);
         reseal(b, kDurationAt, duration_size);
       }},
      {"the blocks swapped",
       [=](std::string& b) {
         // Whole blocks move, so the file length and both CRCs stay right and only the order is
         // wrong.
         b = b.substr(0, kAcousticAt) + b.substr(kDurationAt) + b.substr(kAcousticAt, acoustic_size);
       }},
  };
  for (const Case& c : cases) {
    std::string b = good;
    c.edit(b);
    EXPECT_FALSE(loads(b)) << c.what;
  }
  // Equal step counts other than the saved ones are a model like any other.
  std::string b = good;
  // This load also proves that reseal writes a CRC the loader accepts, without which the refusals
  // of edited step counts above would show nothing.
  put64(b, kAcousticAt + 16, 7);
  put64(b, kDurationAt + 16, 7);
  reseal(b, kAcousticAt, acoustic_size);
  reseal(b, kDurationAt, duration_size);
  EXPECT_TRUE(loads(b));
  EXPECT_TRUE(loads(good));
}

TEST_F(TtsFile, PathsAndModelsThatCannotBeSaved) {
  const int64_t fresh = vn_speech_tts_create(8, 1);
  EXPECT_EQ(vn_speech_tts_save(fresh, (dir_ / "never.bin").c_str()), -1);  // untrained
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.bin"));
  const int64_t h = trained();
  // One character more than 4096, the usual PATH_MAX on Linux.
  const std::string long_path(4097, 'a');
  const std::string ok = dir_ / "m.bin";
  EXPECT_EQ(vn_speech_tts_save(h, nullptr), -1);
  EXPECT_EQ(vn_speech_tts_save(h, ""), -1);
  EXPECT_EQ(vn_speech_tts_save(h, long_path.c_str()), -1);
  EXPECT_EQ(vn_speech_tts_save(h, (dir_ / "missing/dir/m.bin").c_str()), -1);
  EXPECT_EQ(vn_speech_tts_save(h, "/dev/full"), -1);   // the writes fail
  EXPECT_EQ(vn_speech_tts_save(257, ok.c_str()), -1);  // a speech-to-text handle
  EXPECT_EQ(vn_speech_tts_load(nullptr), 0);
  EXPECT_EQ(vn_speech_tts_load(""), 0);
  EXPECT_EQ(vn_speech_tts_load(long_path.c_str()), 0);
  EXPECT_EQ(vn_speech_tts_load((dir_ / "absent.bin").c_str()), 0);
  EXPECT_EQ(vn_speech_tts_load(dir_.path().c_str()), 0);  // a directory
  // A speech-to-text model file is not a text-to-speech one.
  const int64_t stt = vn_speech_stt_create(8, 0, 1);
  const std::vector<int64_t> mel = tone_mel::mel_for("ab"), labels = tone_mel::symbols_of("ab");
  double loss;
  // "ab" gives 20 hops or 3200 samples, hence 18 frames of 80 values.
  ASSERT_EQ(vn_speech_stt_train(stt, mel.data(), static_cast<int64_t>(mel.size() / 80), labels.data(), 2, 1000, &loss),
            0);
  ASSERT_EQ(vn_speech_stt_save(stt, ok.c_str()), 0);
  EXPECT_EQ(vn_speech_tts_load(ok.c_str()), 0);
  EXPECT_EQ(vn_speech_stt_free(stt), 0);
  EXPECT_EQ(vn_speech_tts_free(h), 0);
  EXPECT_EQ(vn_speech_tts_free(fresh), 0);
}

TEST_F(TtsFile, AFailedSaveKeepsThePreviousFile) {
  const std::string before = saved();
  ASSERT_EQ(before.size(), kFileSize);
  // In a child whose files may not grow past 64 KiB, saving a model again
  // fails part way through the duration block.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ would kill the child at the limit; ignored, it lets the write fail with
    // an error that the save can report.
    signal(SIGXFSZ, SIG_IGN);
    // 65536 lies between the start of the duration block at 22916 and the end of the file at
    // 79404.
    struct rlimit lim = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &lim);
    // Five steps instead of two make the new contents differ from the old, so a replaced file
    // could not pass for the previous one.
    const int64_t h = trained(5);
    // _exit skips destructors and exit handlers, so the child neither cleans up the directory it
    // shares with the parent nor goes on with the test run.
    _exit(vn_speech_tts_save(h, (dir_ / "model.bin").c_str()) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
  EXPECT_EQ(vn_test::read_file(dir_ / "model.bin"), before);
  // Nothing is left behind beside it.
  size_t entries = 0;
  // Adds 1 for each entry with another name, such as a partly written temporary file.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) entries += e.path().filename() != "model.bin";
  EXPECT_EQ(entries, 0u);
}
