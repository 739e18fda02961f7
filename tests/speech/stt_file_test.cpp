// vn-sanitize: address
// The speech-to-text model file: byte-exact round trips, version-1 files,
// and files that are damaged in any way load as nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "speech/speech.h"
#include "speech/tone_mel.h"
#include "support/vn_test.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// These tests train a tiny model, save it, then alter the file's bytes or surroundings and check
// what saves and loads. The fixture gives a test its own temporary directory, turns models into
// byte vectors and feeds edited vectors back to the loader. A version-2 file is a 44-byte header,
// the network block with its CRC, a 20-byte decoder block and, if flagged there, the language
// model. The offsets hold for context 1 and hidden 8 only, so new settings in trained_model need a
// new network_block_size. Several tests compare separately trained models, which must come out
// byte for byte equal.
constexpr size_t kNetworkAt = 44;

class SttFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vn_stt_file_XXXXXX").string();
    // mkdtemp replaces the six X characters inside tmpl itself, so the path is taken from tmpl
    // only after the call has succeeded.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Removal needs write access to subdirectories, so a test that closes one has to open it again
  // before it ends.
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  Bytes read(const std::string& name) const {
    const std::string s = vn_test::read_file(path(name));
    return Bytes(s.begin(), s.end());
  }
  void write(const std::string& name, const Bytes& b) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a load
    // that follows sees the whole file.
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Loads bytes as a model file; the handle is freed again.
  bool loads(const Bytes& b) const {
    // The probe stays in the directory until TearDown or the next probe; a test that counts
    // directory entries has to allow for it.
    write("probe.bin", b);
    const int64_t h = vn_speech_stt_load(path("probe.bin").c_str());
    if (h) {
      EXPECT_EQ(vn_speech_stt_free(h), 0);
    }
    return h != 0;
  }

  // A trained model (context 1, hidden 8), optionally with a language model.
  static int64_t trained_model(bool with_lm) {
    // The caller owns the handle and must free it. The arguments are fixed so that separate calls
    // give models that save to the same bytes.
    const int64_t h = vn_speech_stt_create(8, 1, 11);
    const auto mel = tone_mel::mel_for("ab");
    const auto labels = tone_mel::symbols_of("ab");
    double loss;
    // One step is enough, but it is needed: an untrained model cannot be saved. A frame has 80 mel
    // values, so size / 80 is the frame count.
    EXPECT_EQ(vn_speech_stt_train(h, mel.data(), static_cast<int64_t>(mel.size() / 80), labels.data(), 2, 5000, &loss), 0);
    if (with_lm) {
      const auto text = tone_mel::symbols_of("a bad cab");
      // Text training has to come before the decoder call, because a non-zero alpha is refused
      // while the model has no language model.
      EXPECT_EQ(vn_speech_stt_text_train(h, text.data(), static_cast<int64_t>(text.size())), 0);
      EXPECT_EQ(vn_speech_stt_decoder(h, 12, 700000, 1500000), 0);
    }
    return h;
  }

  // Besides returning the bytes this leaves model.bin in the directory; the failed-save test saves
  // over that file and the long-name test counts it.
  Bytes saved(bool with_lm) {
    const int64_t h = trained_model(with_lm);
    EXPECT_EQ(vn_speech_stt_save(h, path("model.bin").c_str()), 0);
    EXPECT_EQ(vn_speech_stt_free(h), 0);
    return read("model.bin");
  }

  fs::path dir_;
};

// With 3 * 80 = 240 inputs, 8 hidden units and 29 outputs there are 8 * (240 + 29 + 1) + 29 = 2189
// parameters. At 12 bytes each they take 26268 bytes; the 24 bytes in front and the CRC behind
// make 26296. The decoder block therefore starts at 44 + 26296 = 26340.
size_t network_block_size() { return 24 + 12 * static_cast<size_t>(8 * (240 + 29 + 1) + 29) + 4; }
size_t decoder_at() { return kNetworkAt + network_block_size(); }

