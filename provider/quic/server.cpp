// The QUIC listener: datagrams from the UDP socket handed to their
// connection by connection ID, new connections started from a client's
// Initial packet (or refused above the cap), and the queue of connections
// waiting to be accepted.
#include <cstdlib>

#include "quic/quic.h"

namespace {

constexpr int kReceivesPerPass = 256;  // the socket stays readable for the next pass

bool owns(const vq_conn* c, const uint8_t* dcid, size_t length) {
  ngtcp2_cid id;
  ngtcp2_cid_init(&id, dcid, length);
  for (int i = 0; i < c->cid_count; i++)
    if (ngtcp2_cid_eq(&c->cids[i], &id)) return true;
  return ngtcp2_cid_eq(&c->client_dcid, &id) != 0;
}

vq_conn* find(vq_server* server, const uint8_t* dcid, size_t length) {
  if (server->last_match != nullptr && owns(server->last_match, dcid, length)) return server->last_match;
  for (vq_conn* c = server->conns; c != nullptr; c = c->next) {
    if (owns(c, dcid, length)) {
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

// Refuses a connection without keeping any state for it.
void refuse(vq_server* server, const ngtcp2_pkt_hd* header, const vh_address* from) {
  uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(packet, sizeof packet, header->version, &header->scid,
                                                        &header->dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) vh_datagram_send(server->socket, packet, static_cast<size_t>(n), 0, from);
}

}  // namespace

void vq_server_dispatch(vq_server* server, const uint8_t* data, size_t length, const vh_address* from, int32_t room) {
  ngtcp2_version_cid vc;
  // ngtcp2 asserts on an empty datagram, which anyone may send.
  if (length == 0 || ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength) != 0) return;
  vq_conn* c = find(server, vc.dcid, vc.dcidlen);
  if (c != nullptr) {
    vq_conn_receive(c, data, length);
    return;
  }
  // Only a client's Initial packet starts a connection; anything else of
  // an unknown connection is dropped.
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, data, length) != 0) return;
  if (unaccepted(server) >= room) {
    refuse(server, &header, from);
    return;
  }
  c = vq_conn_new(server, &header, from);
  if (c == nullptr) return;
  c->next = server->conns;
  server->conns = c;
  if (server->accept_tail != nullptr)
    server->accept_tail->accept_next = c;
  else
    server->accept_head = c;
  server->accept_tail = c;
  vq_conn_receive(c, data, length);
}

vq_server* vq_server_new(int64_t socket, gnutls_certificate_credentials_st* credentials) {
  auto* server = static_cast<vq_server*>(calloc(1, sizeof(vq_server)));
  if (server == nullptr) return nullptr;
  server->socket = socket;
  server->credentials = credentials;
  if (!vh_local_address(socket, &server->local)) {
    free(server);
    return nullptr;
  }
  return server;
}

void vq_server_free(vq_server* server) {
  if (server == nullptr) return;
  while (server->accept_head != nullptr) vq_conn_free(server->accept_head);
  free(server);
}

void vq_server_process(vq_server* server, int32_t room) {
  uint8_t datagram[65536];
  for (int i = 0; i < kReceivesPerPass; i++) {
    vh_address from;
    int64_t n = vh_datagram_recv(server->socket, datagram, sizeof datagram, &from);
    if (n == -11) return;
    if (n > 0) vq_server_dispatch(server, datagram, static_cast<size_t>(n), &from, room);
  }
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

void vq_server_forget(vq_server* server, vq_conn* c) {
  vq_conn** link = &server->conns;
  while (*link != nullptr && *link != c) link = &(*link)->next;
  if (*link != nullptr) *link = c->next;
  if (!c->accepted) {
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
