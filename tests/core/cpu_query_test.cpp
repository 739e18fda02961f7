// Processor feature queries.
#include <gtest/gtest.h>

#include "vnrt/core.h"

// SSE2 is part of every x86-64 processor and NEON is not, so those answers are fixed.
TEST(CpuQuery, FeaturesMatchTheCompilersProbe) {
  EXPECT_EQ(vn_cpu_has_avx2(), __builtin_cpu_supports("avx2") ? 1 : 0);
  EXPECT_EQ(vn_cpu_has_fma(), __builtin_cpu_supports("fma") ? 1 : 0);
  EXPECT_EQ(vn_cpu_has_sse2(), 1);
  EXPECT_EQ(vn_cpu_has_neon(), 0);
}
