/*
 * Holds each flag of vnp_cpu against the compiler's own probe, and checks that a second call
 * returns the same object.
 */
#include <gtest/gtest.h>

#include "platform/cpu.h"

TEST(Cpu, FeaturesAgreeWithTheCompilersProbe) {
  const vnp_cpu_features& f = vnp_cpu();
  EXPECT_EQ(f.sse42, bool(__builtin_cpu_supports("sse4.2")));
  EXPECT_EQ(f.avx, bool(__builtin_cpu_supports("avx")));
  EXPECT_EQ(f.avx2, bool(__builtin_cpu_supports("avx2")));
  EXPECT_EQ(f.fma, bool(__builtin_cpu_supports("fma")));
  EXPECT_EQ(f.avx512f, bool(__builtin_cpu_supports("avx512f")));
  EXPECT_EQ(&vnp_cpu(), &f);
}
