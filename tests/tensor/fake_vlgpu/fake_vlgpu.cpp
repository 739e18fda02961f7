// A fake GPU backend for the tests: see fake_vlgpu.h.
#include "fake_vlgpu.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#define BACKEND extern "C" __attribute__((visibility("default"), ms_abi))
#define CONTROL extern "C" __attribute__((visibility("default")))

namespace {

// Tagged pointers: the top byte makes them non-canonical, so a dereference faults.
constexpr uint64_t kTag = 0xDE00000000000000ull;
constexpr uint64_t kTagMask = 0xFF00000000000000ull;

struct allocation {
  std::vector<unsigned char> bytes;
  int64_t device;
};

std::mutex g_lock;
std::map<uint64_t, allocation> g_allocs;  // by slot
uint64_t g_next_slot = 1;
int64_t g_kind = 1;
int64_t g_devices = 2;
int64_t g_peer = 0;
std::string g_log;
std::string g_log_copy;
std::map<std::string, int64_t> g_calls;
struct fault {
  int64_t nth;
  int64_t result;
};
std::map<std::string, fault> g_faults;
uint64_t g_sgd[7];
thread_local int64_t t_current = 0;

// Logs a call and tells whether it must fail (with which result).
bool enter(const char* name, const std::string& args, int64_t* fail) {
  std::lock_guard<std::mutex> g(g_lock);
  int64_t n = g_calls[name]++;
  g_log += name;
  g_log += args;
  g_log += '\n';
  auto it = g_faults.find(name);
  if (it != g_faults.end() && (it->second.nth == -1 || it->second.nth == n)) {
    *fail = it->second.result;
    return true;
  }
  return false;
}

std::string fmt(std::initializer_list<int64_t> v) {
  std::string s;
  for (int64_t x : v) s += ' ' + std::to_string(x);
  return s;
}

// Host address of a device pointer on `device` (any device when -2), null otherwise.
unsigned char* resolve(const void* p, int64_t device, int64_t bytes) {
  uint64_t v = reinterpret_cast<uint64_t>(p);
  if ((v & kTagMask) != kTag) return nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_allocs.find((v >> 32) & 0xFFFFFF);
  if (it == g_allocs.end()) return nullptr;
  uint64_t off = v & 0xFFFFFFFFull;
  if (device != -2 && it->second.device != device) return nullptr;
  if (off + static_cast<uint64_t>(bytes) > it->second.bytes.size()) return nullptr;
  return it->second.bytes.data() + off;
}

int64_t copy(void* dst, const void* src, int64_t bytes, int64_t kind, int64_t device) {
  if (bytes < 0) return 3;
  unsigned char* d = kind == 2 ? static_cast<unsigned char*>(dst) : resolve(dst, device, bytes);
  const unsigned char* s = kind == 1 ? static_cast<const unsigned char*>(src) : resolve(src, device, bytes);
  if (!d || !s || kind < 1 || kind > 3) return 5;
  std::memmove(d, s, static_cast<size_t>(bytes));
  return 0;
}

}  // namespace

// ---- backend entries --------------------------------------------------------

BACKEND int64_t vl_cuda_backend_kind() { return g_kind; }

BACKEND int64_t vl_cuda_device_count() {
  int64_t f;
  if (enter("cuda_device_count", "", &f)) return f;
  return g_devices;
}

BACKEND int64_t vl_cuda_current_device() {
  int64_t f;
  if (enter("cuda_current_device", "", &f)) return f;
  return t_current;
}

BACKEND int64_t vl_cuda_set_device(int64_t device) {
  int64_t f;
  if (enter("cuda_set_device", fmt({device}), &f)) return f;
  if (device < 0 || device >= g_devices) return 2;
  t_current = device;
  return 0;
}

BACKEND void* vl_cuda_malloc(int64_t bytes) {
  int64_t f;
  if (enter("cuda_malloc", fmt({bytes, t_current}), &f)) return nullptr;
  if (bytes <= 0) return nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  uint64_t slot = g_next_slot++;
  g_allocs[slot] = allocation{std::vector<unsigned char>(static_cast<size_t>(bytes), 0xA5), t_current};
  return reinterpret_cast<void*>(kTag | (slot << 32));
}

