// The echo loop of the WebSocket benchmarks' servers.
#pragma once

#include "vnrt/core.h"
#include "vnrt/net.h"

namespace vn_bench {

// Echoes every message until a close or a failure, then releases.
inline void ws_echo(int64_t ws) {
  for (;;) {
    vn_ws_message m;
    if (vn_ws_receive(ws, 2 << 20, &m) != 0 || m.opcode == 8) {
      vn_native_free(m.data);
      break;
    }
    vn_ws_send(ws, m.opcode, m.data, m.length);
    vn_native_free(m.data);
  }
  vn_ws_disconnect(ws);
}

}  // namespace vn_bench
