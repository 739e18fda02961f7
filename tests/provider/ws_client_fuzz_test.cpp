// Random server frames into the client's HTTP/2 session with its callbacks,
// in memory and without TLS: the session may fail, the client must not
// break its buffers.
// vn-sanitize: address thread
#include <gtest/gtest.h>
#include <memory>
#include <nghttp2/nghttp2.h>
#include <random>
#include <vector>

#include "ws_client.h"

namespace {

// A frame header and payload; a SETTINGS frame allowing extended CONNECT first.
std::vector<uint8_t> frame(uint8_t type, uint8_t flags, uint32_t stream, const std::vector<uint8_t>& payload) {
  const size_t n = payload.size();
  const uint8_t head[9] = {static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n),
                           type,
                           flags,
                           static_cast<uint8_t>(stream >> 24),
                           static_cast<uint8_t>(stream >> 16),
                           static_cast<uint8_t>(stream >> 8),
                           static_cast<uint8_t>(stream)};
  std::vector<uint8_t> f(head, head + 9);
  f.resize(9 + n);
  std::copy(payload.begin(), payload.end(), f.begin() + 9);
  return f;
}

}  // namespace

TEST(WsClientFuzz, RandomServerFramesAfterSettingsLeaveTheBuffersSound) {
  std::mt19937 random(20261216);
  int received = 0;
  for (int run = 0; run < 300; run++) {
    auto c = std::make_unique<vh_ws_client>();
    c->stream_id = -1;
    c->options.authority = "a";
    c->options.path = "/";
    ASSERT_TRUE(vh_ws_h2_open(c.get()));
    std::vector<uint8_t> settings = frame(NGHTTP2_SETTINGS, 0, 0, {0, 8, 0, 0, 0, 1});
    ASSERT_EQ(nghttp2_session_mem_recv(c->session, settings.data(), settings.size()),
              static_cast<ssize_t>(settings.size()));
    ASSERT_EQ(c->permission, 1);
    ASSERT_TRUE(vh_ws_request(c.get()));
    const uint8_t* out = nullptr;
    while (nghttp2_session_mem_send(c->session, &out) > 0) {
    }
    // Half the runs start from an accepted response (":status" 200 from the
    // static table), so that DATA reaches the receive buffer.
    if (run % 2 == 0) {
      std::vector<uint8_t> ok = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, {0x88});
      ASSERT_EQ(nghttp2_session_mem_recv(c->session, ok.data(), ok.size()), static_cast<ssize_t>(ok.size()));
      ASSERT_TRUE(c->established);
    }
    for (int i = 0; i < 40; i++) {
      std::vector<uint8_t> payload(random() % 80);
      for (auto& b : payload) b = static_cast<uint8_t>(random());
      auto bytes = frame(static_cast<uint8_t>(random() % 11), static_cast<uint8_t>(random()), random() % 4, payload);
      if (random() % 8 == 0) bytes.resize(random() % (bytes.size() + 1));
      ssize_t r = nghttp2_session_mem_recv(c->session, bytes.data(), bytes.size());
      ASSERT_LE(c->read_at, c->write_at);
      ASSERT_LE(c->write_at, kWsReceiveSize);
      if (r < 0) break;
      if (nghttp2_session_mem_send(c->session, &out) < 0) break;
    }
    received += c->write_at > 0;
    nghttp2_session_del(c->session);
  }
  // The sequence is fixed: make sure it still reaches the buffer at all.
  EXPECT_GT(received, 0);
}
