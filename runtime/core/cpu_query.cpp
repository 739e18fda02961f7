// Processor features that programs ask about.
#include "core/core.h"
#include "platform/cpu.h"

// The probe already requires the system to save the AVX register state
// (OSXSAVE and XGETBV) for both flags.
VN_API int64_t vn_cpu_has_avx2(void) { return vnp_cpu().avx2 ? 1 : 0; }

VN_API int64_t vn_cpu_has_fma(void) { return vnp_cpu().fma ? 1 : 0; }
