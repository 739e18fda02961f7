// A model save killed anywhere leaves the old file or the new one, whole,
// and nothing beside it, whether it goes onto the file or through a
// symbolic link, which stays a link to the replaced file.  The helper loads the new model from a
// file of its own, says so, and saves it; the test kills it once it has
// written a twentieth more of the file each time.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/files_fixture.h"
#include "speech/tone_mel.h"
#include "speech/tts_fixture.h"
#include "support/kill_fixture.h"

namespace {

struct Kind {
  const char* name;
  const char* helper_mode;
  int64_t (*trained)(int64_t hidden, int64_t seed);
  int64_t (*save)(int64_t handle, const char* path);
  int64_t (*release)(int64_t handle);
};

int64_t trained_stt(int64_t hidden, int64_t seed) {
  const int64_t h = vn_speech_stt_create(hidden, hidden > 8 ? 10 : 1, seed);
  const auto mel = tone_mel::mel_for("ab");
  const auto labels = tone_mel::symbols_of("ab");
  double loss;
  EXPECT_EQ(vn_speech_stt_train(h, mel.data(), static_cast<int64_t>(mel.size() / 80), labels.data(), 2, 5000, &loss), 0);
  return h;
}

int64_t trained_tts(int64_t hidden, int64_t seed) {
  const int64_t h = vn_speech_tts_create(hidden, seed);
  double loss;
  EXPECT_EQ(tts_fixture::train(h, tts_fixture::speech(), 10000, &loss), 0);
  return h;
}

const Kind kKinds[] = {
    {"speech-to-text", "save-stt", trained_stt, [](int64_t h, const char* p) { return vn_speech_stt_save(h, p); },
     [](int64_t h) { return vn_speech_stt_free(h); }},
    {"text-to-speech", "save-tts", trained_tts, [](int64_t h, const char* p) { return vn_speech_tts_save(h, p); },
     [](int64_t h) { return vn_speech_tts_free(h); }},
};

// Saves a fresh model of that size and returns the file's bytes.
std::string saved(const Kind& kind, int64_t hidden, int64_t seed, const std::string& path) {
  const int64_t h = kind.trained(hidden, seed);
  EXPECT_EQ(kind.save(h, path.c_str()), 0);
  kind.release(h);
  return vn_test::read_file(path);
}

// The save goes onto the file itself, and through a link to it.
TEST(ModelSaveKill, AKilledSaveLeavesTheOldModelOrTheNewOneAndNothingElse) {
  for (const Kind& kind : kKinds) {
    for (const bool through_link : {false, true}) {
      const std::string what = std::string(kind.name) + (through_link ? " saves through a link" : " saves onto the file");
      SCOPED_TRACE(what);
      vn_test::TempDir source, t;
      const std::string model = t / "model.bin", link = t / "link.bin", fresh = source / "new.bin";
      const std::string old_content = saved(kind, 8, 1, model);
      const std::string new_content = saved(kind, 256, 2, fresh);
      ASSERT_NE(old_content, new_content);
      if (through_link) {
        ASSERT_EQ(symlink("model.bin", link.c_str()), 0);
      }
      vn_test::KillTally tally(old_content, new_content);
      for (int k = 1; k <= 20; k++) {
        SCOPED_TRACE("kill " + std::to_string(k));
        ASSERT_TRUE(vn_write_file(model.c_str(), old_content.data(), static_cast<int64_t>(old_content.size())) >= 0);
        vn_test::Writer w({vn_test::helper_path("file_writer"), kind.helper_mode, fresh, through_link ? link : model});
        ASSERT_TRUE(w.began()) << "the helper never began";
        w.wait_written(static_cast<long long>(new_content.size()) * k / 20);
        w.kill_now();
        EXPECT_TRUE(WIFSIGNALED(w.status()) || (WIFEXITED(w.status()) && WEXITSTATUS(w.status()) == 0))
            << "the save failed";
        if (through_link) {
          EXPECT_TRUE(std::filesystem::is_symlink(link));
        }
        tally.check(model, t.path(), through_link ? 2 : 1);
      }
      tally.report(what.c_str());
    }
  }
}

}  // namespace
