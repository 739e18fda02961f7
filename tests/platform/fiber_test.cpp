// vn-sanitize: address thread
// Our own fibers: switching back and forth, the stack pool and its cache,
// guard pages and canaries, and giving stack memory back.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "platform/fiber.h"
#include "support/vn_test.h"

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

namespace {

int64_t resident_bytes() {
  FILE* f = fopen("/proc/self/statm", "re");
  long long size = 0, resident = 0;
  if (f != nullptr) {
    if (fscanf(f, "%lld %lld", &size, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

TEST(FiberStacks, ManyStacksShareFewMappingsAndComeBackFromThePool) {
  // Past the guard budget, stacks come from large reservations: a thousand
  // of them add only a few mappings, and freed ones are handed out again.
  vnp_fiber_stacks_set_guard_budget(0);
  const int64_t before = vn_test::mapping_count();
  std::vector<vnp_fiber_stack> stacks(2000);
  for (auto& s : stacks) ASSERT_TRUE(vnp_fiber_stack_alloc(&s));
  EXPECT_LT(vn_test::mapping_count() - before, 100);  // one per reservation (and the sanitizers' own)
  std::set<unsigned char*> bases;
  for (auto& s : stacks) {
    EXPECT_EQ(s.size, kFiberStackSize);
    bases.insert(s.base);
    s.base[0] = 1;  // the whole stack is usable
    s.base[s.size - 1] = 1;
  }
  EXPECT_EQ(bases.size(), stacks.size());
  for (auto& s : stacks) vnp_fiber_stack_free(&s);
  const vnp_fiber_stack_stats stats = vnp_fiber_stacks_stats();
  EXPECT_EQ(stats.reserved, 2000);
  EXPECT_EQ(stats.pooled, 2000);
  for (int round = 0; round < 3; round++) {
    for (auto& s : stacks) ASSERT_TRUE(vnp_fiber_stack_alloc(&s));
    for (auto& s : stacks) EXPECT_EQ(bases.count(s.base), 1u);
    for (auto& s : stacks) vnp_fiber_stack_free(&s);
  }
  EXPECT_EQ(vnp_fiber_stacks_stats().reserved, 2000);
}

TEST(FiberStacks, GuardPagesUpToTheBudgetThenOnePerReservation) {
  vnp_fiber_stacks_set_guard_budget(64);
  std::vector<vnp_fiber_stack> stacks(64 + 512 + 10);  // the budget, one unguarded reservation, a few more
  for (auto& s : stacks) ASSERT_TRUE(vnp_fiber_stack_alloc(&s));
  struct Case {
    int64_t from, to, guarded;
  } cases[] = {{0, 64, 64}, {64, 65, 1}, {65, 576, 0}, {576, 577, 1}, {577, 586, 0}};
  for (const Case& c : cases) {
    int64_t guarded = 0;
    for (int64_t i = c.from; i < c.to; i++) guarded += stacks[i].guarded;
    EXPECT_EQ(guarded, c.guarded) << c.from;
  }
}

namespace {

vnp_fiber_stack g_inner{};
bool g_inner_taken = false;

// While the outer take maps its reservation, another take runs: it finds
// the pool's lock free and maps one of its own.
void take_while_mapping() {
  vnp_fiber_stacks_mapping_hook.store(nullptr);
  g_inner_taken = vnp_fiber_stack_alloc(&g_inner);
}

// Whether this kernel marks guard pages in the page tables (Linux 6.13).
bool kernel_has_guard_markers() {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const bool ok = madvise(p, page, 102 /* MADV_GUARD_INSTALL */) == 0;
  munmap(p, 2 * page);
  return ok;
}

}  // namespace

TEST(FiberStacks, ReservationsMappedSideBySideShareTheGuardBudgetAndAllServe) {
  // Room for one guarded reservation: the outer take plans it, so the inner
  // one, mapped meanwhile, gets the unguarded kind.
  vnp_fiber_stacks_set_guard_budget(32);
  vnp_fiber_stacks_mapping_hook.store(take_while_mapping);
  vnp_fiber_stack outer{};
  ASSERT_TRUE(vnp_fiber_stack_alloc(&outer));
  ASSERT_TRUE(g_inner_taken);
  // The inner reservation came first and is being carved; the outer one
  // joined the pool whole, and its stacks are handed out next.
  EXPECT_EQ(vnp_fiber_stacks_stats().reserved, 32 + 1);
  EXPECT_EQ(vnp_fiber_stacks_stats().pooled, 31);
  EXPECT_EQ(vnp_fiber_stacks_stats().guarded, 32 + 1);  // the inner one's first slot has its own
  EXPECT_TRUE(outer.guarded);
  EXPECT_TRUE(g_inner.guarded);
  std::vector<vnp_fiber_stack> rest(31 + 2);
  std::set<unsigned char*> bases{outer.base, g_inner.base};
  for (auto& s : rest) {
    ASSERT_TRUE(vnp_fiber_stack_alloc(&s));
    bases.insert(s.base);
    s.base[0] = s.base[s.size - 1] = 1;
  }
  EXPECT_EQ(bases.size(), rest.size() + 2);
  for (size_t i = 0; i < 31; i++) EXPECT_TRUE(rest[i].guarded) << i;
  EXPECT_FALSE(rest[31].guarded);  // carved from the inner reservation
  EXPECT_EQ(vnp_fiber_stacks_stats().guarded, 32 + 1);
  for (auto& s : rest) vnp_fiber_stack_free(&s);
  vnp_fiber_stack_free(&outer);
  vnp_fiber_stack_free(&g_inner);
  EXPECT_EQ(vnp_fiber_stacks_stats().pooled, vnp_fiber_stacks_stats().reserved);
}

TEST(FiberStacks, GuardPagesSplitNoMappingWhereTheKernelMarksThem) {
  // Each protected guard page would cut its reservation in two mappings.
  if (!kernel_has_guard_markers()) GTEST_SKIP() << "the kernel has no guard markers";
  vnp_fiber_stacks_set_guard_budget(64);
  const int64_t before = vn_test::mapping_count();
  std::vector<vnp_fiber_stack> stacks(64);
  for (auto& s : stacks) {
    ASSERT_TRUE(vnp_fiber_stack_alloc(&s));
    EXPECT_TRUE(s.guarded);
    s.base[0] = 1;  // the whole stack is usable
    s.base[s.size - 1] = 1;
  }
  EXPECT_LT(vn_test::mapping_count() - before, 16);  // two reservations, not 128 pieces
  for (auto& s : stacks) vnp_fiber_stack_free(&s);
}

TEST(FiberStacksDeathTest, EveryStackIsGuardedWhereTheKernelMarksGuards) {
  // No budget to ration markers: stacks well past the first reservation
  // are guarded too, and the reservations stay whole mappings.
  if (!kernel_has_guard_markers()) GTEST_SKIP() << "the kernel has no guard markers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int64_t before = vn_test::mapping_count();
  std::vector<vnp_fiber_stack> stacks(1100);
  for (auto& s : stacks) {
    ASSERT_TRUE(vnp_fiber_stack_alloc(&s));
    ASSERT_TRUE(s.guarded);
  }
  EXPECT_LT(vn_test::mapping_count() - before, 16);  // three reservations
  for (size_t i : {size_t{1}, size_t{600}, size_t{1099}}) {
    volatile unsigned char* below = stacks[i].base - 1;
    EXPECT_DEATH(*below = 1, "") << i;
  }
  for (auto& s : stacks) vnp_fiber_stack_free(&s);
}

TEST(FiberStacksDeathTest, EveryGuardPageFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vnp_fiber_stacks_set_guard_budget(64);
  std::vector<vnp_fiber_stack> stacks(64);
  for (auto& s : stacks) ASSERT_TRUE(vnp_fiber_stack_alloc(&s));
  for (size_t i : {size_t{1}, size_t{31}, size_t{32}, size_t{63}}) {
    ASSERT_TRUE(stacks[i].guarded);
    volatile unsigned char* below = stacks[i].base - 1;
    EXPECT_DEATH(*below = 1, "") << i;
  }
  // Memory given back keeps the guards.
  for (auto& s : stacks) vnp_fiber_stack_free(&s);
  while (vnp_fiber_stacks_trim(0)) {
  }
  for (auto& s : stacks) ASSERT_TRUE(vnp_fiber_stack_alloc(&s));
  volatile unsigned char* below = stacks[40].base - 1;
  EXPECT_DEATH(*below = 1, "");
  for (auto& s : stacks) vnp_fiber_stack_free(&s);
}

TEST(FiberStacks, CacheHandsBatchesToAndFromThePool) {
  vnp_fiber_stack_cache cache{};
  std::vector<vnp_fiber_stack> held(100);
  for (auto& s : held) ASSERT_TRUE(vnp_fiber_stack_take(&cache, &s));
  for (auto& s : held) vnp_fiber_stack_give(&cache, &s);
  EXPECT_LE(cache.count, vnp_fiber_stack_cache::kMax);
  EXPECT_EQ(vnp_fiber_stacks_stats().pooled + cache.count, vnp_fiber_stacks_stats().reserved);
  vnp_fiber_stack_cache_clear(&cache);
  EXPECT_EQ(cache.count, 0);
  EXPECT_EQ(vnp_fiber_stacks_stats().pooled, vnp_fiber_stacks_stats().reserved);
}

TEST(FiberStacks, TrimmingGivesTouchedPagesBack) {
  std::vector<vnp_fiber_stack> stacks(64);
  for (auto& s : stacks) {
    ASSERT_TRUE(vnp_fiber_stack_alloc(&s));
    memset(s.base + s.size - (256 << 10), 0x5A, 256 << 10);  // as a deep call chain would
  }
  for (auto& s : stacks) vnp_fiber_stack_free(&s);
  const int64_t before = resident_bytes();
  EXPECT_FALSE(vnp_fiber_stacks_trim(16));  // the 16 newest stay warm
  EXPECT_EQ(vnp_fiber_stacks_stats().trimmed, 48);
  EXPECT_GE(before - resident_bytes(), 48 * (256 << 10) * 3 / 4);
  while (vnp_fiber_stacks_trim(0)) {
  }
  EXPECT_EQ(vnp_fiber_stacks_stats().trimmed, 64);
  // Trimmed stacks are handed out again, zero-filled.
  vnp_fiber_stack s{};
  ASSERT_TRUE(vnp_fiber_stack_alloc(&s));
  EXPECT_EQ(s.base[s.size - 1], 0);
  vnp_fiber_stack_free(&s);
}

namespace {

vnp_fiber g_victim, g_digger;

void park_once(void*) {
  volatile int64_t local = 7;  // a frame of its own in the stack's top page
  vnp_fiber_switch(&g_victim, &g_main);
  g_victim.finishing = local == 7;
  vnp_fiber_switch(&g_victim, &g_main);
}

// Recurses until its frames reach `floor`, then unwinds.
__attribute__((noinline)) void dig(unsigned char* floor) {
  volatile unsigned char pad[256];
  pad[0] = 1;
  if (reinterpret_cast<uintptr_t>(&pad[0]) > reinterpret_cast<uintptr_t>(floor)) dig(floor);
  pad[1] = pad[0];
}

void overflow_below(void* floor) {
  dig(static_cast<unsigned char*>(floor));
  g_digger.finishing = true;
  vnp_fiber_switch(&g_digger, &g_main);
}

}  // namespace

TEST(FiberStacksDeathTest, AnOverflowIntoAnUnguardedNeighbourStopsTheProcessBeforeItRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // Stacks carved in address order from one unguarded reservation:
        // the third lies right below the fourth.
        vnp_fiber_stacks_set_guard_budget(0);
        vnp_fiber_stack s[4];
        for (auto& st : s) vnp_fiber_stack_alloc(&st);
        vnp_fiber_init_thread(&g_main);
        vnp_fiber_init(&g_victim, s[2], park_once, nullptr);
        vnp_fiber_switch(&g_main, &g_victim);  // parks with frames in its top page
        vnp_fiber_init(&g_digger, s[3], overflow_below, s[3].base - (64 << 10));
        vnp_fiber_switch(&g_main, &g_digger);
        vnp_fiber_switch(&g_main, &g_victim);  // must not run on
        fprintf(stderr, "the damaged fiber ran\n");
      },
      // AddressSanitizer may see the overrun first, in the victim's poisoned frames.
      "fiber stack overflow|AddressSanitizer: stack-buffer-overflow");
}
