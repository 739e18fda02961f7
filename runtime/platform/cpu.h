// Processor feature probes (CPUID and XGETBV), read once per process.
#pragma once

#include <cstdint>

struct vnp_cpu_features {
  bool sse2, sse3, ssse3, sse41, sse42, popcnt, aes, pclmul;
  bool avx, avx2, fma, f16c, bmi1, bmi2, lzcnt;
  bool avx512f, avx512bw, avx512dq, avx512vl, avx512vnni, avx512bf16, avx512fp16;
  bool avx_vnni;
  // The operating system saves the wider register state (XGETBV), which the
  // AVX and AVX-512 flags above already take into account.
  bool os_avx, os_avx512;
};

// The probed features; the first call fills them, racing callers wait for it.
const vnp_cpu_features& vnp_cpu();

// Raw CPUID for queries that need more than the flags.
void vnp_cpuid(uint32_t leaf, uint32_t subleaf, uint32_t out[4]);
