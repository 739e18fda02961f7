// What the files of the core share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "core/utf.h"
#include "platform/clock.h"
#include "platform/spinlock.h"
#include "vnrt/core.h"

// Console internals: the decisions made at the first say call and line end.
int64_t vn_console_color_enabled();
int64_t vn_say_newline();
void vn_say_i64(int64_t value);
void vn_say_f64(double value);

// Builds the UTF-8 argument list once; vn_arg and vn_args_count call it.
void vn_args_parse();

// Processor levels of the vectorised paths, narrowest first.  Every family
// with vector code picks its path by vn_cpu_level(), never by the processor
// features themselves, so that one switch reaches every path.
enum vn_level : int32_t { VN_LEVEL_PORTABLE, VN_LEVEL_AVX2, VN_LEVEL_AVX512, VN_LEVEL_COUNT };

// The widest level the processor supports and the system saves the registers
// of, decided once per process; lower while a test forces it.
vn_level vn_cpu_level();
// For tests: runs every family at `level` or, when the processor lacks it, at
// the widest level it has below.  Returns the level now in force;
// VN_LEVEL_AVX512 gives back the probe's level.
vn_level vn_cpu_force_level(vn_level level);

// The wall clock that vn_time_now and its finer forms read; tests swap it
// for a fixed instant.
typedef vnp_wall_time (*vn_wall_clock_fn)();
extern std::atomic<vn_wall_clock_fn> vn_wall_clock;

// ---- Handle tables (handles.cpp) ----
//
// Positive numbers naming runtime objects, checked on every use: a number
// never issued, from another table or already released finds nothing.
// A table starts empty and grows as handles are added.
struct vn_handle_slot {
  void* object;
  uint32_t generation;
  uint32_t users;      // calls working on the object now
  uint32_t next_free;  // the queue of free slots
  uint32_t live;       // issued and not yet removed
};

struct vn_handle_table {
  constexpr vn_handle_table(uint32_t tag_, void (*destroy_)(void*)) : tag(tag_), destroy(destroy_) {}
  const uint32_t tag;            // 1..63, one per table
  void (*const destroy)(void*);  // called once per object, outside the lock
  vnp_spinlock lock{};
  vn_handle_slot* slots = nullptr;
  uint32_t capacity = 0;
  uint32_t free_count = 0;
  uint32_t free_head = UINT32_MAX;
  uint32_t free_tail = UINT32_MAX;
};

// Every table's tag, one list so that no two tables share one.
enum : uint32_t {
  kVnHandleTagWebSocket = 1,
  kVnHandleTagTlsSession = 2,
  kVnHandleTagHttpListener = 3,
  kVnHandleTagTlsServerContext = 4,
};

constexpr int64_t kVnHandleUnknown = -1;   // never issued here
constexpr int64_t kVnHandleReleased = -2;  // issued, since removed
constexpr int64_t kVnHandleBusy = -3;      // a call is working on it

// A new handle for the object, or 0 (out of memory, table full).
int64_t vn_handle_add(vn_handle_table* table, void* object);
// The object of a live handle, counted as in use until vn_handle_release;
// null for any other number.
void* vn_handle_acquire(vn_handle_table* table, int64_t handle);
void vn_handle_release(vn_handle_table* table, int64_t handle);
// Ends the handle: 0, then the object is destroyed at once or when its last
// user releases it; kVnHandleUnknown, kVnHandleReleased, or (only_idle)
// kVnHandleBusy with the handle kept.
int64_t vn_handle_remove(vn_handle_table* table, int64_t handle, bool only_idle);

// An acquired object for the length of a scope.
template <class T>
class vn_handle_use {
 public:
  vn_handle_use(vn_handle_table* table, int64_t handle)
      : table_(table), handle_(handle), object_(static_cast<T*>(vn_handle_acquire(table, handle))) {}
  ~vn_handle_use() {
    if (object_ != nullptr) vn_handle_release(table_, handle_);
  }
  vn_handle_use(const vn_handle_use&) = delete;
  vn_handle_use& operator=(const vn_handle_use&) = delete;
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  T* operator->() const { return object_; }

 private:
  vn_handle_table* table_;
  int64_t handle_;
  T* object_;
};
