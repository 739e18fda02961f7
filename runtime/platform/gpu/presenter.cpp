/*
 * Provides no GPU presentation: presenting clears the caller's slot and returns false, releasing
 * also just clears it, and the remaining calls ignore their arguments.
 */
#include "platform/gpu.h"
bool vnp_gpu_present(vnp_gpu_presenter** slot, vnp_hwnd, const vnp_rect&, const uint32_t*, int32_t, int32_t, int64_t,
                     const vnp_gpu_layer*, int32_t, int64_t*) {
  *slot = nullptr;
  return false;
}
void vnp_gpu_release(vnp_gpu_presenter** slot) { *slot = nullptr; }
void vnp_gpu_invalidate(vnp_gpu_presenter*) {}
void vnp_gpu_drop_layer(vnp_gpu_presenter*, int32_t) {}
bool vnp_gpu_last_full(const vnp_gpu_presenter*) { return false; }
void vnp_gpu_fail_creations(int32_t) {}
