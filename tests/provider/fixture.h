// A listener opened in the test's own process, with helpers that wait for
// the provider's notification sockets.
#pragma once

#include <poll.h>

#include <string>

#include "h2_client.h"
#include "velthttp.h"

namespace h2test {

struct ListenerSettings {
  uint32_t mode = VH_BUFFERED;
  uint64_t protocols = VH_CLEARTEXT;
  uint64_t timeout_ms = 30000;
  uint64_t body_limit = 1 << 20;
  std::string chain, key;
};

class Listener {
 public:
  explicit Listener(const ListenerSettings& settings = {}) {
    vh_listener_options o{};
    o.chain_file = settings.chain.c_str();
    o.key_file = settings.key.c_str();
    o.protocols = settings.protocols;
    o.timeout_ms = settings.timeout_ms;
    o.body_limit = settings.body_limit;
    char message[128] = "";
    l = settings.mode == VH_STREAMING   ? vnh_open_stream(&o, message, sizeof message)
        : settings.mode == VH_WEBSOCKET ? vnh_open_websocket(&o, message, sizeof message)
                                        : vnh_open(&o, message, sizeof message);
    this->message = message;
  }
  ~Listener() { close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void close() {
    vnh_close(l);
    l = nullptr;
  }
  int port() const { return static_cast<int>(vnh_port(l)); }

  vh_listener* l = nullptr;
  std::string message;
};

// True once fd is readable; the limit only bounds a broken test.
inline bool readable(int64_t fd, int timeout_ms = 0) {
  struct pollfd p = {static_cast<int>(fd), POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Drives the client until the listener hands over a request.
inline vh_request* accept_one(Client& c, vh_listener* l, vn_http_listener_request* out = nullptr) {
  vn_http_listener_request local;
  vn_http_listener_request* req = out != nullptr ? out : &local;
  if (!c.pump([&] { return vnh_accept(l, req) == 1; })) return nullptr;
  return static_cast<vh_request*>(req->request);
}

}  // namespace h2test
