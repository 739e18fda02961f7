// What the provider WebSocket client's targets share: the client's options
// (trusting the certificate fuzz_credentials makes), the input cut into
// length-prefixed pieces, the client's step checked against its contract,
// and the exchange between the client and a server that acts out the
// pieces.
#pragma once

#include <cstdlib>

#include "fuzz_credentials.h"
#include "ws_client.h"

// A client and its server allocate a few hundred KiB an input.  The
// sanitizer's default 256 MiB of freed memory held back from reuse meant
// fresh pages, and their faults, at every input; 4 MiB still holds all of
// an input's frees, so a use after free within an input is caught as before.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "quarantine_size_mb=4";
}

namespace ws_client_fuzz {

// The client's options: a subprotocol offered or not, the certificate trusted.
inline vh_ws_client_options options(int32_t protocol, bool subprotocol) {
  vh_ws_client_options o{};
  o.host = "localhost";
  o.authority = "localhost";
  o.path = "/chat";
  o.origin = "https://localhost";
  o.subprotocol = subprotocol ? "chat" : nullptr;
  o.ca_file = fuzz_credentials::files().chain.c_str();
  o.protocol = protocol;
  return o;
}

// The input as pieces: a two-byte length, then that many bytes (fewer at the end).
struct Pieces {
  const uint8_t* data;
  size_t size;
  bool next(const uint8_t** piece, size_t* length) {
    if (size < 2) return false;
    size_t n = (size_t{data[0]} << 8) | data[1];
    data += 2;
    size -= 2;
    if (n > size) n = size;
    *piece = data;
    *length = n;
    data += n;
    size -= n;
    return true;
  }
};

// A client and its step, checked: every result is one of the step's, a
// read fills no more than asked, and a failure is final.
struct Client {
  vh_ws_client* c = nullptr;
  int64_t failed = 0;
  bool established = false, ended = false;

  int64_t step(int64_t operation) {
    static char buffer[4096];
    int32_t io[2];
    const bool moves = operation == VH_WS_READ || operation == VH_WS_WRITE;
    const int64_t length = operation == VH_WS_WRITE ? 7 : sizeof buffer;
    const int64_t r = vnh_ws_client_step(c, operation, moves ? buffer : nullptr, moves ? length : 0, io);
    if (failed != 0 && r != failed) abort();
    if (r == -11) {
      if (io[0] < 0 || io[0] > 3 || io[1] < -1) abort();
    } else if (r < 0) {
      if (r != -12 && r != -13 && r != -14) abort();
      failed = r;
    } else if (r > 0 && (!moves || r > length)) {
      abort();
    }
    if (operation == VH_WS_HANDSHAKE && r == 0) established = true;
    if (operation == VH_WS_READ && r == 0) ended = true;
    return r;
  }

  // The next thing a program would do: finish the handshake, then read
  // until the end, and say goodbye once.
  int64_t turn(bool* wrote) {
    if (failed != 0) return failed;
    if (!established) return step(VH_WS_HANDSHAKE);
    if (!*wrote) {
      *wrote = true;
      return step(VH_WS_WRITE);
    }
    if (!ended) return step(VH_WS_READ);
    return step(VH_WS_FINISH);
  }
};

constexpr int kQuietRounds = 3;   // turns without movement before the next piece
constexpr int kRoundsMax = 4096;  // a bound on the whole exchange

// The client and the server take turns; once neither moved for a few
// turns, the server acts out the next piece.  Ends when the pieces are
// done and all is quiet, the client has failed, the server is done, or at
// the bound.  The server has turn() (true when it moved), act(piece,
// length, client, wrote) and done().
template <class Server>
void exchange(Client& client, Server& server, Pieces pieces, bool* wrote, int* rounds) {
  const uint8_t* piece = nullptr;
  size_t length = 0;
  bool more = pieces.next(&piece, &length);
  for (int quiet = 0; (*rounds)++ < kRoundsMax && client.failed == 0 && !server.done();) {
    const bool was_established = client.established, was_ended = client.ended;
    const int64_t r = client.turn(wrote);
    const bool moved = server.turn() || r > 0 || client.established != was_established || client.ended != was_ended;
    quiet = moved ? 0 : quiet + 1;
    if (quiet < kQuietRounds) continue;
    if (!more) break;
    server.act(piece, length, &client, wrote);
    more = pieces.next(&piece, &length);
    quiet = 0;
  }
}

}  // namespace ws_client_fuzz
