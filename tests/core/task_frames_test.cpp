// vn-sanitize: address thread
// Task frames: binding, control, join, and who frees the task.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/scheduler.h"

namespace {

// The argument for fill: where in the frame to write, and what the task shall return. Each test
// keeps it on its own stack, so the task must be joined before it goes out of scope.
struct Filled {
  char* payload;
  int64_t ret;
};

// Writes "result!" into the payload, then returns the chosen result.
int64_t VN_CALLBACK fill(void* a) {
  auto* f = static_cast<Filled*>(a);
  vn_sleep_ms(5);
  // Copies eight bytes, the terminating NUL included, so a joined result can be compared as a
  // string. The payload must hold at least eight bytes.
  std::memcpy(f->payload, "result!", 8);
  return f->ret;
}

}  // namespace

TEST(TaskFrame, NewRefusesBadSizes) {
  // A result must fit in its frame: 16 of 16 is accepted, 9 of 8 is not. Zero and negative sizes
  // are refused, and so are sizes close to INT64_MAX.
  struct Case {
    int64_t size, result_size;
    bool ok;
  } cases[] = {{16, 8, true},   {16, 16, true}, {16, 0, true},       {0, 0, false},
               {-1, 0, false},  {8, 9, false},  {8, -1, false},      {INT64_MAX, 0, false},
               {INT64_MAX - 40, 0, false}};
  for (const Case& c : cases) {
    void* p = vn_task_frame_new(c.size, c.result_size);
    EXPECT_EQ(p != nullptr, c.ok) << c.size << " " << c.result_size;
    if (p != nullptr) {
      const auto* bytes = static_cast<const unsigned char*>(p);
      for (int64_t i = 0; i < c.size; i++) ASSERT_EQ(bytes[i], 0);
      EXPECT_EQ(vn_task_frame_bind(p, nullptr), 0u);  // frees it
    }
  }
  EXPECT_EQ(vn_task_frame_bind(nullptr, nullptr), 0u);
}

TEST(TaskFrame, JoinCopiesTheResultBytesOnSuccessOnly) {
  struct Case {
    int64_t result_size, out_size, ret, expect;
    bool copied;
  } cases[] = {
      {8, 8, 0, 0, true},      // the usual call
      {8, 4, 0, -1, false},    // size mismatch: waits, releases, -1
      {0, 0, 0, 0, false},     // nothing to copy
      {8, 8, 3, 3, false},     // a failing call copies nothing
  };
  for (const Case& c : cases) {
    // The frame stays 16 bytes even when the result size is 0, because fill writes its eight bytes
    // in every case.
    void* payload = vn_task_frame_new(16, c.result_size);
    Filled arg{static_cast<char*>(payload), c.ret};
    uint64_t id = vn_task_frame_bind(payload, vn_async_spawn1(fill, &arg));
    ASSERT_NE(id, 0u);
    // The starting text shows whether the join wrote anything: a copy of eight bytes replaces it
    // up to and including a NUL, while a refused or failed join must leave it whole.
    char out[16] = "untouched";
    EXPECT_EQ(vn_task_frame_join(id, out, c.out_size), c.expect);
    EXPECT_STREQ(out, c.copied ? "result!" : "untouched");
    // Joined once: the id is gone.
    EXPECT_EQ(vn_task_frame_join(id, out, c.out_size), -1);
    EXPECT_EQ(vn_task_frame_control(id, 1, 0), -1);
  }
}

