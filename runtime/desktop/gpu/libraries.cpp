// EGL and OpenGL ES, opened by name at the first GPU paint.  Unlike the
// desktop's libraries a failure is not final: the presenter is tried again
// a second later and looks again.
#include "platform/dl.h"
#include "desktop/gpu/gles.h"
#include "platform/sync.h"

constinit vnp_gles_api vnp_gl{};

namespace {

constinit vnp_mutex g_lock{};
constinit void* g_handles[2]{};  // open for the life of the process once bound
constinit bool g_bound = false;

}  // namespace

bool vnp_gles_load() {
  vnp_lock_guard hold(&g_lock);
  if (g_bound) return true;
#define VNP_SLOT(name) VNP_SYMBOL_SLOT(vnp_gl, name)
#define VNP_LIBRARY_SLOTS(entries, soname) {soname, nullptr}, entries(VNP_SLOT)
  const vnp_symbol_slot slots[] = {VNP_GPU_LIBRARIES(VNP_LIBRARY_SLOTS)};
#undef VNP_LIBRARY_SLOTS
#undef VNP_SLOT
  g_bound = vnp_library_bind(slots, g_handles);
  return g_bound;
}
