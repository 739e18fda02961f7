// The processor level that every vectorised family asks before picking a path.
#include "core/core.h"
#include "platform/cpu.h"
#include "platform/sync.h"

namespace {

std::atomic<int32_t> g_probe_state{VNP_ONCE_NONE};
vn_level g_probed = VN_LEVEL_PORTABLE;
// The level in force is the lower of this cap and the probe's.
std::atomic<int32_t> g_cap{VN_LEVEL_AVX512};

// The feature flags already require the system to save the AVX (and AVX-512)
// state.  The AVX-512 sets share AVX2 code, so that level needs both.
vn_level probe() {
  const vnp_cpu_features& f = vnp_cpu();
  if (!f.avx2) return VN_LEVEL_PORTABLE;
  return f.avx512f ? VN_LEVEL_AVX512 : VN_LEVEL_AVX2;
}

vn_level probed() {
  if (vnp_once_begin(&g_probe_state)) {
    g_probed = probe();
    vnp_once_done(&g_probe_state);
  }
  return g_probed;
}

vn_level lower(int32_t a, int32_t b) { return static_cast<vn_level>(a < b ? a : b); }

}  // namespace

vn_level vn_cpu_level() { return lower(probed(), g_cap.load(std::memory_order_relaxed)); }

vn_level vn_cpu_force_level(vn_level level) {
  int32_t cap = level < VN_LEVEL_PORTABLE ? VN_LEVEL_PORTABLE : lower(level, VN_LEVEL_AVX512);
  g_cap.store(cap, std::memory_order_relaxed);
  return lower(probed(), cap);
}
