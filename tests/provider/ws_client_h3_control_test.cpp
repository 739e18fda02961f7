// The client's reader of the server's HTTP/3 control stream: what it decides
// about each stream and the server's extended CONNECT permission, the same
// whether the bytes arrive whole, one by one or split anywhere.
// vn-sanitize: address thread
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <vector>

#include "ws_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// permission is 0 while undecided, 1 once the server allows extended CONNECT and -1 once its
// SETTINGS ended without allowing it.
struct Watched {
  bool ok;
  int32_t permission;
  bool drop;
  uint32_t state;
  bool operator==(const Watched&) const = default;
};

// gtest finds this by argument-dependent lookup when a comparison fails; without it the message
// would show raw bytes.
[[maybe_unused]] void PrintTo(const Watched& w, std::ostream* out) {
  *out << "{ok " << w.ok << ", permission " << w.permission << ", drop " << w.drop << ", state " << w.state << "}";
}

// Feeds the bytes in pieces of the given sizes (the rest in one piece),
// stopping at the first failure as the client's step does.
Watched watch(const Bytes& bytes, bool own_reader, const std::vector<size_t>& pieces = {}) {
  // The reader outlives the pieces, so an integer cut between two of them has to be resumed from
  // what it stored.
  vh_ws_h3_reader r{};
  int32_t permission = 0;
  size_t at = 0;
  // i counts pieces, not bytes, so an empty piece still moves on to the next. A drop does not end
  // the loop: 21 04 00 fed singly also shows that bytes after a dropped type change nothing.
  for (size_t i = 0; at < bytes.size(); i++) {
    const size_t n = i < pieces.size() ? std::min(pieces[i], bytes.size() - at) : bytes.size() - at;
    // The state after a failure is reported as 0, so that results compare equal wherever the
    // reader stopped.
    if (!vh_ws_h3_watch(&r, own_reader, bytes.data() + at, n, &permission)) return {false, permission, r.drop, 0};
    at += n;
  }
  return {true, permission, r.drop, r.state};
}

Watched watch_bytewise(const Bytes& bytes, bool own_reader) {
  return watch(bytes, own_reader, std::vector<size_t>(bytes.size(), 1));
}

// Permission stays 0 even if a valid value came before the failure: in 08 01 08 01 the first pair
// alone would allow extended CONNECT, but the repeat must fail before anything is concluded.
constexpr Watched kFailed = {false, 0, false, 0};

}  // namespace

TEST(WsClientH3Control, StreamsAndSettingsTable) {
  struct Case {
    const char* name;
    // When false, only the stream type is judged: 00 07 00 passes, though a first frame of type 7
    // fails under the client's own reader.
    bool own_reader;
    // In 00 04 02 08 01 the bytes are the control stream type, the SETTINGS frame type, a length
    // of 2, the identifier 8 and the value 1. The top two bits of an integer's first byte give its
    // size: 40 64 is 100 in two bytes, and 80 01 00 00 is 65536 in four, the longest frame
    // accepted.
    Bytes bytes;
    Watched watched;
  } cases[] = {
      {"connect protocol on", true, {0x00, 0x04, 0x02, 0x08, 0x01}, {true, 1, false, VH_H3_WATCH_DONE}},
      {"connect protocol off", true, {0x00, 0x04, 0x02, 0x08, 0x00}, {true, -1, false, VH_H3_WATCH_DONE}},
      {"other settings only",
       true,
       {0x00, 0x04, 0x05, 0x01, 0x40, 0x64, 0x06, 0x00},
       {true, -1, false, VH_H3_WATCH_DONE}},
      {"empty settings conclude at once", true, {0x00, 0x04, 0x00}, {true, -1, false, VH_H3_WATCH_DONE}},
      {"connect among others",
       true,
       {0x00, 0x04, 0x07, 0x06, 0x44, 0x00, 0x08, 0x01, 0x33, 0x00},
       {true, 1, false, VH_H3_WATCH_DONE}},
      {"eight-byte value",
       true,
       {0x00, 0x04, 0x09, 0x08, 0xc0, 0, 0, 0, 0, 0, 0, 0x01},
       {true, 1, false, VH_H3_WATCH_DONE}},
      {"two-byte frame type and length",
       true,
       {0x00, 0x40, 0x04, 0x40, 0x02, 0x08, 0x01},
       {true, 1, false, VH_H3_WATCH_DONE}},
      {"bytes after settings are not read", true, {0x00, 0x04, 0x00, 0x07, 0xff}, {true, -1, false, VH_H3_WATCH_DONE}},
      {"settings still to come", true, {0x00, 0x04, 0x04, 0x08, 0x01}, {true, 0, false, VH_H3_SETTING_ID}},
      {"longest settings frame", true, {0x00, 0x04, 0x80, 0x01, 0x00, 0x00}, {true, 0, false, VH_H3_SETTING_ID}},
      {"first frame not settings", true, {0x00, 0x07, 0x01, 0x00}, kFailed},
      {"settings above 65536 bytes", true, {0x00, 0x04, 0x80, 0x01, 0x00, 0x01}, kFailed},
      {"connect protocol twice", true, {0x00, 0x04, 0x04, 0x08, 0x01, 0x08, 0x01}, kFailed},
      {"connect protocol 2", true, {0x00, 0x04, 0x02, 0x08, 0x02}, kFailed},
      {"frame ends after an identifier", true, {0x00, 0x04, 0x01, 0x08}, kFailed},
      {"frame ends inside a value", true, {0x00, 0x04, 0x02, 0x08, 0x40}, kFailed},
      {"frame ends inside an identifier", true, {0x00, 0x04, 0x01, 0x40}, kFailed},
      {"reserved type dropped", true, {0x21, 0x04, 0x00}, {true, 0, true, VH_H3_STREAM_TYPE}},
      {"two-byte reserved type dropped", true, {0x40, 0x21}, {true, 0, true, VH_H3_STREAM_TYPE}},
      {"type 4 dropped", true, {0x04}, {true, 0, true, VH_H3_STREAM_TYPE}},
      {"push stream passed on", true, {0x01, 0x00}, {true, 0, false, VH_H3_WATCH_DONE}},
      {"encoder stream passed on", true, {0x02, 0x3f, 0xe1}, {true, 0, false, VH_H3_WATCH_DONE}},
      {"decoder stream passed on", true, {0x03, 0x00}, {true, 0, false, VH_H3_WATCH_DONE}},
      {"control stream left to nghttp3", false, {0x00, 0x07, 0x00}, {true, 0, false, VH_H3_WATCH_DONE}},
      {"reserved type dropped either way", false, {0x21}, {true, 0, true, VH_H3_STREAM_TYPE}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch(c.bytes, c.own_reader), c.watched) << c.name;
    EXPECT_EQ(watch_bytewise(c.bytes, c.own_reader), c.watched) << c.name << ", one byte per read";
  }
}

