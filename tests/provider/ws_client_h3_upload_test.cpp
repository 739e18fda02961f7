// The CONNECT stream's upload over HTTP/3 on a client record with no
// network: what nghttp3 is handed, when it must wait, when the stream ends,
// and acknowledgements that do not match what was handed.
// vn-sanitize: address thread
#include <gtest/gtest.h>
#include <memory>

#include "ws_client.h"

namespace {

// Calls nghttp3's upload and acknowledgement callbacks directly, with a null connection, on a
// client record whose fields the test fills in. Upload hands the buffer over through a vector and
// marks the end in the flags; the acknowledgement moves consumed forward. The two meet only in the
// record, so a table case can start from any state without playing the steps before it. The middle
// test instead walks one record through hand-over, acknowledgement and close, in that order.
constexpr int64_t kStream = 0;

std::unique_ptr<vh_ws_client> client(uint64_t length, uint64_t consumed, bool handed, bool close_requested) {
  auto c = std::make_unique<vh_ws_client>();
  c->stream_id = kStream;
  c->length = length;
  c->consumed = consumed;
  c->upload_handed = handed;
  c->close_requested = close_requested;
  return c;
}

}  // namespace

TEST(WsClientH3Upload, UploadTable) {
  struct Case {
    const char* name;
    uint64_t length, consumed;
    bool handed, close_requested;
    nghttp3_ssize result;
    bool eof;
  } cases[] = {
      {"nothing written", 0, 0, false, false, NGHTTP3_ERR_WOULDBLOCK, false},
      {"bytes waiting", 5, 0, false, false, 1, false},
      {"bytes waiting, then close", 5, 0, false, true, 1, true},
      {"handed, not acknowledged", 5, 0, true, false, NGHTTP3_ERR_WOULDBLOCK, false},
      {"partly acknowledged", 5, 2, true, false, NGHTTP3_ERR_WOULDBLOCK, false},
      {"all acknowledged", 5, 5, true, false, NGHTTP3_ERR_WOULDBLOCK, false},
      {"close, partly acknowledged", 5, 2, true, true, NGHTTP3_ERR_WOULDBLOCK, false},
      {"close, all acknowledged", 5, 5, true, true, 0, true},
      {"close with nothing written", 0, 0, false, true, 0, true},
  };
  for (const auto& t : cases) {
    auto c = client(t.length, t.consumed, t.handed, t.close_requested);
    nghttp3_vec vec[4]{};
    // The end shows only in this flag: bytes still to be handed carry it along with result 1,
    // while a buffer already handed holds it back until consumed reaches length, and then it comes
    // with result 0.
    uint32_t flags = 0;
    EXPECT_EQ(vh_ws_h3_upload(nullptr, kStream, vec, 4, &flags, c.get(), nullptr), t.result) << t.name;
    EXPECT_EQ((flags & NGHTTP3_DATA_FLAG_EOF) != 0, t.eof) << t.name;
    if (t.result == 1) {
      EXPECT_EQ(vec[0].base, c->sent) << t.name;
      EXPECT_EQ(vec[0].len, t.length) << t.name;
      EXPECT_TRUE(c->upload_handed) << t.name;
    }
  }
}

TEST(WsClientH3Upload, BufferIsHandedOnceThenEndsAfterItsAcknowledgement) {
  auto c = client(7, 0, false, false);
  nghttp3_vec vec[1]{};
  uint32_t flags = 0;
  ASSERT_EQ(vh_ws_h3_upload(nullptr, kStream, vec, 1, &flags, c.get(), nullptr), 1);
  // Asked again before any acknowledgement, nghttp3 must not get the bytes twice.
  EXPECT_EQ(vh_ws_h3_upload(nullptr, kStream, vec, 1, &flags, c.get(), nullptr), NGHTTP3_ERR_WOULDBLOCK);
  // Acknowledgements are amounts, not offsets: 3 and then 4 add up to the 7 bytes handed.
  ASSERT_EQ(vh_ws_h3_ack(nullptr, kStream, 3, c.get(), nullptr), 0);
  ASSERT_EQ(vh_ws_h3_ack(nullptr, kStream, 4, c.get(), nullptr), 0);
  EXPECT_EQ(c->consumed, 7u);
  c->close_requested = true;
  EXPECT_EQ(vh_ws_h3_upload(nullptr, kStream, vec, 1, &flags, c.get(), nullptr), 0);
  EXPECT_NE(flags & NGHTTP3_DATA_FLAG_EOF, 0u);
}

TEST(WsClientH3Upload, AcknowledgementsTable) {
  struct Case {
    const char* name;
    int64_t stream;
    uint64_t acknowledged;
    int result;
    uint64_t consumed;
  } cases[] = {
      {"within the buffer", kStream, 4, 0, 6},
      {"up to its end", kStream, 6, 0, 8},
      {"beyond what it holds", kStream, 7, NGHTTP3_ERR_CALLBACK_FAILURE, 2},
      {"another stream's", 2, 100, 0, 2},
  };
  for (const auto& t : cases) {
    // Of 8 bytes 2 are already consumed, so at most 6 more can be acknowledged: 2 + 6 = 8 passes,
    // 2 + 7 = 9 fails and leaves consumed at 2. An amount for stream 2 is ignored, however large.
    auto c = client(8, 2, true, false);
    EXPECT_EQ(vh_ws_h3_ack(nullptr, t.stream, t.acknowledged, c.get(), nullptr), t.result) << t.name;
    EXPECT_EQ(c->consumed, t.consumed) << t.name;
  }
}
