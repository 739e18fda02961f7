// The desktop of the process: which backend, the calling thread's record,
// window classes and registered messages.
#include <cstdlib>
#include <cstring>

#include "desktop/backend.h"
#include "desktop/headless.h"
#include "platform/sync.h"

namespace {

constexpr int kMaxClasses = 32;
constexpr int kMaxMessages = 64;
constexpr size_t kNameMax = 63;
constexpr uint32_t kFirstRegistered = 0xC000;

// The choice is made once; a test asks for the headless desktop before it.
std::atomic<int32_t> g_choice{VNP_ONCE_NONE};
std::atomic<bool> g_headless_wanted{false};
const vnp_desktop_backend* g_backend = nullptr;

constinit thread_local vnp_desk_thread* t_self = nullptr;

// Classes and registered messages are the process's: a small lock guards
// them, and entries are never removed, so pointers to them stay valid.
constinit vnp_mutex g_names_lock{};
vnp_class g_classes[kMaxClasses];
int g_class_count = 0;
char g_messages[kMaxMessages][kNameMax + 1];
int g_message_count = 0;

bool name_fits(const char* name) { return name != nullptr && name[0] != '\0' && strlen(name) <= kNameMax; }

}  // namespace

const vnp_desktop_backend* vnp_desk_backend() {
  if (vnp_once_begin(&g_choice)) {
    // A test may ask for the headless desktop; otherwise an X display that
    // can be opened, with every library the desktop needs.
    if (g_headless_wanted.load(std::memory_order_acquire))
      g_backend = &vnp_headless_backend;
    else if (vnp_x11_probe())
      g_backend = &vnp_x11_backend;
    vnp_once_done(&g_choice);
  }
  return g_backend;
}

bool vnp_headless_select() {
  if (g_choice.load(std::memory_order_acquire) == VNP_ONCE_NONE)
    g_headless_wanted.store(true, std::memory_order_release);
  return vnp_desk_backend() == &vnp_headless_backend;
}

bool vnp_desktop_available() { return vnp_desk_backend() != nullptr; }

bool vnp_desk_fails(vnp_call call) {
  const vnp_desktop_backend* b = vnp_desk_backend();
  return b == nullptr || (b->fails != nullptr && b->fails(call));
}

vnp_desk_thread* vnp_desk_self(bool create) {
  if (t_self != nullptr || !create) return t_self;
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (b == nullptr) return nullptr;
  auto* t = static_cast<vnp_desk_thread*>(calloc(1, sizeof(vnp_desk_thread)));
  if (t == nullptr) return nullptr;
  if (!b->thread_open(t)) {
    free(t);
    return nullptr;
  }
  // Kept for the life of the process: the backend may still route input to
  // windows this thread leaves behind.
  t_self = t;
  return t;
}

vnp_class_result vnp_class_register(const char* name, uint32_t style, vnp_wndproc proc) {
  if (!name_fits(name) || proc == nullptr || vnp_desk_fails(VNP_CALL_CLASS_REGISTER)) return VNP_CLASS_FAILED;
  vnp_lock_guard g(&g_names_lock);
  for (int i = 0; i < g_class_count; i++)
    if (strcmp(g_classes[i].name, name) == 0) return VNP_CLASS_EXISTS;
  if (g_class_count == kMaxClasses) return VNP_CLASS_FAILED;
  vnp_class& c = g_classes[g_class_count++];
  memcpy(c.name, name, strlen(name) + 1);
  c.style = style;
  c.proc = proc;
  return VNP_CLASS_ADDED;
}

const vnp_class* vnp_desk_class(const char* name) {
  if (name == nullptr) return nullptr;
  vnp_lock_guard g(&g_names_lock);
  for (int i = 0; i < g_class_count; i++)
    if (strcmp(g_classes[i].name, name) == 0) return &g_classes[i];
  return nullptr;
}

uint32_t vnp_message_register(const char* name) {
  if (!name_fits(name) || vnp_desk_fails(VNP_CALL_MESSAGE_REGISTER)) return 0;
  vnp_lock_guard g(&g_names_lock);
  for (int i = 0; i < g_message_count; i++)
    if (strcmp(g_messages[i], name) == 0) return kFirstRegistered + static_cast<uint32_t>(i);
  if (g_message_count == kMaxMessages) return 0;
  memcpy(g_messages[g_message_count], name, strlen(name) + 1);
  return kFirstRegistered + static_cast<uint32_t>(g_message_count++);
}
