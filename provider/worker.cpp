// The listener worker: one thread that accepts connections, runs every
// connection's turn, keeps deadlines, waits on all the sockets at once and
// winds everything down when the listener closes.
#include <cstdlib>

#include "platform/poll.h"
#include "quic/quic.h"

namespace {

constexpr int kAcceptsPerPass = 16;
constexpr int64_t kIdleWaitMs = 250;  // nothing to serve
constexpr int64_t kBusyWaitMs = 10;   // bounds the delay of deadlines and replies
constexpr int kPollSlots = 3 + kMaxConnections;
// Once every connection is gone the allocator gives back what they and
// their replies left free, at most this often: peers that came and went by
// the thousand leave no high-water mark behind them.
constexpr int64_t kTrimEveryMs = 1000;

void accept_connections(vh_listener* l) {
  for (int i = 0; i < kAcceptsPerPass && l->tcp_socket >= 0; i++) {
    int64_t s = vh_accept_socket(l->tcp_socket);
    if (s == -11) break;
    if (s < 0) continue;
    ssl_st* tls = nullptr;
    if (l->tls_context != nullptr) {
      tls = vh_tls_new(l->tls_context, l->bio_method, s);
      if (tls == nullptr) {
        vh_close_socket(s);
        continue;
      }
    }
    auto* p = vh_connection_admit(l) ? static_cast<vh_peer*>(calloc(1, sizeof(vh_peer))) : nullptr;
    if (p == nullptr) {
      vh_tls_free(tls);
      vh_close_socket(s);
      continue;
    }
    p->socket = s;
    p->tls = tls;
    p->protocol = 2;
    p->ready = VNP_POLL_READ;
    vh_connection_add(l, p);
  }
}

// Takes the QUIC listener's datagrams, then its new connections.  While
// stopping the running connections still get their datagrams, and new ones
// are refused.
void accept_quic(vh_listener* l, bool stopping) {
  const int32_t room = stopping ? 0 : vh_connection_room(l);
  vq_server_process(l->quic, room);
  for (int i = 0; i < kAcceptsPerPass && !stopping; i++) {
    vq_conn* c = vq_server_accept(l->quic);
    if (c == nullptr) break;
    auto* p = vh_connection_admit(l) ? static_cast<vh_peer*>(calloc(1, sizeof(vh_peer))) : nullptr;
    if (p == nullptr) {
      vq_conn_free(c);
      continue;
    }
    p->socket = -1;
    p->quic = c;
    p->protocol = 3;
    vh_connection_add(l, p);
  }
}

// The worker takes every connection for its turn, but one an application
// thread is writing on: that one is passed over, and the thread wakes the
// worker when it gives it back.  Connections accepted during the turn are
// the worker's from the start (vh_connection_add).
void hold_all_locked(vh_listener* l) {
  for (vh_peer* p = l->peers; p != nullptr; p = p->next) {
    p->turn_held = p->holder != VH_HELD_BY_APP;
    if (p->turn_held)
      p->holder = VH_HELD_BY_WORKER;
    else
      p->passed_over = 1;
  }
}

void release_all_locked(vh_listener* l) {
  for (vh_peer* p = l->peers; p != nullptr; p = p->next) {
    if (p->holder == VH_HELD_BY_WORKER) p->holder = VH_HELD_BY_NONE;
  }
}

// Runs every connection's turn; drops those past their deadline or done.
// now: when the turn began.  A deadline a turn finds passed is met, late
// at most by the turn itself.
void visit_connections(vh_listener* l, bool stopping, unsigned char* scratch, int64_t now) {
  vh_peer** link = &l->peers;
  while (*link != nullptr) {
    vh_peer* p = *link;
    if (!p->turn_held) {
      link = &p->next;
      continue;
    }
    if (p->app_progress) {
      p->app_progress = 0;
      vh_progress_at(p, now);
    }
    const bool keep = now < p->deadline &&
                      (p->protocol == 3 ? vh_h3_step(p, stopping, scratch) : vh_h2_step(p, stopping, scratch));
    if (keep) {
      link = &p->next;
    } else {
      *link = p->next;
      vh_peer_free(p);
    }
  }
}

// Ends the turn: gives the connections back and signals the requests
// queued during the visit (none when the application has already taken
// them all).  The signal goes after the lock: an application thread it
// wakes takes the lock at once and would otherwise sleep again on it.  A
// signal that lands after the application took the requests only costs it
// an empty accept.
void end_turn(vh_listener* l) {
  bool signal;
  {
    vnp_lock_guard g(&l->lock);
    release_all_locked(l);
    signal = l->ready_pending && l->ready_head != nullptr && !l->ready_signalled;
    if (signal) l->ready_signalled = 1;
    l->ready_pending = 0;
    l->in_turn = 0;
  }
  if (signal) vh_signal(l->ready_socket);
}

// Waits for any socket; records what each connection's socket reported.
// True when the listening socket has connections to accept.
bool wait_for_sockets(vh_listener* l, bool stopping) {
  int64_t fds[kPollSlots];
  uint32_t interest[kPollSlots];
  uint32_t ready[kPollSlots];
  int n = 0;
  auto watch = [&](int64_t fd, uint32_t events) {
    fds[n] = fd;
    interest[n++] = events;
  };
  watch(l->wake_socket, VNP_POLL_READ);
  const int listening = !stopping && l->tcp_socket >= 0 ? n : -1;
  if (listening >= 0) watch(l->tcp_socket, VNP_POLL_READ);
  // Datagrams refused for want of room wait for the socket to take more.
  if (l->udp_socket >= 0)
    watch(l->udp_socket, VNP_POLL_READ | (vq_server_wants_write(l->quic) ? uint32_t{VNP_POLL_WRITE} : 0u));
  const int first_peer = n;
  int64_t timeout = l->peers == nullptr ? kIdleWaitMs : kBusyWaitMs;
  // Handshakes the QUIC listener runs before it hands them over have timers too.
  const int64_t handshakes = l->quic != nullptr ? vq_server_timeout_ms(l->quic) : -1;
  if (handshakes >= 0 && handshakes < timeout) timeout = handshakes;
  bool locked = false;  // for the holders of TCP connections
  for (vh_peer* p = l->peers; p != nullptr && n < kPollSlots; p = p->next) {
    if (p->quic == nullptr && !locked) {
      vnp_mutex_lock(&l->lock);
      locked = true;
    }
    if (p->quic != nullptr) {
      // QUIC's timers (retransmission, pacing, acknowledgements) wake the worker too.
      const int64_t t = vq_conn_timeout_ms(p->quic);
      if (t >= 0 && t < timeout) timeout = t;
      continue;
    }
    // A connection an application thread writes on is not watched: the
    // worker could not serve it, and the thread wakes the worker when it
    // gives it back (its reply may well have drawn the next request).
    if (p->holder == VH_HELD_BY_APP) {
      p->passed_over = 1;
      watch(p->socket, 0);
      continue;
    }
    const bool output = p->sent != p->filled || p->wants_write;
    // Flushing its GOAWAY, a connection reads nothing: a readable socket
    // would only wake the worker again and again.
    const uint32_t input = p->shutdown_state == 1 ? 0u : uint32_t{VNP_POLL_READ};
    watch(p->socket, input | (output ? uint32_t{VNP_POLL_WRITE} : 0u));
    if (p->read_more) timeout = 0;
  }
  if (locked) vnp_mutex_unlock(&l->lock);
  const int rc = vnp_poll_once(fds, interest, ready, n, timeout);
  int i = first_peer;
  for (vh_peer* p = l->peers; p != nullptr; p = p->next) {
    if (p->quic == nullptr) p->ready = rc > 0 && i < n ? ready[i++] : 0;
  }
  if (rc > 0 && ready[0] != 0) {
    // Drained before the flag clears: a wake sent in between leaves the
    // socket readable, one sent after finds the flag clear and signals.
    vh_drain(l->wake_socket);
    vnp_lock_guard g(&l->lock);
    l->wake_pending = 0;
  }
  return rc > 0 && listening >= 0 && ready[listening] != 0;
}

}  // namespace

