// The process-wide AVX2 flag that selects the vectorised kernel paths.
#include "platform/cpu.h"
#include "platform/sync.h"
#include "tensor/tensor.h"

namespace {

std::atomic<int32_t> g_probe_state{VNP_ONCE_NONE};
int g_avx2 = 0;
std::atomic<bool> g_force_portable{false};

// The processor must have AVX2 and the system must save the AVX state
// (OSXSAVE, AVX, XGETBV bits 1 and 2); vnp_cpu folds all of that into avx2.
void vn_simd_avx2_probe() { g_avx2 = vnp_cpu().avx2 ? 1 : 0; }

}  // namespace

int vn_simd_avx2() {
  if (vnp_once_begin(&g_probe_state)) {
    vn_simd_avx2_probe();
    vnp_once_done(&g_probe_state);
  }
  return g_force_portable.load(std::memory_order_relaxed) ? 0 : g_avx2;
}

void vn_simd_force_portable(bool on) { g_force_portable.store(on, std::memory_order_relaxed); }