// Operation 1 reads the state, 2 cancels, and 3 waits for the end, giving 1 if the task has ended
// and 0 if the time ran out first. Other operations and unknown ids give -1.
TEST(TaskFrame, ControlOperations) {
  void* payload = vn_task_frame_new(8, 8);
  uint64_t id = vn_task_frame_bind(payload, vn_async_spawn([]() VN_CALLBACK -> int64_t { return vn_sleep_ms(3600000); }));
  while (vn_task_frame_control(id, 1, 0) == VN_TASK_QUEUED) std::this_thread::yield();
  EXPECT_EQ(vn_task_frame_control(id, 1, 0), VN_TASK_RUNNING);  // it sleeps
  EXPECT_EQ(vn_task_frame_control(id, 3, 10), 0);
  EXPECT_EQ(vn_task_frame_control(id, 4, 0), -1);
  EXPECT_EQ(vn_task_frame_control(id, 0, 0), -1);
  EXPECT_EQ(vn_task_frame_control(0, 1, 0), -1);
  EXPECT_EQ(vn_task_frame_control(id + 1000, 1, 0), -1);
  EXPECT_EQ(vn_task_frame_control(id, 2, 0), 1);  // cancel ends the sleep
  // Waits for the end before the state is read, so that the next line sees the final state.
  // Neither call uses up the id, which the join below still needs.
  EXPECT_EQ(vn_task_frame_control(id, 3, 10000), 1);
  EXPECT_EQ(vn_task_frame_control(id, 1, 0), VN_TASK_CANCELLED);
  char out[8];
  EXPECT_EQ(vn_task_frame_join(id, out, 8), kCancelledResult);
  EXPECT_EQ(vn_task_frame_join(0, out, 8), -1);
  EXPECT_EQ(vn_task_frame_join(id, nullptr, 8), -1);
  EXPECT_EQ(vn_task_frame_join(id, out, -1), -1);
}

TEST(TaskFrame, ATaskCannotJoinItsOwnFrame) {
  // Static, so that the lambda can reach it without a capture. It starts at 0, which is no valid
  // id, and the task yields until the real one is stored, as it may run before the bind returns.
  static std::atomic<uint64_t> id{0};
  vn_task* t = vn_async_spawn([]() VN_CALLBACK -> int64_t {
    while (id.load() == 0) vn_async_yield();
    char out[8];
    return vn_task_frame_join(id.load(), out, 8);
  });
  id = vn_task_frame_bind(vn_task_frame_new(8, 8), t);
  EXPECT_EQ(vn_task_frame_control(id, 3, 10000), 1);
  EXPECT_EQ(vn_task_frame_control(id, 1, 0), VN_TASK_DONE);  // still bound after the refusal
  char out[8];
  EXPECT_EQ(vn_task_frame_join(id, out, 8), -1);  // the task's own result
}

TEST(TaskFrame, TheProgramMayAlsoAwaitOrDetachTheTask) {
  // The frame holds its own reference: whichever lets go last frees the
  // task, once (ASan reports a double free or a leak otherwise).
  for (int mode = 0; mode < 3; mode++) {
    void* payload = vn_task_frame_new(8, 8);
    Filled arg{static_cast<char*>(payload), 0};
    vn_task* t = vn_async_spawn1(fill, &arg);
    uint64_t id = vn_task_frame_bind(payload, t);
    // Mode 0 only joins; modes 1 and 2 first await or detach the task through its own handle. The
    // join must deliver the result bytes in all three.
    if (mode == 1) {
      EXPECT_EQ(vn_async_await(t), 0);
    } else if (mode == 2) {
      EXPECT_EQ(vn_async_detach(t), 0);
    }
    char out[8];
    EXPECT_EQ(vn_task_frame_join(id, out, 8), 0) << mode;
    EXPECT_STREQ(out, "result!");
  }
}

TEST(TaskFrame, ControlsRacingTheJoin) {
  for (int round = 0; round < 20; round++) {
    void* payload = vn_task_frame_new(8, 8);
    Filled arg{static_cast<char*>(payload), 0};
    uint64_t id = vn_task_frame_bind(payload, vn_async_spawn1(fill, &arg));
    std::atomic<bool> stop{false};
    std::vector<std::thread> controllers;
    for (int i = 0; i < 3; i++)
      controllers.emplace_back([&, i] {
        while (!stop.load()) {
          // Two threads read the state while the third waits with a limit of 1, so both kinds of
          // call overlap the join.
          int64_t r = vn_task_frame_control(id, i == 2 ? 3 : 1, 1);
          if (r == -1) break;  // joined meanwhile
        }
      });
    char out[8];
    // Not an ASSERT: returning here would destroy threads that are still joinable, which ends the
    // process.
    EXPECT_EQ(vn_task_frame_join(id, out, 8), 0);
    stop = true;
    for (auto& c : controllers) c.join();
  }
}
