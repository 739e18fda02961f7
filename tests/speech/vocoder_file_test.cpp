// vn-sanitize: address
// The vocoder's weights file: which record bytes load, which fail, and what
// is loaded afterwards.  A failed load never leaves a vocoder that could read
// a missing or short tensor.
#include "speech/vocoder_file.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

#include "core/files_fixture.h"
#include "speech/vocoder.h"

namespace {

using vocoder_file::Bytes;
using vocoder_file::raw_record;
using vocoder_file::record;

// Built on first use and shared by reference; the tests extend it with +, which makes a new string
// and leaves this one as it was. The seed and scale match those in without(), and the generator
// draws the values of a left-out tensor too, so the two files differ by that one record alone.
const Bytes& complete() {
  static const Bytes b = vocoder_file::random_weights(3);
  return b;
}

// The complete file without the record of one tensor.
Bytes without(const std::string& name) { return vocoder_file::random_weights(3, 1.0, true, name); }

std::vector<float> filled(int64_t n, float v) { return std::vector<float>(static_cast<size_t>(n), v); }

// Every load() writes to the same file name, so the bytes of one case take the place of those
// before them.
class VocoderFile : public ::testing::Test {
 protected:
  int64_t load(const Bytes& bytes) { return vn_speech_tts_load_vocoder(dir_.write("weights.bin", bytes).c_str()); }
  vn_test::TempDir dir_;
};

}  // namespace

// Where a row appends to complete(), all weights are already present, so a result of -1 comes from
// the appended bytes and not from a missing tensor.
TEST_F(VocoderFile, RecordBytesGiveTheirLoadResult) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Bytes bytes;
    int64_t result;
  };
  // The sizes sit right at the limits: the header is 8 + 8 * 4 = 40 bytes, so 39 is one short, and
  // conv_post takes 1 * 8 * 7 = 56 weights and 1 bias, so 48 and 2 do not fit. The last row gives
  // resblocks.10 exactly the shape that resblocks.1 lacks, {64, 64, 7}; a loader that matched only
  // the prefix "resblocks.1" would fill the gap and return 0.
  const Case cases[] = {
      {"every tensor", complete(), 0},
      {"no biases", vocoder_file::random_weights(3, 1.0, false), 0},
      {"an unknown record of 8 dimensions", complete() + record("extra", {1, 1, 1, 1, 1, 1, 1, 3}, {1, 2, 3}), 0},
      {"an empty unknown record", complete() + raw_record("x", {}, 0, ""), 0},
      {"ups.4 is no upsampler", complete() + record("ups.4.weight", {3}, {1, 2, 3}), 0},
      {"header only: no weights", vocoder_file::header(), -1},
      {"empty file", "", -1},
      {"wrong magic", "VNVOC02" + complete().substr(7), -1},
      {"header cut short", vocoder_file::header().substr(0, 39), -1},
      {"a weight missing", without("resblocks.5.convs2.2.weight"), -1},
      {"name length 0", complete() + raw_record("", {}, 0, ""), -1},
      {"name length 256", complete() + raw_record(std::string(256, 'a'), {}, 0, ""), -1},
      {"9 dimensions", complete() + record("extra", {1, 1, 1, 1, 1, 1, 1, 1, 3}, {1, 2, 3}), -1},
      {"negative data size", complete() + raw_record("extra", {}, -4, ""), -1},
      {"data size past the end", complete() + raw_record("extra", {}, 0x7FFFFFFF, "abcd"), -1},
      {"known name, short tensor", complete() + record("conv_post.weight", {1, 8, 6}, filled(48, 0.1f)), -1},
      {"known name, long tensor", complete() + record("conv_post.bias", {2}, {0.1f, 0.2f}), -1},
      {"a NaN weight", complete() + record("conv_post.weight", {1, 8, 7}, filled(56, nan)), -1},
      {"an infinite bias", complete() + record("conv_post.bias", {1}, {INFINITY}), -1},
      {"cut inside a record", complete().substr(0, complete().size() - 10), -1},
      {"1 trailing byte", complete() + Bytes(1, '\0'), -1},
      {"3 trailing bytes", complete() + Bytes(3, '\x01'), -1},
      {"resblocks.10 is no block 1",
       without("resblocks.1.convs1.0.weight") +
           record("resblocks.10.convs1.0.weight", {64, 64, 7}, filled(64 * 64 * 7, 0)),
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Start each case with nothing loaded, so that the check below sees the outcome of this load
    // and not a vocoder left by an earlier row.
    vn_vocoder_unload();
    EXPECT_EQ(load(c.bytes), c.result);
    EXPECT_EQ(vn_vocoder_is_loaded(), c.result == 0);
  }
}

