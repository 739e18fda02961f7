// Synthesis by rule against a real synthesiser: the same sentences spoken by
// espeak-ng, both measured by sox.  Samples are not comparable; durations and
// loudness ranges are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "speech/speech_text.h"
#include "support/vn_test.h"

namespace {

const char* const kEspeak = "/usr/bin/espeak-ng";
const char* const kSox = "/usr/bin/sox";

const char* const kSentences[] = {
    "The quick brown fox jumps over the lazy dog.",
    "Is this the right way to the station?",
    "Speech synthesis by rule turns letters into sound, one word at a time.",
    "Please call me when you are ready to go home.",
};

struct Measure {
  double seconds = 0;
  std::map<std::string, double> stats;  // sox stats: "Pk lev dB", "RMS lev dB", "RMS Pk dB", "Flat factor"

  double operator[](const std::string& name) const {
    auto it = stats.find(name);
    if (it == stats.end()) ADD_FAILURE() << "sox stats has no " << name;
    return it == stats.end() ? NAN : it->second;
  }
};

Measure measure(const std::string& wav) {
  Measure m;
  vn_test::ChildResult d = vn_test::run_child({kSox, "--i", "-D", wav});
  EXPECT_EQ(d.exit_code, 0) << d.err;
  m.seconds = std::atof(d.out.c_str());
  vn_test::ChildResult s = vn_test::run_child({kSox, wav, "-n", "stats"});
  EXPECT_EQ(s.exit_code, 0) << s.err;
  std::istringstream lines(s.err);
  std::string line;
  while (std::getline(lines, line)) {
    // "Pk lev dB      -1.23": the name, then the value in the last column.
    const size_t cut = line.find_last_of(' ');
    if (cut == std::string::npos) continue;
    std::string name = line.substr(0, cut);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    m.stats[name] = std::atof(line.c_str() + cut + 1);
  }
  return m;
}

class EspeakCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kEspeak)) << "espeak-ng is in tools/deps.txt";
    ASSERT_TRUE(std::filesystem::exists(kSox)) << "sox is in tools/deps.txt";
    char tmpl[] = "/tmp/vn_tts_peer_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

}  // namespace

TEST_F(EspeakCompare, DurationsAndLoudnessAreInTheSameRange) {
  std::vector<double> ratios;
  for (size_t i = 0; i < std::size(kSentences); i++) {
    const std::string sentence = kSentences[i];
    std::vector<int64_t> codes;
    ASSERT_TRUE(vn_speech_test::text_codes(sentence, &codes));
    const std::vector<int64_t> pcm = vn_speech_test::render(codes);
    ASSERT_FALSE(pcm.empty()) << sentence;
    const std::string ours = dir_ + "/ours" + std::to_string(i) + ".wav";
    const std::string theirs = dir_ + "/espeak" + std::to_string(i) + ".wav";
    ASSERT_TRUE(vn_speech_test::write_wav(ours, pcm));
    vn_test::ChildResult e = vn_test::run_child({kEspeak, "-w", theirs, sentence});
    ASSERT_EQ(e.exit_code, 0) << e.err;

    const Measure a = measure(ours), b = measure(theirs);
    ASSERT_GT(b.seconds, 0.5) << sentence;
    EXPECT_NEAR(a.seconds, static_cast<double>(pcm.size()) / 22050, 1e-3);
    // Our default pace is slower than espeak-ng's, but of the same kind.
    const double ratio = a.seconds / b.seconds;
    EXPECT_GT(ratio, 1.0) << sentence;
    EXPECT_LT(ratio, 2.0) << sentence;
    ratios.push_back(ratio);

    // Loud without clipping, like the peer: a peak just below full scale,
    // the average and the loudest 50 ms within a few dB of espeak-ng's.
    EXPECT_LT(a["Pk lev dB"], -0.5) << sentence;
    EXPECT_GT(a["Pk lev dB"], -4.0) << sentence;
    EXPECT_NEAR(a["Pk lev dB"], b["Pk lev dB"], 3.0) << sentence;
    EXPECT_NEAR(a["RMS lev dB"], b["RMS lev dB"], 5.0) << sentence;
    EXPECT_NEAR(a["RMS Pk dB"], b["RMS Pk dB"], 5.0) << sentence;
    EXPECT_EQ(a["Flat factor"], 0.0) << sentence;  // no run of clipped samples
  }
  // Longer sentences take proportionally longer in both.
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  EXPECT_LT(*hi / *lo, 1.4);
}