// Writes in the byte order of the host; at + 4 must not exceed b.size().
void put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Renews the decoder CRC after an edit, so that a refusal comes from the check on the value and
// not from the checksum. The struct is copied straight from and to the file, so its layout has to
// match the 20-byte block.
void reseal_decoder(Bytes& b) {
  vn_stt_decoder_settings d;
  std::memcpy(&d, b.data() + decoder_at(), sizeof d);
  d.crc = vn_stt_decoder_crc(&d);
  std::memcpy(b.data() + decoder_at(), &d, sizeof d);
}

// The version-1 form of a version-2 file without language model.
Bytes as_version_1(Bytes b) {
  // Byte 6 is the last digit of the magic. It has to change together with the version number, as a
  // mismatch is refused. The network CRC starts at byte 44, so these header edits need no new
  // checksum.
  b[6] = '1';
  put32(b, 8, 1);
  b.resize(decoder_at());
  return b;
}

}  // namespace

TEST_F(SttFile, SaveAndLoadRoundTripByteForByte) {
  for (bool with_lm : {false, true}) {
    const int64_t h = trained_model(with_lm);
    ASSERT_EQ(vn_speech_stt_save(h, path("a.bin").c_str()), 0);
    const int64_t back = vn_speech_stt_load(path("a.bin").c_str());
    ASSERT_NE(back, 0);
    ASSERT_EQ(vn_speech_stt_save(back, path("b.bin").c_str()), 0);
    const Bytes a = read("a.bin");
    EXPECT_EQ(a, read("b.bin"));
    // That is 26360 bytes without a language model and 2956536 with one.
    EXPECT_EQ(a.size(), decoder_at() + 20 + (with_lm ? 2930176 : 0));
    // Eight bytes include the NUL that ends the magic.
    EXPECT_EQ(std::memcmp(a.data(), "VNSTT02", 8), 0);
    // The loaded model is the same model: same step count, same transcript.
    EXPECT_EQ(vn_speech_stt_steps(back), 1);
    const auto mel = tone_mel::mel_for("ba");
    char t1[64], t2[64];
    const int64_t T = static_cast<int64_t>(mel.size() / 80);
    // The return value is only a length, so the texts are compared as well.
    EXPECT_EQ(vn_speech_stt_predict(h, mel.data(), T, t1, 64), vn_speech_stt_predict(back, mel.data(), T, t2, 64));
    EXPECT_STREQ(t1, t2);
    vn_stt_model* m = vn_stt_lookup(back);
    ASSERT_NE(m, nullptr);
    // Without a decoder call the model keeps beam 16 and zero weights, and these defaults have to
    // survive the file too.
    EXPECT_EQ(m->beam, with_lm ? 12 : 16);
    EXPECT_EQ(m->alpha, with_lm ? 700000 : 0);
    EXPECT_EQ(m->beta, with_lm ? 1500000 : 0);
    // "a bad cab" has 9 symbols, its spaces included.
    EXPECT_EQ(vn_char_lm_total(m->lm), with_lm ? 9u : 0u);
    vn_stt_release(m);
    EXPECT_EQ(vn_speech_stt_free(h), 0);
    EXPECT_EQ(vn_speech_stt_free(back), 0);
  }
}

TEST_F(SttFile, VersionOneFilesLoadWithDefaultDecoderSettings) {
  const Bytes v1 = as_version_1(saved(false));
  write("v1.bin", v1);
  const int64_t h = vn_speech_stt_load(path("v1.bin").c_str());
  ASSERT_NE(h, 0);
  vn_stt_model* m = vn_stt_lookup(h);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->beam, 16);
  EXPECT_EQ(m->alpha, 0);
  EXPECT_EQ(m->beta, 0);
  EXPECT_EQ(m->lm, nullptr);
  vn_stt_release(m);
  // Saved again, it becomes a version-2 file with those settings.
  ASSERT_EQ(vn_speech_stt_save(h, path("v2.bin").c_str()), 0);
  const Bytes v2 = read("v2.bin");
  ASSERT_EQ(v2.size(), v1.size() + 20);
  EXPECT_EQ(std::memcmp(v2.data(), "VNSTT02", 8), 0);
  // Up to the end of the network block only bytes 0 to 11, the magic and the version number, may
  // differ.
  EXPECT_TRUE(std::equal(v1.begin() + 12, v1.end(), v2.begin() + 12));
  vn_stt_decoder_settings d;
  std::memcpy(&d, v2.data() + decoder_at(), sizeof d);
  EXPECT_EQ(d.beam, 16u);
  EXPECT_EQ(d.alpha + d.beta + d.lm_flag, 0u);
  EXPECT_EQ(vn_speech_stt_free(h), 0);
}

