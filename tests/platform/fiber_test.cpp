// vn-sanitize: address thread
// Our own fibers: switching back and forth, the stack cache and the guard page.
#include <gtest/gtest.h>

#include <vector>

#include "platform/fiber.h"

namespace {

vnp_fiber g_main, g_other;
std::vector<int> g_trace;

void body(void* arg) {
  int n = *static_cast<int*>(arg);
  for (int i = 0; i < n; i++) {
    g_trace.push_back(i);
    vnp_fiber_switch(&g_other, &g_main);
  }
  g_other.finishing = true;
  vnp_fiber_switch(&g_other, &g_main);
}

}  // namespace

TEST(Fiber, SwitchesBackAndForthKeepingLocals) {
  vnp_fiber_stack stack{};
  ASSERT_TRUE(vnp_fiber_stack_alloc(&stack));
  int n = 5;
  vnp_fiber_init_thread(&g_main);
  vnp_fiber_init(&g_other, stack, body, &n);
  int local = 42;
  for (int i = 0; i <= n; i++) vnp_fiber_switch(&g_main, &g_other);
  EXPECT_EQ(local, 42);
  EXPECT_EQ(g_trace, (std::vector<int>{0, 1, 2, 3, 4}));
  vnp_fiber_fini(&g_other);
  vnp_fiber_stack_free(&stack);
}

TEST(Fiber, StackCacheReusesStacks) {
  vnp_fiber_stack_cache cache{};
  vnp_fiber_stack a{}, b{};
  ASSERT_TRUE(vnp_fiber_stack_take(&cache, &a));
  unsigned char* base = a.base;
  EXPECT_EQ(a.size, kFiberStackSize);
  vnp_fiber_stack_give(&cache, &a);
  EXPECT_EQ(a.base, nullptr);
  ASSERT_TRUE(vnp_fiber_stack_take(&cache, &b));
  EXPECT_EQ(b.base, base);
  vnp_fiber_stack_give(&cache, &b);
  vnp_fiber_stack_cache_clear(&cache);
  EXPECT_EQ(cache.count, 0);
}

TEST(FiberDeathTest, GuardPageBelowTheStackFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vnp_fiber_stack stack{};
  ASSERT_TRUE(vnp_fiber_stack_alloc(&stack));
  volatile unsigned char* below = stack.base - 1;
  EXPECT_DEATH(*below = 1, "");
  vnp_fiber_stack_free(&stack);
}
