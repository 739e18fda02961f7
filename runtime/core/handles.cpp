// Handle tables: the numbers a program holds for runtime objects
// (connections, sessions, listeners), checked on every use.
//
// A handle is  tag << 56 | generation << 32 | (slot index + 1).  The tag
// tells one table's handles from another's, the generation tells the
// object now in a slot from every earlier one, so a number that was never
// issued, belongs to another table or names a released object finds
// nothing.  Freed slots queue behind each other and the table grows while
// fewer than kReserve wait, so a slot is reused only after many others and
// a stale handle would need 2^24 reuses of one slot to match again.
//
// A call on a handle acquires the object (one more user), works on it
// outside the table's lock and releases it.  Removing a handle ends lookups
// at once; the object is destroyed by whoever lets go of it last, the
// remover or the last user, so no call ever works on freed memory.
#include <cstdlib>

#include "core/core.h"

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kGenerationMask = (1u << 24) - 1;
constexpr uint32_t kSlotsMax = 1u << 24;
// Free slots kept waiting before one is reused (the table grows instead).
constexpr uint32_t kReserve = 64;
constexpr uint32_t kFirstCapacity = 16;

struct handle_parts {
  uint32_t tag, generation, index;  // index kNone: not a slot
};

handle_parts split(int64_t handle) {
  const auto h = static_cast<uint64_t>(handle);
  const auto low = static_cast<uint32_t>(h);
  return {static_cast<uint32_t>(h >> 56), static_cast<uint32_t>(h >> 32) & kGenerationMask,
          handle > 0 && low != 0 ? low - 1 : kNone};
}

int64_t join(uint32_t tag, uint32_t generation, uint32_t index) {
  return static_cast<int64_t>(static_cast<uint64_t>(tag) << 56 | static_cast<uint64_t>(generation) << 32 |
                              (static_cast<uint64_t>(index) + 1));
}

// The slot a handle of this table names, or null (its generation unchecked).
vn_handle_slot* slot_of(vn_handle_table* t, handle_parts p) {
  return p.tag == t->tag && p.index < t->capacity ? &t->slots[p.index] : nullptr;
}

void queue_free(vn_handle_table* t, uint32_t index) {
  t->slots[index].next_free = kNone;
  if (t->free_tail == kNone)
    t->free_head = index;
  else
    t->slots[t->free_tail].next_free = index;
  t->free_tail = index;
  t->free_count++;
}

uint32_t take_free(vn_handle_table* t) {
  const uint32_t index = t->free_head;
  t->free_head = t->slots[index].next_free;
  if (t->free_head == kNone) t->free_tail = kNone;
  t->free_count--;
  return index;
}

// Doubles the table (up to its limit): false when it cannot.
bool grow(vn_handle_table* t) {
  if (t->capacity >= kSlotsMax) return false;
  uint32_t wanted = t->capacity == 0 ? kFirstCapacity : t->capacity * 2;
  if (wanted > kSlotsMax) wanted = kSlotsMax;
  auto* slots = static_cast<vn_handle_slot*>(realloc(t->slots, sizeof(vn_handle_slot) * wanted));
  if (slots == nullptr) return false;
  t->slots = slots;
  for (uint32_t i = t->capacity; i < wanted; i++) {
    slots[i] = vn_handle_slot{};
    queue_free(t, i);
  }
  t->capacity = wanted;
  return true;
}

// Empties a slot whose object is gone and queues it for reuse.
void retire(vn_handle_table* t, vn_handle_slot* s) {
  s->object = nullptr;
  s->users = 0;
  s->live = 0;
  queue_free(t, static_cast<uint32_t>(s - t->slots));
}

class table_lock {
 public:
  explicit table_lock(vn_handle_table* t) : t_(t) { vnp_spin_lock(&t_->lock); }
  ~table_lock() { vnp_spin_unlock(&t_->lock); }
  table_lock(const table_lock&) = delete;
  table_lock& operator=(const table_lock&) = delete;

 private:
  vn_handle_table* t_;
};

}  // namespace

int64_t vn_handle_add(vn_handle_table* t, void* object) {
  if (object == nullptr) return 0;
  table_lock hold(t);
  if (t->free_count < kReserve && !grow(t) && t->free_count == 0) return 0;
  const uint32_t index = take_free(t);
  vn_handle_slot& s = t->slots[index];
  s.generation = (s.generation + 1) & kGenerationMask;
  if (s.generation == 0) s.generation = 1;  // generation 0 is never issued
  s.object = object;
  s.live = 1;
  s.users = 0;
  return join(t->tag, s.generation, index);
}

void* vn_handle_acquire(vn_handle_table* t, int64_t handle) {
  const handle_parts p = split(handle);
  table_lock hold(t);
  vn_handle_slot* s = slot_of(t, p);
  if (s == nullptr || !s->live || s->generation != p.generation) return nullptr;
  s->users++;
  return s->object;
}

void vn_handle_release(vn_handle_table* t, int64_t handle) {
  const handle_parts p = split(handle);
  void* doomed = nullptr;
  {
    table_lock hold(t);
    vn_handle_slot* s = slot_of(t, p);
    if (s == nullptr || s->users == 0) return;
    if (--s->users == 0 && !s->live) {
      doomed = s->object;
      retire(t, s);
    }
  }
  if (doomed != nullptr) t->destroy(doomed);
}

int64_t vn_handle_remove(vn_handle_table* t, int64_t handle, bool only_idle) {
  const handle_parts p = split(handle);
  void* doomed = nullptr;
  {
    table_lock hold(t);
    vn_handle_slot* s = slot_of(t, p);
    // Generations only grow, so one not above the slot's was issued once.
    if (s == nullptr || p.generation == 0 || p.generation > s->generation) return kVnHandleUnknown;
    if (!s->live || p.generation != s->generation) return kVnHandleReleased;
    if (only_idle && s->users != 0) return kVnHandleBusy;
    s->live = 0;
    if (s->users == 0) {
      doomed = s->object;
      retire(t, s);
    }
  }
  if (doomed != nullptr) t->destroy(doomed);
  return 0;
}