TEST_F(SttFile, TruncatedOrExtendedFilesDoNotLoad) {
  const Bytes good = saved(true);
  const size_t lm_at = decoder_at() + 20;
  // The cuts fall inside the header, on block boundaries and inside the blocks. At decoder_at()
  // the file is as long as a version-1 file, but version 2 calls for a decoder block; at lm_at the
  // decoder flag still announces a language model that is not there.
  for (size_t len : {size_t{0}, size_t{5}, size_t{8}, size_t{40}, kNetworkAt, kNetworkAt + 30, decoder_at() - 1,
                     decoder_at(), decoder_at() + 19, lm_at, lm_at + 12, lm_at + 100000, good.size() - 4,
                     good.size() - 1}) {
    EXPECT_FALSE(loads(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)))) << "cut at " << len;
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(loads(longer));
  Bytes v1 = as_version_1(saved(false));
  // The version-1 form has to load first, so that the refusal below can only come from the extra
  // byte.
  EXPECT_TRUE(loads(v1));
  v1.push_back('x');
  EXPECT_FALSE(loads(v1));
  // The untouched file still loads after all the refusals, so the cuts and the added byte were
  // their cause.
  EXPECT_TRUE(loads(good));
}

TEST_F(SttFile, DamagedFilesDoNotLoad) {
  const Bytes good = saved(true);
  const size_t lm_at = decoder_at() + 20;
  // Plain bit flips are left to the checksums, while the cases with a valid CRC reach the range
  // checks behind them. Context 2 is within the limits but would mean 5 * 80 = 400 inputs, which
  // the stored network does not have; context 11 and hidden 7 are just outside the limits of 10
  // and 8.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
  } cases[] = {
      {"magic VNSTT03", [](Bytes& b) { b[6] = '3'; }},
      {"magic VNTTS01", [](Bytes& b) { std::memcpy(b.data(), "VNTTS01", 8); }},
      {"no NUL after the magic", [](Bytes& b) { b[7] = ' '; }},
      {"version 1 under magic 2", [](Bytes& b) { put32(b, 8, 1); }},
      {"byte-order mark", [](Bytes& b) { put32(b, 12, 0x04030201); }},
      {"sample rate", [](Bytes& b) { put32(b, 16, 22050); }},
      {"window", [](Bytes& b) { put32(b, 20, 401); }},
      {"FFT size", [](Bytes& b) { put32(b, 24, 1024); }},
      {"hop", [](Bytes& b) { put32(b, 28, 80); }},
      {"mel bins", [](Bytes& b) { put32(b, 32, 40); }},
      {"context of another shape", [](Bytes& b) { put32(b, 36, 2); }},
      {"context 11", [](Bytes& b) { put32(b, 36, 11); }},
      {"hidden 7", [](Bytes& b) { put32(b, 40, 7); }},
      {"flipped network byte", [](Bytes& b) { b[kNetworkAt + 100] ^= 0x01; }},
      {"flipped network CRC", [](Bytes& b) { b[decoder_at() - 1] ^= 0x40; }},
      {"flipped decoder bit", [](Bytes& b) { b[decoder_at() + 4] ^= 0x02; }},
      {"flipped decoder CRC", [](Bytes& b) { b[decoder_at() + 16] ^= 0x01; }},
      {"flipped language-model byte", [=](Bytes& b) { b[lm_at + 5000] ^= 0x08; }},
      {"flipped language-model CRC", [](Bytes& b) { b.back() ^= 0x01; }},
      {"beam 0 with a valid CRC", [](Bytes& b) { put32(b, decoder_at(), 0); reseal_decoder(b); }},
      {"beam 129 with a valid CRC", [](Bytes& b) { put32(b, decoder_at(), 129); reseal_decoder(b); }},
      {"alpha 2000001 with a valid CRC", [](Bytes& b) { put32(b, decoder_at() + 4, 2000001); reseal_decoder(b); }},
      {"beta 5000001 with a valid CRC", [](Bytes& b) { put32(b, decoder_at() + 8, 5000001); reseal_decoder(b); }},
      {"flag 2 with a valid CRC", [](Bytes& b) { put32(b, decoder_at() + 12, 2); reseal_decoder(b); }},
      {"alpha without a language model",
       [=](Bytes& b) {
         // Flag and block go but alpha stays at 700000, a weight for a language model the file no
         // longer has.
         put32(b, decoder_at() + 12, 0);
         reseal_decoder(b);
         b.resize(lm_at);
       }},
  };
  for (const auto& c : cases) {
    // A fresh copy keeps the damage of one case out of the next.
    Bytes b = good;
    c.edit(b);
    EXPECT_FALSE(loads(b)) << c.what;
  }
  // An untrained network (step count 0) is not a model file either.
  Bytes b = good;
  // The step count is the 8-byte field 16 bytes into the network block. The CRC is renewed over
  // the block without its own last 4 bytes, so the zero count alone is what makes the load fail.
  std::memset(b.data() + kNetworkAt + 16, 0, 8);
  const uint32_t crc = ~vn_speech_crc32(0xFFFFFFFFu, b.data() + kNetworkAt, network_block_size() - 4);
  put32(b, decoder_at() - 4, crc);
  EXPECT_FALSE(loads(b));
  // Without alpha the flag may be dropped along with the block.
  b = good;
  // Beta keeps its 1500000 here: unlike alpha it needs no language model.
  put32(b, decoder_at() + 4, 0);
  put32(b, decoder_at() + 12, 0);
  reseal_decoder(b);
  b.resize(lm_at);
  EXPECT_TRUE(loads(b));
}

