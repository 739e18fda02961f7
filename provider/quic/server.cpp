// The QUIC listener: datagrams from the UDP socket handed to their
// connection by connection ID, new connections started from a client's
// Initial packet (or refused above the cap), their handshakes run here, and
// the queue of connections that completed one, waiting to be accepted.
//
// Handshakes cost the server a TLS session each and may come from forged
// addresses, so they are held apart from the caller's connections: at most
// kMaxHandshakes at once, each within the handshake allowance.  Once a few
// are under way a new client is sent a Retry and must come back with its
// token, which proves that it receives at its address; nothing is kept for
// it meanwhile.
#include <cstdlib>

#include "quic/quic.h"

namespace {

constexpr int kReceivesPerPass = 256;  // the socket stays readable for the next pass
// Handshakes kept for clients that have not proven their address: a
// handful, so that a flood of Initials costs a Retry each and no state.
constexpr int32_t kRetryAbove = 4;
// Handshakes at once, proven or not; beyond, new clients are refused.
constexpr int32_t kMaxHandshakes = 32;
// A Retry token is good for one more round trip, with room for a slow one.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;

bool owns(const vq_conn* c, const ngtcp2_cid* dcid) {
  for (int i = 0; i < c->cid_count; i++)
    if (ngtcp2_cid_eq(&c->cids[i], dcid)) return true;
  return ngtcp2_cid_eq(&c->client_dcid, dcid) != 0;
}

vq_conn* find(vq_server* server, const ngtcp2_cid* dcid) {
  if (server->last_match != nullptr && owns(server->last_match, dcid)) return server->last_match;
  for (vq_conn* c = server->conns; c != nullptr; c = c->next) {
    if (owns(c, dcid)) {
      server->last_match = c;
      return c;
    }
  }
  return nullptr;
}

int32_t unaccepted(const vq_server* server) {
  int32_t n = 0;
  for (const vq_conn* c = server->accept_head; c != nullptr; c = c->accept_next) n++;
  return n;
}

const ngtcp2_sockaddr* sockaddr_of(const vh_address* a) { return reinterpret_cast<const ngtcp2_sockaddr*>(a->bytes); }

void send_to(vq_server* server, const uint8_t* packet, ngtcp2_ssize n, const vh_address* to) {
  if (n > 0) vh_datagram_send(server->socket, packet, static_cast<size_t>(n), 0, to);
}

// Refuses a connection without keeping any state for it.
void refuse(vq_server* server, const ngtcp2_pkt_hd* header, const vh_address* from, uint64_t code) {
  uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  send_to(server, packet,
          ngtcp2_crypto_write_connection_close(packet, sizeof packet, header->version, &header->scid, &header->dcid,
                                               code, nullptr, 0),
          from);
}

// Answers an Initial with a Retry whose token names the client's address
// and its first connection ID; no state is kept.
void send_retry(vq_server* server, const ngtcp2_pkt_hd* header, const vh_address* from) {
  uint8_t id[kCidLength];
  vq_random(id, sizeof id);
  ngtcp2_cid retry_scid;
  ngtcp2_cid_init(&retry_scid, id, sizeof id);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2];
  const ngtcp2_ssize length =
      ngtcp2_crypto_generate_retry_token2(token, server->token_secret, sizeof server->token_secret, header->version,
                                          sockaddr_of(from), from->length, &retry_scid, &header->dcid, vq_now());
  if (length < 0) return;
  uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  send_to(server, packet,
          ngtcp2_crypto_write_retry(packet, sizeof packet, header->version, &header->scid, &retry_scid, &header->dcid,
                                    token, static_cast<size_t>(length)),
          from);
}

void offer(vq_server* server, vq_conn* c) {
  c->handshaking = false;
  server->handshaking--;
  if (server->accept_tail != nullptr)
    server->accept_tail->accept_next = c;
  else
    server->accept_head = c;
  server->accept_tail = c;
}

// Timers and replies of every handshake; a completed one is offered to the
// caller while it has room, and refused when it has none, a failed or
// expired one dropped.
void advance_handshakes(vq_server* server, int32_t room) {
  int32_t offered = unaccepted(server);
  vq_conn* c = server->conns;
  while (c != nullptr) {
    vq_conn* next = c->next;
    if (c->handshaking && vq_conn_process(c) != 0) {
      vq_conn_free(c);
    } else if (c->handshaking && vq_conn_handshake_done(c)) {
      if (offered < room) {
        offer(server, c);
        offered++;
      } else {
        vq_conn_close(c, NGTCP2_CONNECTION_REFUSED, false);
        vq_conn_free(c);
      }
    }
    c = next;
  }
}

}  // namespace

