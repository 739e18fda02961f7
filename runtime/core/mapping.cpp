// Read-only views of whole files.
//
// Releasing a view needs its length, which the program does not pass back, so
// every live view is remembered here by its address.  An address that is not
// a live view is ignored rather than handed to the kernel, which would unmap
// whatever happens to lie there.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/files.h"
#include "platform/fs.h"
#include "platform/sync.h"

namespace {

struct ViewSlot {
  uintptr_t addr;  // 0: free
  size_t len;
};

// Open addressing with linear probing; the table only grows.  Zero-filled
// static storage is a valid empty table with an unlocked mutex.
struct ViewTable {
  vnp_mutex lock;
  ViewSlot* slots;
  size_t cap;  // a power of two, or 0
  size_t count;
};
ViewTable g_views;

size_t slot_of(uintptr_t addr, size_t cap) {
  // Views are page-aligned: the page number mixed by a Fibonacci multiply.
  return static_cast<size_t>(((addr >> 12) * 0x9E3779B97F4A7C15ull) >> 20) & (cap - 1);
}

bool views_grow() {
  size_t cap = g_views.cap ? g_views.cap * 2 : 64;
  auto* slots = static_cast<ViewSlot*>(std::calloc(cap, sizeof(ViewSlot)));
  if (!slots) return false;
  for (size_t i = 0; i < g_views.cap; i++) {
    const ViewSlot& s = g_views.slots[i];
    if (!s.addr) continue;
    size_t j = slot_of(s.addr, cap);
    while (slots[j].addr) j = (j + 1) & (cap - 1);
    slots[j] = s;
  }
  std::free(g_views.slots);
  g_views.slots = slots;
  g_views.cap = cap;
  return true;
}

bool views_add(uintptr_t addr, size_t len) {
  vnp_lock_guard guard(&g_views.lock);
  if ((g_views.count + 1) * 2 > g_views.cap && !views_grow()) return false;
  size_t i = slot_of(addr, g_views.cap);
  while (g_views.slots[i].addr) i = (i + 1) & (g_views.cap - 1);
  g_views.slots[i] = {addr, len};
  g_views.count++;
  return true;
}

// Removes the view and gives its length; 0 when it is not a live view.
size_t views_take(uintptr_t addr) {
  vnp_lock_guard guard(&g_views.lock);
  if (!g_views.cap) return 0;
  size_t mask = g_views.cap - 1;
  size_t i = slot_of(addr, g_views.cap);
  while (g_views.slots[i].addr && g_views.slots[i].addr != addr) i = (i + 1) & mask;
  if (!g_views.slots[i].addr) return 0;
  size_t len = g_views.slots[i].len;
  // Backward-shift deletion keeps every probe chain unbroken without tombstones.
  size_t hole = i;
  for (size_t j = (i + 1) & mask; g_views.slots[j].addr; j = (j + 1) & mask) {
    size_t home = slot_of(g_views.slots[j].addr, g_views.cap);
    // Move j into the hole when its home is not cyclically within (hole, j].
    bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!stays) {
      g_views.slots[hole] = g_views.slots[j];
      hole = j;
    }
  }
  g_views.slots[hole] = {0, 0};
  g_views.count--;
  return len;
}

}  // namespace

VN_API void* vn_mmap_file(const char* path, int64_t* size) {
  int64_t known = -1;
  void* view = vnp_map_file(path ? path : "", &known);
  if (size && known >= 0) *size = known;  // also when the mapping then failed
  if (!view) return nullptr;
  if (!views_add(reinterpret_cast<uintptr_t>(view), static_cast<size_t>(known))) {
    vnp_unmap(view, static_cast<size_t>(known));
    errno = ENOMEM;
    return nullptr;
  }
  return view;
}

VN_API void vn_munmap_file(void* view) {
  if (!view) return;
  size_t len = views_take(reinterpret_cast<uintptr_t>(view));
  if (len) vnp_unmap(view, len);
  else errno = EINVAL;
}