TEST(WsClientH3Control, EmptySettingsConcludeBeforeAnyFurtherByte) {
  // A control stream sends nothing after SETTINGS until much later, so the
  // verdict must come with the frame's last byte.
  vh_ws_h3_reader r{};
  int32_t permission = 0;
  const uint8_t head[] = {0x00, 0x04, 0x00};
  ASSERT_TRUE(vh_ws_h3_watch(&r, true, head, sizeof head, &permission));
  EXPECT_EQ(permission, -1);
  EXPECT_EQ(r.state, VH_H3_WATCH_DONE);
}

TEST(WsClientH3Control, FuzzSplitFeedingAgreesWithWholeFeeding) {
  std::mt19937 random(20261216);
  for (int run = 0; run < 20000; run++) {
    // Mostly a control stream starting a SETTINGS frame, so the fuzz reaches
    // the settings states; then random bytes of a small alphabet.
    Bytes bytes;
    // The length of 0 to 11 is drawn apart from the bytes that follow, so a frame may end exactly,
    // inside an integer or not at all.
    if (random() % 4) bytes = {0x00, 0x04, static_cast<uint8_t>(random() % 12)};
    const size_t n = random() % 16;
    for (size_t i = 0; i < n; i++) {
      static const uint8_t alphabet[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x21, 0x3f, 0x40, 0x80, 0xc0, 0xff};
      bytes.push_back(random() % 3 ? alphabet[random() % sizeof alphabet] : static_cast<uint8_t>(random()));
    }
    std::vector<size_t> pieces;
    for (size_t left = bytes.size(); left > 0;) {
      // Pieces of 0 to 3 bytes: an empty read must change nothing, and the sizes still sum to the
      // whole.
      const size_t piece = std::min<size_t>(left, random() % 4);
      pieces.push_back(piece);
      left -= piece;
    }
    const bool own = random() % 8 != 0;
    const Watched whole = watch(bytes, own);
    ASSERT_EQ(watch_bytewise(bytes, own), whole) << "run " << run;
    ASSERT_EQ(watch(bytes, own, pieces), whole) << "run " << run;
    // A finished control stream under the own reader has read SETTINGS to its end, so its
    // permission must be decided. Push, encoder and decoder streams finish with 0, and the first
    // byte keeps them out.
    if (whole.ok && whole.state == VH_H3_WATCH_DONE && own && bytes[0] == 0x00) {
      ASSERT_NE(whole.permission, 0) << "run " << run;
    }
  }
}
