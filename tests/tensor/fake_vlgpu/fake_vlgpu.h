// Control interface of the fake GPU backend (libvlgpu.so built for tests).
//
// "Device" memory is host memory behind tagged pointers that fault when
// dereferenced, so any place where the runtime touches device data directly
// crashes the test.  Each thread has a current device; every entry without
// an explicit device checks that its device pointers belong to it, as the
// runtime's device bracket must ensure.  Calls are logged and any entry can
// be made to fail.
#pragma once

#include <cstdint>

extern "C" {
// Forgets the log, faults and settings (allocations are kept).
void fake_vlgpu_reset();
// What vl_cuda_backend_kind answers (1 by default); read when the runtime loads the backend.
void fake_vlgpu_set_kind(int64_t kind);
void fake_vlgpu_set_device_count(int64_t n);
// Result of vl_cuda_memcpy_peer: 0 copies directly, 1 says there is no direct path.
void fake_vlgpu_set_peer_result(int64_t r);
// Makes call number `nth` (0: the next one; -1: every one) of entry `name`
// (without vl_) return `result`.  A failing malloc returns null.
void fake_vlgpu_fail(const char* name, int64_t nth, int64_t result);
// Number of calls of `name` since the last reset.
int64_t fake_vlgpu_calls(const char* name);
// The log since the last reset: one line per call, "name arg arg ...".
const char* fake_vlgpu_log();
// Host address behind a device pointer (null when it is not one).
void* fake_vlgpu_host(const void* device_pointer);
int64_t fake_vlgpu_device_of(const void* device_pointer);
int64_t fake_vlgpu_live_allocations();
// The current device of the calling thread, without logging.
int64_t fake_vlgpu_current();
// Names the allocation holding a device pointer in the log of the front
// ends' kernels.
void fake_vlgpu_name(const void* device_pointer, const char* name);
// The raw arguments of the last vl_gpu_sgd_f32 call: 7 words (floats as bits).
const uint64_t* fake_vlgpu_sgd_args();
}
