// The listener's two bounds and how its connections share them.
//
// Live requests: at most kMaxLiveRequests are handed to the application at
// once (in the ready queue or taken and not yet freed).  Every connection
// still promises each client its full count of concurrent streams, so a
// request that finds no slot is not refused: it is parsed and waits, and
// waiting requests are handed over in arrival order as slots free (by the
// application's own free, without a turn of the worker).  No connection
// holds more than
// kMaxConnectionRequests, so one client that never ends its requests leaves
// room for the others.  A slot is the application's: it frees when the
// application frees the request (or the request leaves the queue unread),
// not when the reply has gone out, which the connection carries alone.
// While requests wait, a connection with some of them waiting takes no
// more than an even share of the slots among such connections, so that the
// next request of a client that asked for one is not served after every
// request the others asked for before it.
//
// Connection slots: at most kMaxConnections.  When all are taken a new
// connection evicts one: a connection winding down after a GOAWAY first
// (it serves nobody any more), then a handshake unfinished past its
// allowance, then the connection that never sent a request, then the one
// idle longest.  Idleness counts from the last progress (a request, body
// bytes, reply bytes taken): pings and settings do not keep a connection,
// and nothing moves the short deadline of one winding down.
#include <cstdlib>

#include "platform/poll.h"
#include "velthttp.h"

namespace {

void enqueue_locked(vh_request* r) {
  vh_listener* l = r->listener;
  vh_peer* p = r->peer;
  r->slot = 1;
  l->live_requests++;
  p->slots++;
  if (l->ready_tail == nullptr) {
    // During the worker's turn over its connections the signal waits for
    // the end of the turn: one wake-up of the application for a whole
    // batch of requests rather than one each.
    if (l->in_turn)
      l->ready_pending = 1;
    else
      vh_signal_ready_locked(l);
    l->ready_head = r;
  } else {
    l->ready_tail->queue_next = r;
  }
  l->ready_tail = r;
  r->references++;  // the queue's, then the application's
}

// While requests wait, each connection that has some waiting takes no more
// than its share of the slots: a connection that asked for one request is
// not served after the thousands that others asked for first.
bool may_take(const vh_listener* l, const vh_peer* p) {
  uint32_t share = l->waiting_peers > 1 ? kMaxLiveRequests / l->waiting_peers : kMaxConnectionRequests;
  if (share > kMaxConnectionRequests) share = kMaxConnectionRequests;
  if (share == 0) share = 1;
  return l->live_requests < kMaxLiveRequests && p->slots < share;
}

// Unlinks a waiting request; prev is the one before it, or null.
void unlink_waiting(vh_listener* l, vh_request* prev, vh_request* r) {
  (prev != nullptr ? prev->wait_next : l->wait_head) = r->wait_next;
  if (l->wait_tail == r) l->wait_tail = prev;
  r->wait_next = nullptr;
  r->waiting = 0;
  l->waiting--;
  if (r->peer != nullptr && --r->peer->waiting_requests == 0) l->waiting_peers--;
}

void admit_locked(vh_listener* l) {
  vh_request* prev = nullptr;
  for (vh_request* r = l->wait_head; r != nullptr && l->live_requests < kMaxLiveRequests;) {
    vh_request* next = r->wait_next;
    if (r->peer != nullptr && may_take(l, r->peer)) {
      unlink_waiting(l, prev, r);
      enqueue_locked(r);
    } else {
      prev = r;
    }
    r = next;
  }
}

// How soon a connection goes when a new one needs its slot: lower first.
int eviction_rank(const vh_peer* p, int64_t now) {
  if (p->shutdown_state != 0) return 0;
  if (!p->started && now - p->accepted_at >= kHandshakeMs) return 1;
  return !p->requests_seen ? 2 : 3;
}

// The connection to evict, or null when there is none.
vh_peer* eviction_victim(const vh_listener* l) {
  const int64_t now = vnp_tick_ms();
  vh_peer* best = nullptr;
  int best_rank = 4;
  for (vh_peer* p = l->peers; p != nullptr; p = p->next) {
    const int rank = eviction_rank(p, now);
    // The list runs newest first: of equals, the oldest connection goes.
    if (best == nullptr || rank < best_rank || (rank == best_rank && p->last_progress <= best->last_progress)) {
      best = p;
      best_rank = rank;
    }
  }
  return best;
}

}  // namespace

void vh_slot_publish_locked(vh_request* r) {
  vh_listener* l = r->listener;
  // Requests already waiting go first: they are handed over in turn by vh_admit.
  if (l->waiting == 0 && r->peer != nullptr && may_take(l, r->peer)) return enqueue_locked(r);
  r->waiting = 1;
  l->waiting++;
  if (r->peer != nullptr && r->peer->waiting_requests++ == 0) l->waiting_peers++;
  (l->wait_tail != nullptr ? l->wait_tail->wait_next : l->wait_head) = r;
  l->wait_tail = r;
}

void vh_unwait_locked(vh_request* r) {
  if (!r->waiting) return;
  vh_listener* l = r->listener;
  vh_request* prev = nullptr;
  for (vh_request* w = l->wait_head; w != r; w = w->wait_next) prev = w;
  unlink_waiting(l, prev, r);
}

void vh_admit(vh_listener* l) {
  vnp_lock_guard g(&l->lock);
  if (l->waiting != 0) admit_locked(l);
}

void vh_detach_locked(vh_request* r) {
  vh_unwait_locked(r);
  if (r->slot && r->peer != nullptr) r->peer->slots--;
  r->peer = nullptr;
}

bool vh_request_hand_back_locked(vh_request* r, bool* free_listener) {
  vh_listener* l = r->listener;
  if (r->slot) {
    r->slot = 0;
    l->live_requests--;
    if (r->peer != nullptr) r->peer->slots--;
    if (l->waiting != 0 && !l->stopping) admit_locked(l);
  }
  return vh_request_drop_locked(r, free_listener);
}

void vh_request_hand_back(vh_request* r) {
  bool destroy, free_listener;
  {
    vnp_lock_guard g(&r->listener->lock);
    destroy = vh_request_hand_back_locked(r, &free_listener);
  }
  if (destroy) vh_request_destroy(r, free_listener);
}

void vh_progress(vh_peer* p) { vh_progress_at(p, vnp_tick_ms()); }

void vh_progress_at(vh_peer* p, int64_t now) {
  p->last_progress = now;
  if (p->shutdown_state == 0) p->deadline = now + kIdleMs;
}

bool vh_connection_admit(vh_listener* l) {
  if (l->connections < kMaxConnections) return true;
  vh_peer* victim = eviction_victim(l);
  if (victim == nullptr) return false;
  vh_peer** link = &l->peers;
  while (*link != victim) link = &(*link)->next;
  *link = victim->next;
  vh_hold(victim);
  if (victim->protocol == 2) vh_h2_goaway_now(victim);
  vh_peer_free(victim);
  return true;
}

int32_t vh_connection_room(const vh_listener* l) {
  if (l->connections < kMaxConnections) return static_cast<int32_t>(kMaxConnections - l->connections);
  return eviction_victim(l) != nullptr ? 1 : 0;
}

void vh_connection_add(vh_listener* l, vh_peer* p) {
  p->listener = l;
  // The worker's for the rest of this turn; no application thread knows it yet.
  p->holder = VH_HELD_BY_WORKER;
  p->turn_held = 1;
  p->accepted_at = p->last_progress = vnp_tick_ms();
  p->deadline = p->accepted_at + l->timeout_ms;
  p->next = l->peers;
  l->peers = p;
  l->connections++;
}
