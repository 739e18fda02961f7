// Parallel loops over a per-thread pool of workers.  A loop runs on the
// calling thread plus as many pool threads as its budget allows, only when
// the work is large enough; the threads are kept between loops and joined
// by vn_tensor_budget_end.  The caller's floating-point environment is
// copied to each worker for each loop, so every range rounds as the caller
// would.
#include <cfenv>
#include <cstdlib>

#include "platform/sync.h"
#include "platform/thread.h"
#include "tensor/tensor.h"

struct vn_parallel_pool;

namespace {

struct pool_slot {
  vn_parallel_pool* pool;
  int32_t index;
  int32_t seen;  // the generation this worker has handled
  vnp_thread thread;
};

}  // namespace

struct vn_parallel_pool {
  vnp_mutex lock;
  vnp_cond work;
  vnp_cond done;
  pool_slot slots[kPoolMaxWorkers];
  vn_range_fn callback;
  void* context;
  fenv_t fenv;
  int64_t items;
  int32_t generation;
  int32_t created;
  int32_t participants;
  int32_t pending;  // worker ranges of the current loop not yet finished
  int32_t stop;
  // Bit k is set once someone has taken worker range k of the current loop.
  // A worker that the system has not scheduled yet when the caller is done
  // with its own range loses its range to the caller, so a busy machine
  // does not stall the loop; the ranges themselves never change.
  std::atomic<uint32_t> claimed;
  // Set on the owning thread while one of its loops runs: a loop started by
  // a callback on that thread would share the workers, so it runs serially.
  int32_t busy;
};

namespace {

int64_t range_start(int64_t k, int64_t n, int64_t parts) { return k * n / parts; }

void* pool_worker(void* arg) {
  auto* slot = static_cast<pool_slot*>(arg);
  vn_parallel_pool* p = slot->pool;
  int32_t seen = slot->seen;
  vnp_mutex_lock(&p->lock);
  for (;;) {
    if (p->stop) break;
    if (seen == p->generation) {
      vnp_cond_wait(&p->work, &p->lock);
      continue;
    }
    seen = p->generation;
    if (slot->index >= p->participants) continue;  // not needed for this loop
    const uint32_t bit = uint32_t{1} << slot->index;
    if (p->claimed.fetch_or(bit, std::memory_order_acq_rel) & bit) continue;  // the caller ran it
    int64_t n = p->items;
    int32_t parts = p->participants + 1;
    vn_range_fn callback = p->callback;
    void* context = p->context;
    fenv_t env = p->fenv;
    vnp_mutex_unlock(&p->lock);
    fesetenv(&env);
    callback(context, range_start(slot->index, n, parts), range_start(slot->index + 1, n, parts));
    vnp_mutex_lock(&p->lock);
    if (--p->pending == 0) vnp_cond_broadcast(&p->done);
  }
  vnp_mutex_unlock(&p->lock);
  return nullptr;
}

vn_parallel_pool* thread_pool() {
  vn_thread_context* ctx = vn_thread_ctx();
  if (!ctx->parallel_pool) {
    auto* p = static_cast<vn_parallel_pool*>(std::calloc(1, sizeof(vn_parallel_pool)));
    if (p) {
      vnp_cond_init(&p->work);
      vnp_cond_init(&p->done);
    }
    ctx->parallel_pool = p;
  }
  return ctx->parallel_pool;
}

}  // namespace

void vn_tensor_parallel_for(int64_t n, int64_t work, vn_range_fn callback, void* context) {
  vn_thread_context* ctx = vn_thread_ctx();
  vn_budget* b = ctx->tensor_budget;
  if (!b || b->thread_allowance <= 1 || n <= 1 || work < kParallelMinWork ||
      (ctx->parallel_pool && ctx->parallel_pool->busy)) {
    callback(context, 0, n);
    return;
  }
  // Reserve extra threads from the budget, shared with every thread on it.
  int32_t u = b->threads_in_use.load(std::memory_order_relaxed);
  int64_t d;
  for (;;) {
    d = b->thread_allowance - u - 1;
    if (d <= 0) {
      callback(context, 0, n);
      return;
    }
    if (d > n - 1) d = n - 1;
    if (b->threads_in_use.compare_exchange_weak(u, static_cast<int32_t>(u + d), std::memory_order_acq_rel)) break;
  }
  auto give_back = [&] { b->threads_in_use.fetch_sub(static_cast<int32_t>(d), std::memory_order_acq_rel); };

  vn_parallel_pool* p = thread_pool();
  if (!p) {
    callback(context, 0, n);
    give_back();
    return;
  }
  while (p->created < d) {
    pool_slot* s = &p->slots[p->created];
    s->pool = p;
    s->index = p->created;
    vnp_mutex_lock(&p->lock);
    s->seen = p->generation;
    vnp_mutex_unlock(&p->lock);
    if (!vnp_thread_start(&s->thread, pool_worker, s)) break;
    p->created++;
  }
  int32_t h = static_cast<int32_t>(p->created < d ? p->created : d);
  if (h == 0) {
    callback(context, 0, n);
    give_back();
    return;
  }
  int32_t used = u + h + 1;
  int32_t peak = b->peak_threads.load(std::memory_order_relaxed);
  while (used > peak && !b->peak_threads.compare_exchange_weak(peak, used, std::memory_order_relaxed)) {
  }

  vnp_mutex_lock(&p->lock);
  p->callback = callback;
  p->context = context;
  p->items = n;
  p->pending = h;
  p->participants = h;
  p->claimed.store(0, std::memory_order_relaxed);
  fegetenv(&p->fenv);
  p->generation++;
  vnp_cond_broadcast(&p->work);
  vnp_mutex_unlock(&p->lock);

  p->busy = 1;
  callback(context, range_start(h, n, h + 1), n);
  // Ranges whose workers have not started yet are run here.
  for (int32_t k = 0; k < h; k++) {
    const uint32_t bit = uint32_t{1} << k;
    if (p->claimed.fetch_or(bit, std::memory_order_acq_rel) & bit) continue;
    callback(context, range_start(k, n, h + 1), range_start(k + 1, n, h + 1));
    vnp_mutex_lock(&p->lock);
    p->pending--;
    vnp_mutex_unlock(&p->lock);
  }
  p->busy = 0;

  vnp_mutex_lock(&p->lock);
  while (p->pending != 0) vnp_cond_wait(&p->done, &p->lock);
  vnp_mutex_unlock(&p->lock);
  give_back();
}

void vn_parallel_pool_stop() {
  vn_thread_context* ctx = vn_thread_ctx();
  vn_parallel_pool* p = ctx->parallel_pool;
  if (!p) return;
  ctx->parallel_pool = nullptr;
  vnp_mutex_lock(&p->lock);
  p->stop = 1;
  vnp_cond_broadcast(&p->work);
  vnp_mutex_unlock(&p->lock);
  for (int32_t i = 0; i < p->created; i++) vnp_thread_join(&p->slots[i].thread);
  vnp_cond_destroy(&p->work);
  vnp_cond_destroy(&p->done);
  std::free(p);
}