TEST_F(SttFile, PathsAndModelsThatCannotBeSaved) {
  const int64_t fresh = vn_speech_stt_create(8, 0, 1);
  EXPECT_EQ(vn_speech_stt_save(fresh, path("never.bin").c_str()), -1);  // untrained
  EXPECT_FALSE(fs::exists(path("never.bin")));
  const int64_t h = trained_model(false);
  const std::string long_path(4097, 'a');
  EXPECT_EQ(vn_speech_stt_save(h, nullptr), -1);
  EXPECT_EQ(vn_speech_stt_save(h, ""), -1);
  EXPECT_EQ(vn_speech_stt_save(h, long_path.c_str()), -1);
  EXPECT_EQ(vn_speech_stt_save(h, path("missing/dir/m.bin").c_str()), -1);
  EXPECT_EQ(vn_speech_stt_save(h, "/dev/full"), -1);  // the writes fail
  EXPECT_EQ(vn_speech_stt_save(0, path("m.bin").c_str()), -1);
  EXPECT_EQ(vn_speech_stt_load(nullptr), 0);
  EXPECT_EQ(vn_speech_stt_load(""), 0);
  EXPECT_EQ(vn_speech_stt_load(long_path.c_str()), 0);
  EXPECT_EQ(vn_speech_stt_load(path("absent.bin").c_str()), 0);
  EXPECT_EQ(vn_speech_stt_load(dir_.string().c_str()), 0);  // a directory
  // A backslash separates directories, as on the language's home system.
  fs::create_directories(dir_ / "sub");
  // dir_ itself contains slashes, so this path mixes both separators.
  const std::string windows_style = dir_.string() + "\\sub\\m.bin";
  ASSERT_EQ(vn_speech_stt_save(h, windows_style.c_str()), 0);
  // If the backslashes were taken literally, the save would create an oddly named file beside dir_
  // and the load below would still find it; this check tells the two apart.
  EXPECT_TRUE(fs::exists(dir_ / "sub" / "m.bin"));
  const int64_t back = vn_speech_stt_load(windows_style.c_str());
  EXPECT_NE(back, 0);
  EXPECT_EQ(vn_speech_stt_free(back), 0);
  EXPECT_EQ(vn_speech_stt_free(h), 0);
  EXPECT_EQ(vn_speech_stt_free(fresh), 0);
}

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