void vh_hold(vh_peer* p) {
  for (;;) {
    {
      vnp_lock_guard g(&p->listener->lock);
      if (p->holder != VH_HELD_BY_APP) {
        p->holder = VH_HELD_BY_WORKER;
        return;
      }
    }
    vnp_thread_yield();  // the application's write ends without waiting on the worker
  }
}

void vh_peer_free(vh_peer* p) {
  // No application thread takes it once its requests are gone: it finds
  // connections only through their requests.
  vh_h2_session_free(p);
  while (p->requests != nullptr) vh_forget(p, p->requests->stream_id);
  vh_h3_free(p);
  vh_tls_free(p->tls);
  vh_close_socket(p->socket);
  free(p->out);
  p->listener->connections--;
  p->listener->trim_due = 1;
  free(p);
}

void* vh_worker(void* arg) {
  auto* l = static_cast<vh_listener*>(arg);
  // The one read buffer of every connection.
  unsigned char scratch[kChunk];
  int64_t drain_deadline = -1;
  int64_t last_trim = vnp_tick_ms();
  bool pending_connections = true;
  for (;;) {
    bool stopping;
    {
      vnp_lock_guard g(&l->lock);
      stopping = l->stopping != 0;
      // Requests its connections queue during this turn are signalled at its end.
      l->in_turn = l->peers != nullptr;
      hold_all_locked(l);
    }
    const int64_t now = vnp_tick_ms();
    l->turn_tick = now;
    if (stopping && drain_deadline < 0) drain_deadline = now + kDrainMs;
    if (drain_deadline >= 0 && (l->peers == nullptr || now >= drain_deadline)) {
      while (l->peers != nullptr) {
        vh_peer* p = l->peers;
        l->peers = p->next;
        vh_hold(p);
        vh_peer_free(p);
      }
      end_turn(l);
      return nullptr;
    }
    if (!stopping && pending_connections) accept_connections(l);
    if (l->quic != nullptr) accept_quic(l, stopping);
    visit_connections(l, stopping, scratch, now);
    // Room a connection made during the visit (its requests went) goes
    // to the requests that wait, in this turn's batch.
    vh_admit(l);
    end_turn(l);
    if (l->peers == nullptr && l->trim_due && now - last_trim >= kTrimEveryMs) {
      l->trim_due = 0;
      last_trim = now;
      vh_memory_trim();
    }
    pending_connections = wait_for_sockets(l, stopping);
  }
}
