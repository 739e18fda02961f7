// The handle table of the speech models.
//
// Handles are (slot 1..16) | generation << 8.  The table's lock byte is held
// for a few instructions and never waited for; a model's busy byte is held
// for a whole call, so one call at a time touches a model.
#include <atomic>

#include "speech/speech.h"

namespace {

inline bool try_take(uint8_t* byte) {
  return std::atomic_ref<uint8_t>(*byte).exchange(1, std::memory_order_acquire) == 0;
}

inline void give_back(uint8_t* byte) { std::atomic_ref<uint8_t>(*byte).store(0, std::memory_order_release); }

// The slot a handle names, or -1.
int slot_of(int64_t handle) {
  if (handle < 1) return -1;
  const int slot = static_cast<int>(handle & 0xFF) - 1;
  return slot >= 0 && slot < kVnHandleSlots ? slot : -1;
}

}  // namespace

void* vn_speech_handle_lookup(vn_speech_handle_table* table, int64_t handle, uint8_t* (*busy_of)(void*)) {
  const int slot = slot_of(handle);
  if (slot < 0 || !try_take(&table->lock)) return nullptr;
  void* model = nullptr;
  const vn_speech_handle_slot& s = table->slots[slot];
  if (static_cast<uint64_t>(handle) >> 8 == s.generation && s.model && try_take(busy_of(s.model))) model = s.model;
  // Released on every path: a busy model must not leave the table locked.
  give_back(&table->lock);
  return model;
}

int64_t vn_speech_handle_register(vn_speech_handle_table* table, void* model) {
  if (!model || !try_take(&table->lock)) return 0;
  int64_t handle = 0;
  for (int i = 0; i < kVnHandleSlots; i++) {
    vn_speech_handle_slot& s = table->slots[i];
    if (s.model) continue;
    s.generation = s.generation + 1 == 0 ? 1 : s.generation + 1;  // 0 never names a model
    s.model = model;
    handle = static_cast<int64_t>(i + 1) | static_cast<int64_t>(s.generation) << 8;
    break;
  }
  give_back(&table->lock);
  return handle;
}

int vn_speech_handle_remove(vn_speech_handle_table* table, int64_t handle) {
  const int slot = slot_of(handle);
  if (slot < 0 || !try_take(&table->lock)) return -1;
  table->slots[slot].model = nullptr;
  give_back(&table->lock);
  return 0;
}

void vn_speech_busy_release(uint8_t* busy) { give_back(busy); }

int vn_speech_handle_free(vn_speech_handle_table* table, int64_t handle, uint8_t* (*busy_of)(void*),
                          void (*destroy)(void*)) {
  void* model = vn_speech_handle_lookup(table, handle, busy_of);
  if (!model) return -1;
  if (vn_speech_handle_remove(table, handle) != 0) {
    give_back(busy_of(model));  // table contention: the model and its handle survive
    return -1;
  }
  destroy(model);
  return 0;
}