TEST_F(VocoderFile, NamesReachTheirLayerAndTheLastRecordOfANameWins) {
  // Each of these names a tensor that complete() has already filled, so the later record must
  // overwrite the earlier one. The counts have to equal the real layer's: resblocks.7 has 8
  // channels and kernel 7, hence 8 * 8 * 7 floats even though the name ends in ".bias".
  const Bytes extra = record("resblocks.3.convs2.1.bias", {32}, filled(32, 0.25f)) +
                      record("ups.2.weight", {32, 16, 4}, filled(32 * 16 * 4, 1.0f)) +
                      record("ups.2.weight", {32, 16, 4}, filled(32 * 16 * 4, 2.0f)) +
                      record("ups.1.anything.bias", {32}, filled(32, 3.0f)) +
                      record("resblocks.7.xconvs1.2.weight.bias", {8, 8, 7}, filled(8 * 8 * 7, 4.0f));
  ASSERT_EQ(load(complete() + extra), 0);
  // An acquired pointer has to be given back with vn_vocoder_weights_release(), as at the end of
  // this test.
  vn_vocoder_weights* w = vn_vocoder_acquire();
  ASSERT_NE(w, nullptr);
  // Index 31 is the last of the 32 biases, so the whole payload must have arrived.
  EXPECT_EQ(w->resblocks[3].convs2[1].bias[31], 0.25f);
  EXPECT_EQ(w->ups[2].weight[0], 2.0f);
  EXPECT_EQ(w->ups[1].bias[0], 3.0f);
  EXPECT_EQ(w->resblocks[7].convs1[2].weight[0], 4.0f);  // ".weight" is looked for first
  // The random biases of this layer stay within 0.1 / sqrt(56), about 0.013, so a 4 here could
  // only come from the extra record.
  EXPECT_NE(w->resblocks[7].convs1[2].bias[0], 4.0f);
  vn_vocoder_weights_release(w);
}

// A file that opens but does not parse drops the weights loaded before it; compare the next test,
// where the file cannot be read at all and they stay.
TEST_F(VocoderFile, AFailedReloadLeavesNothingLoaded) {
  ASSERT_EQ(load(complete()), 0);
  EXPECT_EQ(load(complete() + Bytes(2, '\0')), -1);
  EXPECT_FALSE(vn_vocoder_is_loaded());
  EXPECT_EQ(load(complete()), 0);
  EXPECT_TRUE(vn_vocoder_is_loaded());
}

TEST_F(VocoderFile, AFileThatCannotBeOpenedKeepsTheLoadedWeights) {
  ASSERT_EQ(load(complete()), 0);
  EXPECT_EQ(vn_speech_tts_load_vocoder((dir_ / "missing.bin").c_str()), -1);
  EXPECT_EQ(vn_speech_tts_load_vocoder(dir_.path().c_str()), -1);  // a directory
  EXPECT_TRUE(vn_vocoder_is_loaded());
  EXPECT_EQ(vn_speech_tts_load_vocoder(nullptr), -1);
  EXPECT_EQ(vn_speech_tts_load_vocoder(""), -1);
  EXPECT_TRUE(vn_vocoder_is_loaded());
}