static int64_t release(void* p, int64_t device) {
  uint64_t v = reinterpret_cast<uint64_t>(p);
  if ((v & kTagMask) != kTag || (v & 0xFFFFFFFFull) != 0) return 4;
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_allocs.find((v >> 32) & 0xFFFFFF);
  if (it == g_allocs.end() || it->second.device != device) return 4;
  g_allocs.erase(it);
  return 0;
}

BACKEND int64_t vl_cuda_free(void* p) {
  int64_t f;
  if (enter("cuda_free", fmt({t_current}), &f)) return f;
  return release(p, t_current);
}

BACKEND int64_t vl_cuda_free_on(void* p, int64_t device) {
  int64_t f;
  if (enter("cuda_free_on", fmt({device}), &f)) return f;
  return release(p, device);
}

BACKEND int64_t vl_cuda_memcpy(void* dst, const void* src, int64_t bytes, int64_t kind) {
  int64_t f;
  if (enter("cuda_memcpy", fmt({bytes, kind, t_current}), &f)) return f;
  return copy(dst, src, bytes, kind, t_current);
}

BACKEND int64_t vl_cuda_memcpy_on(void* dst, const void* src, int64_t bytes, int64_t kind, int64_t device) {
  int64_t f;
  if (enter("cuda_memcpy_on", fmt({bytes, kind, device}), &f)) return f;
  return copy(dst, src, bytes, kind, device);
}

BACKEND int64_t vl_cuda_memcpy_peer(void* dst, int64_t dst_device, const void* src, int64_t src_device,
                                    int64_t bytes) {
  int64_t f;
  if (enter("cuda_memcpy_peer", fmt({dst_device, src_device, bytes}), &f)) return f;
  if (g_peer != 0) return g_peer;
  unsigned char* d = resolve(dst, dst_device, bytes);
  const unsigned char* s = resolve(src, src_device, bytes);
  if (!d || !s) return 5;
  std::memmove(d, s, static_cast<size_t>(bytes));
  return 0;
}

BACKEND int64_t vl_cuda_sync() {
  int64_t f;
  if (enter("cuda_sync", fmt({t_current}), &f)) return f;
  return 0;
}

BACKEND int64_t vl_gpu_axpy_f32(void* y, const void* x, double scale, int64_t n) {
  int64_t f;
  if (enter("gpu_axpy_f32", fmt({n, t_current}), &f)) return f;
  auto* yd = reinterpret_cast<float*>(resolve(y, t_current, n * 4));
  auto* xd = reinterpret_cast<const float*>(resolve(x, t_current, n * 4));
  if (!yd || !xd) return 5;
  for (int64_t i = 0; i < n; i++) yd[i] += static_cast<float>(scale * xd[i]);
  return 0;
}

BACKEND int64_t vl_gpu_seed_f64(void* p, int64_t n, double value, int64_t fourth) {
  int64_t f;
  if (enter("gpu_seed_f64", fmt({n, fourth, t_current}), &f)) return f;
  auto* d = reinterpret_cast<double*>(resolve(p, t_current, n * 8));
  if (!d) return 5;
  for (int64_t i = 0; i < n; i++) d[i] = value;
  return 0;
}

namespace {

int64_t layout_offset(int64_t ndim, const int64_t* layout, int64_t j) {
  int64_t at = 0;
  for (int64_t k = ndim - 1; k >= 0; k--) {
    at += (j % layout[k]) * layout[8 + k];
    j /= layout[k];
  }
  return at;
}

int64_t layout_span(int64_t ndim, const int64_t* layout) {
  int64_t span = 1;
  for (int64_t k = 0; k < ndim; k++) span += (layout[k] - 1) * layout[8 + k];
  return span;
}

}  // namespace

