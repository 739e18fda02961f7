// CPUID and XGETBV probes, read once per process.
#include "platform/cpu.h"

#include <cpuid.h>

#include <atomic>

#include "platform/sync.h"

// Builds one process-wide feature table from CPUID and XGETBV. The first vnp_cpu call runs the
// probe and stores the result before marking the once-state done; later calls return a reference
// to that same table.
void vnp_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]) {
  __cpuid_count(leaf, subleaf, out[0], out[1], out[2], out[3]);
}

namespace {

uint64_t xgetbv0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

vnp_cpu_features probe() {
  vnp_cpu_features f{};
  uint32_t r[4];
  vnp_cpuid(0, 0, r);
  uint32_t max_leaf = r[0];
  vnp_cpuid(1, 0, r);
  uint32_t ecx = r[2], edx = r[3];
  f.sse2 = edx & (1u << 26);
  f.sse3 = ecx & (1u << 0);
  f.pclmul = ecx & (1u << 1);
  f.ssse3 = ecx & (1u << 9);
  f.sse41 = ecx & (1u << 19);
  f.sse42 = ecx & (1u << 20);
  f.popcnt = ecx & (1u << 23);
  f.aes = ecx & (1u << 25);
  bool osxsave = ecx & (1u << 27);
  // XGETBV is an invalid instruction unless OSXSAVE is set; the zero used instead turns off every
  // AVX and AVX-512 flag below.
  uint64_t xcr0 = osxsave ? xgetbv0() : 0;
  f.os_avx = (xcr0 & 0x6) == 0x6;
  // Every bit of a mask must be set: 0x7 gives os_avx alone, 0xE7 gives both.
  f.os_avx512 = f.os_avx && (xcr0 & 0xE0) == 0xE0;
  f.avx = f.os_avx && (ecx & (1u << 28));
  f.fma = f.avx && (ecx & (1u << 12));
  f.f16c = f.avx && (ecx & (1u << 29));
  // A leaf above the reported maximum can return unrelated data, so these flags stay false without
  // leaf 7.
  if (max_leaf >= 7) {
    vnp_cpuid(7, 0, r);
    uint32_t ebx7 = r[1], ecx7 = r[2], edx7 = r[3];
    f.bmi1 = ebx7 & (1u << 3);
    f.avx2 = f.avx && (ebx7 & (1u << 5));
    f.bmi2 = ebx7 & (1u << 8);
    f.avx512f = f.os_avx512 && (ebx7 & (1u << 16));
    f.avx512dq = f.avx512f && (ebx7 & (1u << 17));
    f.avx512bw = f.avx512f && (ebx7 & (1u << 30));
    f.avx512vl = f.avx512f && (ebx7 & (1u << 31));
    f.avx512vnni = f.avx512f && (ecx7 & (1u << 11));
    f.avx512fp16 = f.avx512f && (edx7 & (1u << 23));
    vnp_cpuid(7, 1, r);
    f.avx_vnni = f.avx && (r[0] & (1u << 4));
    f.avx512bf16 = f.avx512f && (r[0] & (1u << 5));
  }
  // Extended leaves have their own maximum, which max_leaf says nothing about.
  vnp_cpuid(0x80000000, 0, r);
  if (r[0] >= 0x80000001) {
    vnp_cpuid(0x80000001, 0, r);
    f.lzcnt = r[2] & (1u << 5);
  }
  return f;
}

std::atomic<int32_t> g_state{VNP_ONCE_NONE};
vnp_cpu_features g_features;

}  // namespace

const vnp_cpu_features& vnp_cpu() {
  if (vnp_once_begin(&g_state)) {
    g_features = probe();
    vnp_once_done(&g_state);
  }
  return g_features;
}