TEST_F(SttFile, AFailedSaveKeepsThePreviousFile) {
  const Bytes before = saved(true);
  ASSERT_FALSE(before.empty());
  // In a child whose files may not grow past 64 KiB, saving the same model
  // again fails part way through the language model.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Beyond the limit the kernel sends SIGXFSZ, which would kill the child. Once it is ignored,
    // the write fails with an error that the save can report.
    signal(SIGXFSZ, SIG_IGN);
    // Header, network and decoder block take 26360 bytes and fit; the 2930176 bytes of the
    // language model do not. The limit applies to the child alone.
    struct rlimit lim = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &lim);
    const int64_t h = trained_model(true);
    // _exit skips TearDown and exit handlers, so the child cannot remove the directory the parent
    // is about to inspect.
    _exit(vn_speech_stt_save(h, path("model.bin").c_str()) == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
  EXPECT_EQ(read("model.bin"), before);
  // Nothing is left behind beside it.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() != "model.bin";
  EXPECT_EQ(entries, 0u);
}

TEST_F(SttFile, LongestFileNamesSaveAndLoad) {
  // A name may use all 255 bytes a directory entry allows; the file written
  // on the way must fit there too.
  const Bytes model = saved(false);
  for (size_t length : {230u, 240u, 255u}) {
    const std::string name(length, 'm');
    const int64_t h = trained_model(false);
    EXPECT_EQ(vn_speech_stt_save(h, path(name).c_str()), 0) << length;
    EXPECT_EQ(vn_speech_stt_free(h), 0);
    // The model is trained anew for each name and still has to give the bytes of model.bin.
    EXPECT_EQ(read(name), model) << length;
    const int64_t back = vn_speech_stt_load(path(name).c_str());
    EXPECT_NE(back, 0) << length;
    if (back) {
      EXPECT_EQ(vn_speech_stt_free(back), 0);
    }
  }
  const auto entries = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  EXPECT_EQ(entries, 4);  // model.bin and the three long names, nothing else
}

TEST_F(SttFile, AWritableFileInADirectoryClosedToNewNamesIsSaved) {
  const Bytes model = saved(false);
  // The directory takes no new names from the saving process, the file in it
  // is writable: as root the save runs as nobody, otherwise the directory is
  // made read-only for its owner.
  const bool root = geteuid() == 0;
  // mkdtemp opens the directory to its owner only; another user needs these rights to reach
  // closed/ inside it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string closed = path("closed");
  fs::create_directory(closed);
  // This must come before closed loses its write permission, after which an ordinary owner could
  // not create the file.
  write("closed/model.bin", Bytes{'o', 'l', 'd'});
  // Mode 0666 lets the unprivileged user write the file even though root owns it.
  fs::permissions(closed + "/model.bin", fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec |
                                                            fs::perms::others_exec));
  fs::permissions(closed, root ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec
                               : fs::perms::owner_read | fs::perms::owner_exec);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group has to change first, because after setuid the process may no longer change it.
    // Status 2 tells a failed switch from a failed save, which gives 1.
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    const int64_t h = trained_model(false);
    _exit(vn_speech_stt_save(h, (closed + "/model.bin").c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Reopened before the checks below: a failing ASSERT returns at once, and TearDown could not
  // empty a directory that is still closed.
  fs::permissions(closed, fs::perms::owner_all);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have succeeded";
  EXPECT_EQ(read("closed/model.bin"), model);
}

TEST_F(SttFile, SavingOverAFileKeepsItsPermissions) {
  // Modes 0600 and 0666 catch a lost mode in both directions: under umask 022 a newly created file
  // would typically get 0644, wider than the first and narrower than the second.
  for (fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read | fs::perms::others_write}) {
    write("private.bin", Bytes{'o', 'l', 'd'});
    fs::permissions(path("private.bin"), mode);
    const int64_t h = trained_model(false);
    EXPECT_EQ(vn_speech_stt_save(h, path("private.bin").c_str()), 0);
    EXPECT_EQ(vn_speech_stt_free(h), 0);
    EXPECT_EQ(fs::status(path("private.bin")).permissions(), mode);
    // The old content has 3 bytes, so a greater size shows that the model was really written.
    EXPECT_GT(read("private.bin").size(), 3u);
  }
}