BACKEND int64_t vl_gpu_typed_gather(const void* src, void* dst, int64_t ndim, int64_t count, int64_t size,
                                    const int64_t* layout) {
  int64_t f;
  if (enter("gpu_typed_gather", fmt({ndim, count, size, t_current}), &f)) return f;
  const unsigned char* s = resolve(src, t_current, layout_span(ndim, layout) * size);
  unsigned char* d = resolve(dst, t_current, count * size);
  if (!s || !d) return 5;
  for (int64_t j = 0; j < count; j++) std::memcpy(d + j * size, s + layout_offset(ndim, layout, j) * size, size);
  return 0;
}

template <typename T>
static int64_t fill(const char* name, void* dst, int64_t ndim, int64_t count, const int64_t* layout, int64_t bits) {
  int64_t f;
  if (enter(name, fmt({ndim, count, t_current}), &f)) return f;
  auto* d = reinterpret_cast<T*>(resolve(dst, t_current, layout_span(ndim, layout) * sizeof(T)));
  if (!d) return 5;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  for (int64_t j = 0; j < count; j++) d[layout_offset(ndim, layout, j)] = static_cast<T>(v);
  return 0;
}

BACKEND int64_t vl_gpu_typed_layout_fill_f32(void* dst, int64_t ndim, int64_t count, const int64_t* layout,
                                             int64_t bits) {
  return fill<float>("gpu_typed_layout_fill_f32", dst, ndim, count, layout, bits);
}

BACKEND int64_t vl_gpu_typed_layout_fill_f64(void* dst, int64_t ndim, int64_t count, const int64_t* layout,
                                             int64_t bits) {
  return fill<double>("gpu_typed_layout_fill_f64", dst, ndim, count, layout, bits);
}

// Seven parameters, floating-point at 4, 5 and 6: shows that every argument,
// including those on the stack, arrives as the program passed it.
BACKEND int64_t vl_gpu_sgd_f32(int64_t a1, int64_t a2, int64_t a3, double a4, double a5, double a6, int64_t a7) {
  int64_t f;
  if (enter("gpu_sgd_f32", "", &f)) return f;
  g_sgd[0] = a1;
  g_sgd[1] = a2;
  g_sgd[2] = a3;
  std::memcpy(&g_sgd[3], &a4, 8);
  std::memcpy(&g_sgd[4], &a5, 8);
  std::memcpy(&g_sgd[5], &a6, 8);
  g_sgd[6] = a7;
  return 77;
}

// ---- control ------------------------------------------------------------

CONTROL void fake_vlgpu_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_log.clear();
  g_calls.clear();
  g_faults.clear();
  g_peer = 0;
  g_devices = 2;
}

CONTROL void fake_vlgpu_set_kind(int64_t kind) { g_kind = kind; }
CONTROL void fake_vlgpu_set_device_count(int64_t n) { g_devices = n; }
CONTROL void fake_vlgpu_set_peer_result(int64_t r) { g_peer = r; }

CONTROL void fake_vlgpu_fail(const char* name, int64_t nth, int64_t result) {
  std::lock_guard<std::mutex> g(g_lock);
  g_faults[name] = fault{nth < 0 ? -1 : g_calls[name] + nth, result};
}

CONTROL int64_t fake_vlgpu_calls(const char* name) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_calls.find(name);
  return it == g_calls.end() ? 0 : it->second;
}

CONTROL const char* fake_vlgpu_log() {
  std::lock_guard<std::mutex> g(g_lock);
  g_log_copy = g_log;
  return g_log_copy.c_str();
}

CONTROL void* fake_vlgpu_host(const void* p) { return resolve(p, -2, 0); }

CONTROL int64_t fake_vlgpu_device_of(const void* p) {
  uint64_t v = reinterpret_cast<uint64_t>(p);
  if ((v & kTagMask) != kTag) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_allocs.find((v >> 32) & 0xFFFFFF);
  return it == g_allocs.end() ? -1 : it->second.device;
}

CONTROL int64_t fake_vlgpu_live_allocations() {
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<int64_t>(g_allocs.size());
}

CONTROL int64_t fake_vlgpu_current() { return t_current; }

CONTROL const uint64_t* fake_vlgpu_sgd_args() { return g_sgd; }
