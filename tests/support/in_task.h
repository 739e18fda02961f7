// Running test code inside a task fiber: the adapter from a C++ callable to
// a task's entry point, for behaviour that differs between a task and a
// plain thread (parked waits, cancellation).
#pragma once

#include <cstdint>
#include <functional>

#include "vnrt.h"

namespace vn_test {

// Spawns *fn as a task; fn must outlive it, and the caller awaits it.
inline vn_task* spawn_task(std::function<int64_t()>* fn) {
  return vn_async_spawn1([](void* a) VN_CALLBACK -> int64_t { return (*static_cast<std::function<int64_t()>*>(a))(); },
                         fn);
}

// Runs fn inside a task fiber and returns its result.
inline int64_t in_task(std::function<int64_t()> fn) { return vn_async_await(spawn_task(&fn)); }

}  // namespace vn_test