void vq_server_dispatch(vq_server* server, const uint8_t* data, size_t length, const vh_address* from, int32_t room) {
  ngtcp2_version_cid vc;
  ngtcp2_cid dcid;
  // ngtcp2 asserts on an empty datagram, which anyone may send, and on an
  // over-long ID, which a long header of version 0 may carry.
  if (length == 0 || ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength) != 0 ||
      !vq_cid_from(&dcid, vc.dcid, vc.dcidlen))
    return;
  vq_conn* c = find(server, &dcid);
  if (c != nullptr) {
    vq_conn_receive(c, data, length);
    return;
  }
  // Only a client's Initial packet starts a connection; anything else of
  // an unknown connection is dropped.
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, data, length) != 0) return;
  if (unaccepted(server) >= room) {
    refuse(server, &header, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  // Tokens of other kinds (none is ever issued here) count as none, and a
  // client without one picks a first ID of at least 8 bytes, as ngtcp2
  // checks only of an Initial with no token at all.
  ngtcp2_cid original_dcid;
  const bool proven = header.tokenlen != 0 && header.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2;
  if (!proven && header.dcid.datalen < NGTCP2_MIN_INITIAL_DCIDLEN) return;
  if (proven && ngtcp2_crypto_verify_retry_token2(&original_dcid, header.token, header.tokenlen, server->token_secret,
                                                  sizeof server->token_secret, header.version, sockaddr_of(from),
                                                  from->length, &header.dcid, kRetryTokenLife, vq_now()) != 0) {
    refuse(server, &header, from, NGTCP2_INVALID_TOKEN);
    return;
  }
  if (!proven && server->handshaking >= kRetryAbove) {
    send_retry(server, &header, from);
    return;
  }
  if (server->handshaking >= kMaxHandshakes) {
    refuse(server, &header, from, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  c = vq_conn_new(server, &header, from, proven ? &original_dcid : nullptr);
  if (c == nullptr) return;
  c->handshaking = true;
  server->handshaking++;
  c->next = server->conns;
  server->conns = c;
  vq_conn_receive(c, data, length);
}

vq_server* vq_server_new(int64_t socket, gnutls_certificate_credentials_st* credentials, uint32_t handshake_ms) {
  auto* server = static_cast<vq_server*>(calloc(1, sizeof(vq_server)));
  if (server == nullptr) return nullptr;
  server->socket = socket;
  server->credentials = credentials;
  if (handshake_ms == 0 || handshake_ms > kQuicHandshakeMs) handshake_ms = kQuicHandshakeMs;
  server->handshake_timeout = static_cast<uint64_t>(handshake_ms) * NGTCP2_MILLISECONDS;
  vq_random(server->token_secret, sizeof server->token_secret);
  if (!vh_local_address(socket, &server->local)) {
    free(server);
    return nullptr;
  }
  return server;
}

void vq_server_free(vq_server* server) {
  if (server == nullptr) return;
  // Everything the caller has not taken: handshakes and the accept queue.
  vq_conn* c = server->conns;
  while (c != nullptr) {
    vq_conn* next = c->next;
    if (!c->accepted) vq_conn_free(c);
    c = next;
  }
  free(server);
}

void vq_server_process(vq_server* server, int32_t room) {
  uint8_t datagram[65536];
  for (int i = 0; i < kReceivesPerPass; i++) {
    vh_address from;
    int64_t n = vh_datagram_recv(server->socket, datagram, sizeof datagram, &from);
    if (n == -11) break;
    if (n > 0) vq_server_dispatch(server, datagram, static_cast<size_t>(n), &from, room);
  }
  advance_handshakes(server, room);
}

vq_conn* vq_server_accept(vq_server* server) {
  vq_conn* c = server->accept_head;
  if (c == nullptr) return nullptr;
  server->accept_head = c->accept_next;
  if (server->accept_head == nullptr) server->accept_tail = nullptr;
  c->accept_next = nullptr;
  c->accepted = true;
  return c;
}

bool vq_server_wants_write(const vq_server* server) { return server->waiting_writes > 0; }

int64_t vq_server_timeout_ms(const vq_server* server) {
  int64_t soonest = -1;
  for (const vq_conn* c = server->conns; c != nullptr; c = c->next) {
    if (!c->handshaking) continue;
    const int64_t t = vq_conn_timeout_ms(c);
    if (t >= 0 && (soonest < 0 || t < soonest)) soonest = t;
  }
  return soonest;
}

void vq_server_forget(vq_server* server, vq_conn* c) {
  vq_conn** link = &server->conns;
  while (*link != nullptr && *link != c) link = &(*link)->next;
  if (*link != nullptr) *link = c->next;
  if (c->handshaking) {
    c->handshaking = false;
    server->handshaking--;
  } else if (!c->accepted) {
    vq_conn** a = &server->accept_head;
    vq_conn* previous = nullptr;
    while (*a != nullptr && *a != c) {
      previous = *a;
      a = &(*a)->accept_next;
    }
    if (*a != nullptr) *a = c->accept_next;
    if (server->accept_tail == c) server->accept_tail = previous;
  }
  if (server->last_match == c) server->last_match = nullptr;
}
