// The block checksum is zlib's CRC-32, also when a range is fed in pieces.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "speech/speech.h"

TEST(SpeechCrc32, MatchesZlibOverPiecesOfEveryLength) {
  std::mt19937 g(1);
  std::vector<unsigned char> data(4099);
  for (auto& b : data) b = static_cast<unsigned char>(g());
  EXPECT_EQ(~vn_speech_crc32(0xFFFFFFFFu, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(~vn_speech_crc32(0xFFFFFFFFu, data.data(), 0), 0u);
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 63, 4099}) {
    for (size_t cut : {size_t{0}, size_t{1}, len / 2, len}) {
      if (cut > len) continue;
      uint32_t s = vn_speech_crc32(0xFFFFFFFFu, data.data(), cut);
      s = vn_speech_crc32(s, data.data() + cut, len - cut);
      EXPECT_EQ(~s, crc32(0, data.data(), static_cast<uInt>(len))) << len << " cut " << cut;
    }
  }
  // The language-model reader may start after its constant cell count.
  const int32_t cells = 732540;
  EXPECT_EQ(vn_speech_crc32(0xFFFFFFFFu, &cells, 4), 0x2C3333BFu);
}
