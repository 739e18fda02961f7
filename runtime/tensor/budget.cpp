// Per-thread memory budgets: byte limits for host and device storage and
// the thread allowance of parallel loops.
#include <cstdlib>

#include "tensor/tensor.h"

namespace {

int side_of(int64_t device) { return device >= 0 ? 1 : 0; }

// A failed exchange reloads p, so the loop ends once this value is stored or another thread has
// put the peak at least as high.
void raise_to(std::atomic<uint64_t>& peak, uint64_t value) {
  uint64_t p = peak.load(std::memory_order_relaxed);
  while (value > p && !peak.compare_exchange_weak(p, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

void vn_budget_retain(vn_budget* b) { b->refcount.fetch_add(1, std::memory_order_relaxed); }

void vn_budget_release(vn_budget* b) {
  if (b->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) std::free(b);
}

// Reserves bytes on one side, all or nothing; a thread without a budget is never refused.
int vn_tensor_budget_charge(int64_t bytes, int64_t device) {
  vn_budget* b = vn_thread_ctx()->tensor_budget;
  if (!b) return 1;
  int s = side_of(device);
  uint64_t want = static_cast<uint64_t>(bytes);
  uint64_t c = b->current[s].load(std::memory_order_relaxed);
  for (;;) {
    // Unsigned: an unlimited side has a limit of all ones.
    if (want > b->limit[s] - c) {
      // Bit 0 stands for the host and bit 1 for the device. With a limit of 100 and 70 in use, a
      // charge of 40 exceeds the remaining 30, sets the bit and leaves current as it was.
      b->exceeded.fetch_or(1 << s, std::memory_order_relaxed);
      return 0;
    }
    if (b->current[s].compare_exchange_weak(c, c + want, std::memory_order_relaxed)) break;
  }
  raise_to(b->peak[s], c + want);
  return 1;
}

void vn_budget_uncharge(vn_budget* b, int64_t bytes, int64_t device) {
  b->current[side_of(device)].fetch_sub(static_cast<uint64_t>(bytes), std::memory_order_relaxed);
}

VN_API int64_t vn_tensor_budget_begin_profile(int64_t host_limit, int64_t device_limit, int64_t threads) {
  vn_thread_context* ctx = vn_thread_ctx();
  if (ctx->tensor_budget || host_limit < -1 || device_limit < -1 || threads < 1 || threads > 32) return -1;
  // Zeroed memory starts the usage, peaks and exceeded bits at 0.
  auto* b = static_cast<vn_budget*>(std::calloc(1, sizeof(vn_budget)));
  if (!b) return -1;
  b->refcount.store(1, std::memory_order_relaxed);
  b->peak_threads.store(1, std::memory_order_relaxed);
  b->thread_allowance = static_cast<int32_t>(threads);
  b->limit[0] = static_cast<uint64_t>(host_limit);  // -1 becomes all ones: unlimited
  b->limit[1] = static_cast<uint64_t>(device_limit);
  ctx->tensor_budget = b;
  return 0;
}

VN_API int64_t vn_tensor_budget_begin(int64_t host_limit, int64_t device_limit) {
  return vn_tensor_budget_begin_profile(host_limit, device_limit, 1);
}

// Shares a budget with this thread, which must have none yet. The extra reference keeps it alive
// until this thread's own vn_tensor_budget_end, whichever thread ends first.
VN_API int64_t vn_tensor_budget_attach(vn_budget* b) {
  vn_thread_context* ctx = vn_thread_ctx();
  if (!b || ctx->tensor_budget) return -1;
  vn_budget_retain(b);
  ctx->tensor_budget = b;
  return 0;
}

VN_API vn_budget* vn_tensor_budget_current(void) { return vn_thread_ctx()->tensor_budget; }

VN_API int64_t vn_tensor_budget_cpu_peak(void) {
  vn_budget* b = vn_thread_ctx()->tensor_budget;
  return b ? b->peak_threads.load(std::memory_order_relaxed) : 0;
}

VN_API int64_t vn_tensor_budget_end(int64_t* peaks) {
  vn_thread_context* ctx = vn_thread_ctx();
  vn_budget* b = ctx->tensor_budget;
  if (!b || !peaks) return -1;
  // The pool stops while the budget is still attached and this thread's reference still holds it.
  vn_parallel_pool_stop();
  ctx->tensor_budget = nullptr;
  for (int s = 0; s < 2; s++) {
    uint64_t p = b->peak[s].load(std::memory_order_relaxed);
    peaks[s] = p > uint64_t{INT64_MAX} ? INT64_MAX : static_cast<int64_t>(p);
  }
  // Read before the release, which may free the budget.
  int64_t bits = b->exceeded.load(std::memory_order_relaxed);
  vn_budget_release(b);
  return bits;
}
