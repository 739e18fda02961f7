// A fake GPU backend for the tests: see fake_vlgpu.h.
#include "fake_vlgpu.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Emulates a multi-device GPU backend in host memory: device allocations are byte vectors kept in
// one table, and callers hold only tagged handles that resolve turns into host addresses. Apart
// from the kind query, a backend entry first goes through enter, which counts and logs the call
// and may hand back a scripted failure; only then does it check its pointers and do its work. The
// memory calls and some kernels really compute, while the FAKE_LOGGED ones just record their
// arguments through call_args. The control functions at the end script faults, read the log and
// look behind the handles. The allocation table and the log are shared between threads under one
// lock, but the current device belongs to each thread.
#define BACKEND extern "C" __attribute__((visibility("default"), ms_abi))
// Control entries use the platform's default calling convention, backend entries the Microsoft x64
// one. A declaration that mixes the two up would look for its arguments in the wrong registers
// wherever the defaults differ. C linkage keeps both kinds of name unmangled, so they can be found
// by name.
#define CONTROL extern "C" __attribute__((visibility("default")))

namespace {

// Tagged pointers: the top byte makes them non-canonical, so a dereference faults.
constexpr uint64_t kTag = 0xDE00000000000000ull;
// A handle has three fields: the tag in bits 56-63, the slot in bits 32-55 and a byte offset in
// bits 0-31. Slot 3 is 0xDE00000300000000, and adding 16 to that pointer changes only the offset,
// so ordinary pointer arithmetic inside an allocation still finds the same slot.
constexpr uint64_t kTagMask = 0xFF00000000000000ull;

// One live device allocation. The size of bytes is the bound that resolve checks accesses against,
// and the vector is not resized after creation, so host addresses into it hold until the
// allocation is released.
struct allocation {
  std::vector<unsigned char> bytes;
  // The device that was current on the allocating thread. A handle used on another device does not
  // resolve, even though the bytes are all in host memory.
  int64_t device;
};

// Not recursive, and enter, resolve, release and call_args::dev each take it for themselves. None
// of them may be called with the lock held, or the thread would block on itself.
std::mutex g_lock;
// A node-based map: adding or erasing other slots does not move an entry, so an address that
// resolve returned outlives unrelated allocations and frees.
std::map<uint64_t, allocation> g_allocs;  // by slot
// Starts at 1 and only grows, so slot 0 is never handed out and a stale handle cannot come to mean
// a newer allocation.
uint64_t g_next_slot = 1;
// What the kind query reports. It survives fake_vlgpu_reset, so a test that changes it has to put
// it back itself.
int64_t g_kind = 1;
// The number of devices that can be selected: valid indices are 0 to g_devices - 1. A reset
// returns it to 2.
int64_t g_devices = 2;
// When not 0, the result of each peer copy, which then moves no data. A reset returns it to 0.
int64_t g_peer = 0;
std::string g_log;
// The storage behind the pointer that fake_vlgpu_log returns, kept apart from g_log so that later
// calls can append to the log without moving text a test is still reading.
std::string g_log_copy;
// Calls per name since the last reset, failed ones included. The names are those in the log,
// without the vl_ prefix.
std::map<std::string, int64_t> g_calls;
// A scripted failure for one entry name. There is one per name, so setting a second replaces the
// first.
struct fault {
  // The zero-based index of the call to fail, on the same scale as g_calls, or -1 to fail each
  // call.
  int64_t nth;
  int64_t result;
};
std::map<std::string, fault> g_faults;
// The arguments of the last vl_gpu_sgd_f32 call that was not made to fail. A reset does not clear
// them.
uint64_t g_sgd[7];
std::map<uint64_t, std::string> g_names;  // by slot; slots are never reused
// Per thread: a new thread starts on device 0 whatever its creator had selected, and a switch on
// one thread is not seen by the others.
thread_local int64_t t_current = 0;

// Logs a call and tells whether it must fail (with which result).
bool enter(const char* name, const std::string& args, int64_t* fail) {
  std::lock_guard<std::mutex> g(g_lock);
  // n is the count before this call, so the first call after a reset has index 0, which is what
  // fault::nth is compared with.
  int64_t n = g_calls[name]++;
  // The call is logged before the fault is looked up, so a call that is made to fail still shows
  // in the log and in the count.
  g_log += name;
  g_log += args;
  g_log += '\n';
  auto it = g_faults.find(name);
  // fail is written only on a match. Callers leave their variable uninitialised and may read it
  // only when this returns true.
  if (it != g_faults.end() && (it->second.nth == -1 || it->second.nth == n)) {
    *fail = it->second.result;
    return true;
  }
  return false;
}

// Puts a space before each value, so the text can follow a name directly: {64, 0} gives " 64 0"
// and the log line "cuda_malloc 64 0".
std::string fmt(std::initializer_list<int64_t> v) {
  std::string s;
  for (int64_t x : v) s += ' ' + std::to_string(x);
  return s;
}

// Host address of a device pointer on `device` (any device when -2), null otherwise.
unsigned char* resolve(const void* p, int64_t device, int64_t bytes) {
  uint64_t v = reinterpret_cast<uint64_t>(p);
  // Host pointers and null lack the tag and stop here, so passing host memory where device memory
  // is expected shows up as an error code and not as a working call.
  if ((v & kTagMask) != kTag) return nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_allocs.find((v >> 32) & 0xFFFFFF);
  if (it == g_allocs.end()) return nullptr;
  uint64_t off = v & 0xFFFFFFFFull;
  if (device != -2 && it->second.device != device) return nullptr;
  // The whole range must fit, not just its start: with 16 bytes allocated, offset 8 and length 8
  // pass while length 9 fails. A length of 0 accepts an offset right at the end.
  if (off + static_cast<uint64_t>(bytes) > it->second.bytes.size()) return nullptr;
  return it->second.bytes.data() + off;
}

// Shared by the current-device and explicit-device copies. Kind 1 takes src as a host pointer,
// kind 2 takes dst as one, and kind 3 resolves both sides on the same device.
int64_t copy(void* dst, const void* src, int64_t bytes, int64_t kind, int64_t device) {
  // Must precede resolve and memmove, which turn the length into an unsigned number.
  if (bytes < 0) return 3;
  unsigned char* d = kind == 2 ? static_cast<unsigned char*>(dst) : resolve(dst, device, bytes);
  const unsigned char* s = kind == 1 ? static_cast<const unsigned char*>(src) : resolve(src, device, bytes);
  // Other kinds get this far with both sides treated as device pointers and are refused here,
  // before any byte moves. A host pointer is only checked for null, as its length is not known.
  if (!d || !s || kind < 1 || kind > 3) return 5;
  // memmove, because two ranges of one allocation may overlap in a kind 3 copy.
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

// Logged and open to faults like the other entries; fake_vlgpu_current reads the same value
// without leaving a trace in the log.
BACKEND int64_t vl_cuda_current_device() {
  int64_t f;
  if (enter("cuda_current_device", "", &f)) return f;
  return t_current;
}

BACKEND int64_t vl_cuda_set_device(int64_t device) {
  int64_t f;
  if (enter("cuda_set_device", fmt({device}), &f)) return f;
  // A refused index leaves the thread on the device it had.
  if (device < 0 || device >= g_devices) return 2;
  t_current = device;
  return 0;
}

// Gives memory on the calling thread's current device. A failure can only be reported as null, so
// the result value of a scripted fault is ignored here.
BACKEND void* vl_cuda_malloc(int64_t bytes) {
  int64_t f;
  if (enter("cuda_malloc", fmt({bytes, t_current}), &f)) return nullptr;
  // Zero and negative sizes give null and use up no slot.
  if (bytes <= 0) return nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  uint64_t slot = g_next_slot++;
  // Fresh memory is filled with 0xA5 and not with zeros, so code that relies on zeroed device
  // memory gets visibly wrong values.
  g_allocs[slot] = allocation{std::vector<unsigned char>(static_cast<size_t>(bytes), 0xA5), t_current};
  return reinterpret_cast<void*>(kTag | (slot << 32));
}

// Common part of both free calls. It answers 4 and leaves the table alone for a null or host
// pointer, a slot already freed, or the wrong device.
static int64_t release(void* p, int64_t device) {
  uint64_t v = reinterpret_cast<uint64_t>(p);
  // The offset must be 0: only the pointer that malloc returned can be freed, not one into the
  // middle of the allocation.
  if ((v & kTagMask) != kTag || (v & 0xFFFFFFFFull) != 0) return 4;
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_allocs.find((v >> 32) & 0xFFFFFF);
  if (it == g_allocs.end() || it->second.device != device) return 4;
  g_allocs.erase(it);
  return 0;
}

// Frees on the current device only, so memory of device 1 freed while device 0 is current is
// refused and stays counted as live.
BACKEND int64_t vl_cuda_free(void* p) {
  int64_t f;
  if (enter("cuda_free", fmt({t_current}), &f)) return f;
  return release(p, t_current);
}

// Names the owning device explicitly and neither needs nor changes the thread's current one.
BACKEND int64_t vl_cuda_free_on(void* p, int64_t device) {
  int64_t f;
  if (enter("cuda_free_on", fmt({device}), &f)) return f;
  return release(p, device);
}

// Device sides must lie on the calling thread's current device, which is logged as the last
// number, so the log shows where the copy ran.
BACKEND int64_t vl_cuda_memcpy(void* dst, const void* src, int64_t bytes, int64_t kind) {
  int64_t f;
  if (enter("cuda_memcpy", fmt({bytes, kind, t_current}), &f)) return f;
  return copy(dst, src, bytes, kind, t_current);
}

// The same copy on a named device. The log line has its own name, so a test can tell which of the
// two forms the runtime chose.
BACKEND int64_t vl_cuda_memcpy_on(void* dst, const void* src, int64_t bytes, int64_t kind, int64_t device) {
  int64_t f;
  if (enter("cuda_memcpy_on", fmt({bytes, kind, device}), &f)) return f;
  return copy(dst, src, bytes, kind, device);
}

BACKEND int64_t vl_cuda_memcpy_peer(void* dst, int64_t dst_device, const void* src, int64_t src_device, int64_t bytes) {
  int64_t f;
  if (enter("cuda_memcpy_peer", fmt({dst_device, src_device, bytes}), &f)) return f;
  // The scripted result comes before the pointer checks, so a test sees the refusal of a peer copy
  // even when its pointers are good, and the destination keeps its old bytes.
  if (g_peer != 0) return g_peer;
  // Each side is looked up on its own device. Swapping the two device numbers makes both lookups
  // fail unless they are equal.
  unsigned char* d = resolve(dst, dst_device, bytes);
  const unsigned char* s = resolve(src, src_device, bytes);
  if (!d || !s) return 5;
  std::memmove(d, s, static_cast<size_t>(bytes));
  return 0;
}

// There is nothing to wait for, since the entries here finish their work before they return. Only
// the log line matters.
BACKEND int64_t vl_cuda_sync() {
  int64_t f;
  if (enter("cuda_sync", fmt({t_current}), &f)) return f;
  return 0;
}

// Adds scale * x to y in place.
BACKEND int64_t vl_gpu_axpy_f32(void* y, const void* x, double scale, int64_t n) {
  int64_t f;
  if (enter("gpu_axpy_f32", fmt({n, t_current}), &f)) return f;
  auto* yd = reinterpret_cast<float*>(resolve(y, t_current, n * 4));
  auto* xd = reinterpret_cast<const float*>(resolve(x, t_current, n * 4));
  if (!yd || !xd) return 5;
  // The product is formed in double and rounded to f32 before it is added, so an element can
  // differ in its last bit from one computed in f32 throughout or with a fused multiply-add.
  for (int64_t i = 0; i < n; i++) yd[i] += static_cast<float>(scale * xd[i]);
  return 0;
}

// Sets n doubles to value. The value is not logged, and the fourth argument is logged but has no
// effect on the result.
BACKEND int64_t vl_gpu_seed_f64(void* p, int64_t n, double value, int64_t fourth) {
  int64_t f;
  if (enter("gpu_seed_f64", fmt({n, fourth, t_current}), &f)) return f;
  auto* d = reinterpret_cast<double*>(resolve(p, t_current, n * 8));
  if (!d) return 5;
  for (int64_t i = 0; i < n; i++) d[i] = value;
  return 0;
}

namespace {

// Element offset of the j-th element in row-major order. Words 0-7 of the layout hold the extents
// and words from 8 on the strides, so ndim may be at most 8. Strides count elements, not bytes.
int64_t layout_offset(int64_t ndim, const int64_t* layout, int64_t j) {
  int64_t at = 0;
  for (int64_t k = ndim - 1; k >= 0; k--) {
    // Peels off the index of the last dimension first, as it varies fastest. With extents {2, 3},
    // strides {10, 1} and j = 4: 4 % 3 = 1 adds 1 and leaves j = 1, then 1 % 2 = 1 adds 10, giving
    // 11.
    at += (j % layout[k]) * layout[8 + k];
    j /= layout[k];
  }
  return at;
}

// Number of elements from the first to the last one reached, gaps included: extents {2, 3} with
// strides {10, 1} give 1 + 10 + 2 = 13. This holds for extents of at least 1 and strides that are
// not negative. With no dimensions it is 1, a single scalar.
int64_t layout_span(int64_t ndim, const int64_t* layout) {
  int64_t span = 1;
  for (int64_t k = 0; k < ndim; k++) span += (layout[k] - 1) * layout[8 + k];
  return span;
}

}  // namespace

// Packs a strided source into a contiguous destination. Elements are copied as size raw bytes, so
// any element type works and NaN payloads survive.
BACKEND int64_t vl_gpu_typed_gather(const void* src, void* dst, int64_t ndim, int64_t count, int64_t size,
                                    const int64_t* layout) {
  int64_t f;
  if (enter("gpu_typed_gather", fmt({ndim, count, size, t_current}), &f)) return f;
  // The source is checked over its whole span and the destination only over count elements,
  // because the gaps between strided elements exist on the source side alone.
  const unsigned char* s = resolve(src, t_current, layout_span(ndim, layout) * size);
  unsigned char* d = resolve(dst, t_current, count * size);
  if (!s || !d) return 5;
  for (int64_t j = 0; j < count; j++) std::memcpy(d + j * size, s + layout_offset(ndim, layout, j) * size, size);
  return 0;
}

// Writes one value through a strided layout, leaving the gaps between its elements as they were.
// The value arrives as the bits of a double, whatever T is.
template <typename T>
static int64_t fill(const char* name, void* dst, int64_t ndim, int64_t count, const int64_t* layout, int64_t bits) {
  int64_t f;
  if (enter(name, fmt({ndim, count, t_current}), &f)) return f;
  auto* d = reinterpret_cast<T*>(resolve(dst, t_current, layout_span(ndim, layout) * sizeof(T)));
  if (!d) return 5;
  double v;
  // Copies the bit pattern; a numeric conversion of the integer would give another value. For T =
  // float, the rounding to f32 happens at the store below.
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
  // Words 0-2 and 6 keep the integers as they came, words 3-5 the bit patterns of the doubles, so
  // a test has to compare the latter by bits. Under the Microsoft convention only the first four
  // arguments travel in registers, so a5, a6 and a7 come from the stack.
  g_sgd[0] = a1;
  g_sgd[1] = a2;
  g_sgd[2] = a3;
  std::memcpy(&g_sgd[3], &a4, 8);
  std::memcpy(&g_sgd[4], &a5, 8);
  std::memcpy(&g_sgd[5], &a6, 8);
  g_sgd[6] = a7;
  return 77;
}

// ---- kernels of the op front ends ---------------------------------------------
//
// Each logs "name args": device pointers by the name a test gave their
// allocation (fake_vlgpu_name; "dev" otherwise) plus a byte offset, null as
// 0, host records by their words, reals as %.17g.  A pointer that is not on
// the calling thread's current device fails the call with 5.  Only the
// kernels whose results the runtime reads back or sizes something from
// compute; the others return 0 and leave their outputs alone.

namespace {

// Builds the argument text of one log line. Each method appends a space and one word and returns
// the object, so a kernel can list its arguments as a chain in the order they should appear.
struct call_args {
  std::string text;
  // Set by the first bad device pointer and never cleared within a call. It is a flag and not an
  // early exit, so the log line still shows the arguments that follow.
  bool misplaced = false;

  call_args& dev(const void* p) {
    // Null counts as an omitted optional argument, not as misplaced.
    if (!p) return word("0");
    uint64_t v = reinterpret_cast<uint64_t>(p);
    std::lock_guard<std::mutex> g(g_lock);
    const uint64_t slot = (v >> 32) & 0xFFFFFF;
    auto it = g_allocs.find(slot);
    // The checks stand in this order so that the iterator is not used before it is known to be
    // valid. No length is known here, so only the start is checked; kernels that compute check the
    // full range through resolve.
    if ((v & kTagMask) != kTag || it == g_allocs.end() || it->second.device != t_current ||
        (v & 0xFFFFFFFFull) > it->second.bytes.size()) {
      misplaced = true;
      return word("misplaced");
    }
    auto name = g_names.find(slot);
    std::string w = name == g_names.end() ? "dev" : name->second;
    // The offset is in bytes: element 4 of an f32 buffer named w is logged as "w+16".
    if (v & 0xFFFFFFFFull) w += "+" + std::to_string(v & 0xFFFFFFFFull);
    return word(w);
  }
  call_args& i(int64_t v) { return word(std::to_string(v)); }
  call_args& f(double v) {
    char b[40];
    // 17 significant digits identify a double exactly, so two different values never log alike;
    // the price is that 0.1 appears as 0.10000000000000001.
    std::snprintf(b, sizeof b, "%.17g", v);
    return word(b);
  }
  // A host record of n words, or 0 for null.
  call_args& rec(const void* p, int n) {
    if (!p) return word("0");
    std::string w = "{";
    // Reads n 64-bit words from host memory, so the record must be at least that long. The words 2
    // and 3 give "{2,3}", without spaces, which keeps the record a single word of the line.
    for (int k = 0; k < n; k++) w += (k ? "," : "") + std::to_string(static_cast<const int64_t*>(p)[k]);
    return word(w + "}");
  }
  // An op descriptor by its op and sub-op.
  call_args& desc(const void* p) {
    if (!p) return word("0");
    // Reads words 0 and 14, so the descriptor must have at least 15 words.
    const int64_t* w = static_cast<const int64_t*>(p);
    return word("op" + std::to_string(w[0]) + "/" + std::to_string(w[14]));
  }
  call_args& word(const std::string& w) {
    text += ' ';
    text += w;
    return *this;
  }
};

// Logs the call: its fault's result, 5 for a misplaced pointer, else 0.
int64_t logged(const char* name, const call_args& a) {
  int64_t f;
  // A scripted fault wins over a misplaced pointer. Kernels that compute go on only when logged
  // returns 0, so a fault scripted with result 0 does not stop them.
  if (enter(name, a.text, &f)) return f;
  return a.misplaced ? 5 : 0;
}

// A typed view of n elements on the current device, or null when the range does not fit there.
template <typename T>
T* on_device(const void* p, int64_t n) {
  return reinterpret_cast<T*>(resolve(p, t_current, n * static_cast<int64_t>(sizeof(T))));
}

// Element i of a float buffer of dtype 1-4 as a double, and back.
double load(const void* p, int64_t i, int64_t dtype) {
  // Moves the 16 bits into the top half of an f32. That is the exact value of a bf16, which is an
  // f32 without its low 16 bits.
  auto h = [](uint16_t b, int shift) {
    uint32_t u = static_cast<uint32_t>(b) << shift;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  };
  switch (dtype) {
    case 1: {  // f16, through its fields
      const uint16_t b = static_cast<const uint16_t*>(p)[i];
      const int e = (b >> 10) & 31, m = b & 1023;
      // Exponent 0 means subnormal, in steps of 2^-24, and 31 means infinity or NaN. Otherwise the
      // hidden bit 1024 is added: 0x3C00 has e = 15 and m = 0, giving 1024 x 2^-10 = 1.
      const double v = e == 0 ? std::ldexp(m, -24) : e == 31 ? (m ? NAN : INFINITY) : std::ldexp(m + 1024, e - 25);
      // The sign goes on last, so 0x8000 becomes -0.0 and not 0.0.
      return b & 0x8000 ? -v : v;
    }
    case 2: return h(static_cast<const uint16_t*>(p)[i], 16);
    case 3: return static_cast<const float*>(p)[i];
    default: return static_cast<const double*>(p)[i];
  }
}

// f16 of an f32, to nearest even.
uint16_t to_f16(float f) {
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  const double a = std::fabs(static_cast<double>(f));
  // Must come before the range tests: comparisons with NaN are false, so it would fall through to
  // the exponent arithmetic. The payload is dropped and the sign kept.
  if (std::isnan(f)) return sign | 0x7E00;
  // 65520 lies halfway between 65504, the largest finite f16, and 65536. The tie goes to the even
  // side, which is infinity; 65519 still rounds down to 65504.
  if (a >= 65520) return sign | 0x7C00;
  // Below 2^-14 the result is a whole number of 2^-24 steps: 2^-25 gives 0.5, which ties to 0, and
  // 1.5 x 2^-24 gives 2. Rounding up to 1024 yields 0x0400, which is just the smallest normal
  // number, so no special case is needed.
  if (a < std::ldexp(1.0, -14)) return sign | static_cast<uint16_t>(std::nearbyint(std::ldexp(a, 24)));
  int e;
  std::frexp(a, &e);  // a = m x 2^e, 0.5 <= m < 1
  // Scales to 11 significant bits, between 1024 and 2048, and rounds ties to even in the default
  // rounding mode. For 1.5, e is 1 and m is 1536, which packs to exponent 15 and fraction 512, or
  // 0x3E00.
  double m = std::nearbyint(std::ldexp(a, 11 - e));
  // Rounding can carry out of the 11 bits: 2047.5 / 1024 becomes 2048, which is stored as 1024
  // with the next exponent, that is 2.0.
  if (m == 2048) m = 1024, e++;
  if (e + 14 >= 31) return sign | 0x7C00;
  return sign | static_cast<uint16_t>(((e + 14) << 10) | (static_cast<int>(m) - 1024));
}

void store(void* p, int64_t i, int64_t dtype, double v) {
  // The 16-bit types are narrowed from the f32, not from the double. For 1 + 2^-11 + 2^-40 the f32
  // is the tie 1 + 2^-11, which then goes to even as 0x3C00; narrowing the double directly would
  // give 0x3C01.
  const float f = static_cast<float>(v);
  uint32_t u;
  std::memcpy(&u, &f, 4);
  switch (dtype) {
    case 1: static_cast<uint16_t*>(p)[i] = to_f16(f); break;
    case 2:  // to nearest even; NaN kept quiet
      // Adds just under half a step, plus one when the kept part is odd, so ties go to even:
      // 0x3F808000 becomes 0x3F80 and 0x3F818000 becomes 0x3F82. NaN is kept out of this sum and
      // gets its quiet bit set, since a payload lying only in the low half would otherwise be cut
      // off and leave infinity.
      static_cast<uint16_t*>(p)[i] = std::isnan(f) ? static_cast<uint16_t>((u >> 16) | 0x40)
                                                   : static_cast<uint16_t>((u + 0x7FFF + ((u >> 16) & 1)) >> 16);
      break;
    case 3: static_cast<float*>(p)[i] = f; break;
    default: static_cast<double*>(p)[i] = v; break;
  }
}

// Bytes per element of dtypes 1-4. Other values also give 2, so callers have to check the dtype
// themselves before relying on it.
int64_t size_of(int64_t dtype) { return dtype == 4 ? 8 : dtype == 3 ? 4 : 2; }

// Converts element by element through double, which holds each of the four source types exactly,
// so only the store rounds.
int64_t cast(const char* name, const void* src, void* dst, int64_t n, int64_t sd, int64_t dd) {
  if (int64_t r = logged(name, call_args{}.dev(src).dev(dst).i(n).i(sd).i(dd))) return r;
  const unsigned char* s = resolve(src, t_current, n * size_of(sd));
  unsigned char* d = resolve(dst, t_current, n * size_of(dd));
  // The dtype check has to come before the loop: load and store treat an unknown dtype as 8-byte
  // f64, while size_of had the range checked for 2 bytes per element.
  if (!s || !d || sd < 1 || sd > 4 || dd < 1 || dd > 4) return 5;
  for (int64_t i = 0; i < n; i++) store(d, i, dd, load(s, i, sd));
  return 0;
}

// The one f64 result of a reduction: a plain sum in index order.
int64_t put_f64(void* out, double v) {
  // The result goes to device memory as one double, so the caller has to copy it back to read it.
  double* o = on_device<double>(out, 1);
  if (!o) return 5;
  *o = v;
  return 0;
}

int64_t reduce(const void* x, void* out, int64_t n, int64_t mean, int64_t dtype) {
  const unsigned char* p = resolve(x, t_current, n * size_of(dtype));
  if (!p) return 5;
  double s = 0;
  for (int64_t i = 0; i < n; i++) s += load(p, i, dtype);
  // With n = 0 the sum is 0 and the mean is 0 / 0, a NaN. The input is read completely before the
  // output is written.
  return put_f64(out, mean ? s / static_cast<double>(n) : s);
}

// Mean of the squared differences, accumulated in double: {1, 2} against {0, 0} gives (1 + 4) / 2
// = 2.5.
int64_t mse(const void* a, const void* b, void* out, int64_t n, int64_t dtype) {
  const unsigned char *pa = resolve(a, t_current, n * size_of(dtype)), *pb = resolve(b, t_current, n * size_of(dtype));
  if (!pa || !pb) return 5;
  double s = 0;
  for (int64_t i = 0; i < n; i++)
    s += (load(pa, i, dtype) - load(pb, i, dtype)) * (load(pa, i, dtype) - load(pb, i, dtype));
  return put_f64(out, s / static_cast<double>(n));
}

// Soft-target cross-entropy averaged over rows.
int64_t xent(const void* x, const void* y, void* out, int64_t rows, int64_t cols, int64_t dtype) {
  const unsigned char* px = resolve(x, t_current, rows * cols * size_of(dtype));
  const unsigned char* py = resolve(y, t_current, rows * cols * size_of(dtype));
  if (!px || !py) return 5;
  double loss = 0;
  for (int64_t r = 0; r < rows; r++) {
    double mx = -INFINITY, ysum = 0, esum = 0;
    // The row maximum is subtracted before exp, so the largest term is exp(0) = 1 and nothing
    // overflows: logits {1000, 1000} give an esum of 2. fmax skips a NaN, but the NaN still
    // reaches the loss through esum.
    for (int64_t c = 0; c < cols; c++) mx = std::fmax(mx, load(px, r * cols + c, dtype));
    for (int64_t c = 0; c < cols; c++) {
      esum += std::exp(load(px, r * cols + c, dtype) - mx);
      // Targets are divided by their row sum below, so they need not add up to 1: {2, 2} counts as
      // {0.5, 0.5}. A row whose sum is 0 gives NaN or infinity.
      ysum += load(py, r * cols + c, dtype);
    }
    for (int64_t c = 0; c < cols; c++)
      loss -= load(py, r * cols + c, dtype) / ysum * (load(px, r * cols + c, dtype) - mx - std::log(esum));
  }
  return put_f64(out, loss / static_cast<double>(rows));
}

}  // namespace

// Copies raw bytes, so NaN payloads stay as they are and the two ranges may overlap.
BACKEND int64_t vl_gpu_copy_f32(const void* src, void* dst, int64_t n) {
  if (int64_t r = logged("gpu_copy_f32", call_args{}.dev(src).dev(dst).i(n))) return r;
  const float* s = on_device<float>(src, n);
  float* d = on_device<float>(dst, n);
  if (!s || !d) return 5;
  std::memmove(d, s, static_cast<size_t>(n) * 4);
  return 0;
}

// The value is logged in full double precision, before it is rounded to f32 for the buffer.
BACKEND int64_t vl_gpu_fill_f32(void* dst, int64_t n, double value) {
  if (int64_t r = logged("gpu_fill_f32", call_args{}.dev(dst).i(n).f(value))) return r;
  float* d = on_device<float>(dst, n);
  if (!d) return 5;
  for (int64_t i = 0; i < n; i++) d[i] = static_cast<float>(value);
  return 0;
}

// Both cast entries do the same work for any pair of dtypes 1-4. They differ only in the logged
// name, which shows which kernel the runtime picked.
BACKEND int64_t vl_gpu_typed_cast_f32_family(const void* src, void* dst, int64_t n, int64_t sd, int64_t dd) {
  return cast("gpu_typed_cast_f32_family", src, dst, n, sd, dd);
}

BACKEND int64_t vl_gpu_typed_cast_f64(const void* src, void* dst, int64_t n, int64_t sd, int64_t dd) {
  return cast("gpu_typed_cast_f64", src, dst, n, sd, dd);
}

// Counts the bytes that are not 0, so a mask {0, 1, 255} gives 2. The count itself is the return
// value; no output buffer is involved.
BACKEND int64_t vl_gpu_mask_count(const void* mask, int64_t n) {
  if (int64_t r = logged("gpu_mask_count", call_args{}.dev(mask).i(n))) return r;
  const unsigned char* m = on_device<unsigned char>(mask, n);
  if (!m) return -5;
  int64_t c = 0;
  for (int64_t i = 0; i < n; i++) c += m[i] != 0;
  return c;
}

BACKEND int64_t vl_gpu_typed_reduce_f32(const void* x, void* out, int64_t n, int64_t mean, int64_t f64_result) {
  if (int64_t r = logged("gpu_typed_reduce_f32", call_args{}.dev(x).dev(out).i(n).i(mean).i(f64_result))) return r;
  // With f64_result set, out is a double and is really computed. Otherwise the call is only logged
  // and out keeps its old bytes, so tests must not look at the value there.
  return f64_result ? reduce(x, out, n, mean, 3) : 0;
}

// The f64 form has no result flag: its output is a double in any case and is always computed.
BACKEND int64_t vl_gpu_typed_reduce_f64(const void* x, void* out, int64_t n, int64_t mean) {
  if (int64_t r = logged("gpu_typed_reduce_f64", call_args{}.dev(x).dev(out).i(n).i(mean))) return r;
  return reduce(x, out, n, mean, 4);
}

BACKEND int64_t vl_gpu_typed_mse_f32(const void* a, const void* b, void* out, int64_t n, int64_t f64_result) {
  if (int64_t r = logged("gpu_typed_mse_f32", call_args{}.dev(a).dev(b).dev(out).i(n).i(f64_result))) return r;
  return f64_result ? mse(a, b, out, n, 3) : 0;
}

BACKEND int64_t vl_gpu_typed_mse_f64(const void* a, const void* b, void* out, int64_t n) {
  if (int64_t r = logged("gpu_typed_mse_f64", call_args{}.dev(a).dev(b).dev(out).i(n))) return r;
  return mse(a, b, out, n, 4);
}

BACKEND int64_t vl_gpu_typed_cross_entropy_f32(const void* x, const void* y, void* out, int64_t rows, int64_t cols,
                                               int64_t f64_result) {
  if (int64_t r =
          logged("gpu_typed_cross_entropy_f32", call_args{}.dev(x).dev(y).dev(out).i(rows).i(cols).i(f64_result)))
    return r;
  return f64_result ? xent(x, y, out, rows, cols, 3) : 0;
}

BACKEND int64_t vl_gpu_typed_cross_entropy_f64(const void* x, const void* y, void* out, int64_t rows, int64_t cols) {
  if (int64_t r = logged("gpu_typed_cross_entropy_f64", call_args{}.dev(x).dev(y).dev(out).i(rows).i(cols))) return r;
  return xent(x, y, out, rows, cols, 4);
}

// The kernels that only log.
#define FAKE_LOGGED(name, params, args) \
  BACKEND int64_t vl_##name params {    \
    return logged(                      \
        #name, call_args {} args);      \
  }

// The third macro argument is a chain pasted behind a fresh call_args, so its order is the order
// of the log, and the logged name is the entry's without vl_. With out named x and no bias, 2 rows
// and 3 columns log as "gpu_add_bias_f32 x 0 2 3". Commas in the chain have to stay inside
// parentheses, or the preprocessor would split it into more arguments.
FAKE_LOGGED(gpu_add_bias_f32, (void* out, const void* bias, int64_t rows, int64_t cols),
            .dev(out).dev(bias).i(rows).i(cols))
FAKE_LOGGED(gpu_affine_relu,
            (const void* x, const void* w, const void* bias, void* out, int64_t rows, int64_t k, int64_t n),
            .dev(x).dev(w).dev(bias).dev(out).i(rows).i(k).i(n))
FAKE_LOGGED(gpu_axis_index,
            (void* out, const void* src, const void* index, const void* values, int64_t outer, int64_t extent,
             int64_t inner, int64_t length, int64_t elem, int64_t index_size),
            .dev(out).dev(src).dev(index).dev(values).i(outer).i(extent).i(inner).i(length).i(elem).i(index_size))
FAKE_LOGGED(gpu_csr_floating,
            (const void* indices, const void* values, const void* dense, void* out, const void* out_grad,
             void* values_grad, void* dense_grad, int64_t rows, int64_t k, int64_t n, int64_t nnz, int64_t dtype),
            .dev(indices)
                .dev(values)
                .dev(dense)
                .dev(out)
                .dev(out_grad)
                .dev(values_grad)
                .dev(dense_grad)
                .i(rows)
                .i(k)
                .i(n)
                .i(nnz)
                .i(dtype))
FAKE_LOGGED(gpu_gemm_f32,
            (const void* a, const void* b, void* out, int64_t m, int64_t k, int64_t n, double alpha, double beta),
            .dev(a).dev(b).dev(out).i(m).i(k).i(n).f(alpha).f(beta))
FAKE_LOGGED(gpu_inverse_std_f32, (const void* x, void* out, void* scratch, int64_t n, double eps),
            .dev(x).dev(out).dev(scratch).i(n).f(eps))
FAKE_LOGGED(gpu_mask_select, (void* out, const void* src, const void* mask, int64_t n, int64_t c, int64_t elem),
            .dev(out).dev(src).dev(mask).i(n).i(c).i(elem))
FAKE_LOGGED(gpu_softmax_accumulate_f32, (const void* g, const void* y, void* out, int64_t rows, int64_t cols),
            .dev(g).dev(y).dev(out).i(rows).i(cols))
FAKE_LOGGED(gpu_softmax_f32, (void* data, int64_t rows, int64_t cols), .dev(data).i(rows).i(cols))
FAKE_LOGGED(gpu_typed_activation_f32, (const void* x, void* out, int64_t n, int64_t op), .dev(x).dev(out).i(n).i(op))
FAKE_LOGGED(gpu_typed_activation_f64, (const void* x, void* out, int64_t n, int64_t op), .dev(x).dev(out).i(n).i(op))
FAKE_LOGGED(gpu_typed_binary_f32, (const void* a, const void* b, void* out, int64_t n, int64_t op, const void* d),
            .dev(a).dev(b).dev(out).i(n).i(op).desc(d))
FAKE_LOGGED(gpu_typed_binary_f64, (const void* a, const void* b, void* out, int64_t n, int64_t op, const void* d),
            .dev(a).dev(b).dev(out).i(n).i(op).desc(d))
FAKE_LOGGED(gpu_typed_cross_entropy_backward_f32,
            (const void* x, const void* y, const void* g, void* dx, void* dy, int64_t rows, int64_t cols),
            .dev(x).dev(y).dev(g).dev(dx).dev(dy).i(rows).i(cols))
FAKE_LOGGED(gpu_typed_cross_entropy_backward_f64,
            (const void* x, const void* y, const void* g, void* dx, void* dy, int64_t rows, int64_t cols),
            .dev(x).dev(y).dev(g).dev(dx).dev(dy).i(rows).i(cols))
FAKE_LOGGED(gpu_typed_gemm_f32_family,
            (const void* a, const void* b, void* out, const void* bias, int64_t m, int64_t k, int64_t n, int64_t ad,
             int64_t bd, int64_t od, int64_t cd, int64_t mode),
            .dev(a).dev(b).dev(out).dev(bias).i(m).i(k).i(n).i(ad).i(bd).i(od).i(cd).i(mode))
FAKE_LOGGED(gpu_typed_gemm_f64,
            (const void* a, const void* b, void* out, const void* bias, int64_t m, int64_t k, int64_t n, int64_t mode),
            .dev(a).dev(b).dev(out).dev(bias).i(m).i(k).i(n).i(mode))
FAKE_LOGGED(gpu_typed_gemm_strided, (const void* a, const void* b, void* out, const void* bias, const void* desc),
            .dev(a).dev(b).dev(out).dev(bias).rec(desc, 13))
FAKE_LOGGED(gpu_typed_mixed_apply, (const void* a, const void* b, void* out, const void* d),
            .dev(a).dev(b).dev(out).desc(d))
FAKE_LOGGED(gpu_typed_mse_backward_f32, (const void* a, const void* b, const void* g, void* da, void* db, int64_t n),
            .dev(a).dev(b).dev(g).dev(da).dev(db).i(n))
FAKE_LOGGED(gpu_typed_mse_backward_f64, (const void* a, const void* b, const void* g, void* da, void* db, int64_t n),
            .dev(a).dev(b).dev(g).dev(da).dev(db).i(n))
FAKE_LOGGED(gpu_typed_norm_backward_f32,
            (const void* x, const void* w, const void* dy, void* dx, void* dw, void* db, int64_t rows, int64_t cols,
             double eps, int64_t centred, int64_t add),
            .dev(x).dev(w).dev(dy).dev(dx).dev(dw).dev(db).i(rows).i(cols).f(eps).i(centred).i(add))
FAKE_LOGGED(gpu_typed_norm_backward_f64,
            (const void* x, const void* w, const void* dy, void* dx, void* dw, void* db, int64_t rows, int64_t cols,
             double eps, int64_t centred, int64_t add),
            .dev(x).dev(w).dev(dy).dev(dx).dev(dw).dev(db).i(rows).i(cols).f(eps).i(centred).i(add))
FAKE_LOGGED(gpu_typed_norm_f32,
            (const void* x, const void* w, const void* b, void* out, int64_t rows, int64_t cols, double eps),
            .dev(x).dev(w).dev(b).dev(out).i(rows).i(cols).f(eps))
FAKE_LOGGED(gpu_typed_norm_f64,
            (const void* x, const void* w, const void* b, void* out, int64_t rows, int64_t cols, double eps),
            .dev(x).dev(w).dev(b).dev(out).i(rows).i(cols).f(eps))
// Only the f32 form: a backend without the f64 one shows the quiet -2 path.
FAKE_LOGGED(gpu_typed_norm_owned_f32,
            (const void* x, const void* w, const void* b, void* out, int64_t rows, int64_t cols, double eps),
            .dev(x).dev(w).dev(b).dev(out).i(rows).i(cols).f(eps))
FAKE_LOGGED(gpu_typed_rope_f32,
            (const void* x, void* out, int64_t outer, int64_t s, int64_t d, int64_t offset, double base, int64_t mode),
            .dev(x).dev(out).i(outer).i(s).i(d).i(offset).f(base).i(mode))
FAKE_LOGGED(gpu_typed_rope_f64,
            (const void* x, void* out, int64_t outer, int64_t s, int64_t d, int64_t offset, double base, int64_t mode),
            .dev(x).dev(out).i(outer).i(s).i(d).i(offset).f(base).i(mode))
FAKE_LOGGED(gpu_typed_rope_reduced,
            (const void* x, void* out, int64_t outer, int64_t s, int64_t d, int64_t offset, double base, int64_t mode,
             int64_t dtype),
            .dev(x).dev(out).i(outer).i(s).i(d).i(offset).f(base).i(mode).i(dtype))
FAKE_LOGGED(gpu_typed_sgd_f32, (const void* a, const void* b, void* out, int64_t n, double s),
            .dev(a).dev(b).dev(out).i(n).f(s))
FAKE_LOGGED(gpu_typed_sgd_f64, (const void* a, const void* b, void* out, int64_t n, double s),
            .dev(a).dev(b).dev(out).i(n).f(s))
FAKE_LOGGED(gpu_typed_softmax_backward_f64,
            (const void* y, const void* g, void* out, int64_t rows, int64_t cols, int64_t add),
            .dev(y).dev(g).dev(out).i(rows).i(cols).i(add))
FAKE_LOGGED(gpu_typed_softmax_f64, (const void* x, void* out, int64_t rows, int64_t cols),
            .dev(x).dev(out).i(rows).i(cols))
FAKE_LOGGED(gpu_typed_strided_apply, (const void* a, const void* b, void* out, const void* d, const void* pair),
            .dev(a).dev(b).dev(out).desc(d).rec(pair, 2))
FAKE_LOGGED(gpu_typed_unary_backward_f32,
            (const void* x, const void* y, const void* g, void* dx, int64_t n, int64_t op, int64_t rows, int64_t cols),
            .dev(x).dev(y).dev(g).dev(dx).i(n).i(op).i(rows).i(cols))
FAKE_LOGGED(gpu_typed_unary_backward_f64,
            (const void* x, const void* y, const void* g, void* dx, int64_t n, int64_t op, int64_t rows, int64_t cols),
            .dev(x).dev(y).dev(g).dev(dx).i(n).i(op).i(rows).i(cols))

FAKE_LOGGED(gpu_sdpa_f32,
            (const void* q, const void* k, const void* v, void* out, const void* g, void* dq, void* dk, void* dv,
             const void* dims, int64_t add),
            .dev(q).dev(k).dev(v).dev(out).dev(g).dev(dq).dev(dk).dev(dv).rec(dims, 8).i(add))
FAKE_LOGGED(gpu_typed_sdpa_f64,
            (const void* q, const void* k, const void* v, void* out, const void* g, void* dq, void* dk, void* dv,
             const void* dims, int64_t add),
            .dev(q).dev(k).dev(v).dev(out).dev(g).dev(dq).dev(dk).dev(dv).rec(dims, 8).i(add))
FAKE_LOGGED(gpu_kv8_append, (void* cache, const void* rows, int64_t hkv, int64_t c, int64_t t, int64_t d, int64_t pos),
            .dev(cache).dev(rows).i(hkv).i(c).i(t).i(d).i(pos))
FAKE_LOGGED(gpu_kv8_attention,
            (const void* q, const void* kc, const void* vc, void* out, void* scores, int64_t hq, int64_t hkv,
             int64_t tq, int64_t c, int64_t d, int64_t past),
            .dev(q).dev(kc).dev(vc).dev(out).dev(scores).i(hq).i(hkv).i(tq).i(c).i(d).i(past))
FAKE_LOGGED(gpu_paged_attention,
            (const void* q, const void* pairs, void* out, void* scratch, int64_t hq, int64_t hkv, int64_t tq,
             int64_t lp, int64_t d, int64_t past, int64_t kind, int64_t rows),
            .dev(q).dev(pairs).dev(out).dev(scratch).i(hq).i(hkv).i(tq).i(lp).i(d).i(past).i(kind).i(rows))

// The inline form's pairs lie in host memory: each page's two device
// pointers are logged in brackets.
BACKEND int64_t vl_gpu_paged_attention_inline(const void* q, const void* pairs, void* out, int64_t hq, int64_t hkv,
                                              int64_t tq, int64_t lp, int64_t d, int64_t past, int64_t kind) {
  call_args a;
  a.dev(q).word("[");
  const void* const* p = static_cast<const void* const*>(pairs);
  // The pages needed are (past + tq) / lp rounded up, with two pointers each: past 5, tq 3 and lp
  // 4 give 2 pages and 4 pointers. Testing lp first avoids a division by zero and then logs empty
  // brackets. Each pointer goes through dev, so one misplaced page fails the whole call.
  for (int64_t i = 0; lp > 0 && i < 2 * ((past + tq + lp - 1) / lp); i++) a.dev(p[i]);
  a.word("]").dev(out).i(hq).i(hkv).i(tq).i(lp).i(d).i(past).i(kind);
  return logged("gpu_paged_attention_inline", a);
}

// Convolution and max pooling: logged only.
FAKE_LOGGED(gpu_conv2d_f32,
            (const void* x, const void* wt, const void* bias, void* out, int64_t n, int64_t c, int64_t h, int64_t w,
             int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride),
            .dev(x).dev(wt).dev(bias).dev(out).i(n).i(c).i(h).i(w).i(oc).i(kh).i(kw).i(pad).i(stride))
FAKE_LOGGED(gpu_conv2d_f64,
            (const void* x, const void* wt, const void* bias, void* out, int64_t n, int64_t c, int64_t h, int64_t w,
             int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride),
            .dev(x).dev(wt).dev(bias).dev(out).i(n).i(c).i(h).i(w).i(oc).i(kh).i(kw).i(pad).i(stride))
FAKE_LOGGED(gpu_conv2d_accumulate_f32,
            (const void* go, const void* x, const void* wt, void* gi, void* gw, void* gb, int64_t n, int64_t c,
             int64_t h, int64_t w, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride),
            .dev(go).dev(x).dev(wt).dev(gi).dev(gw).dev(gb).i(n).i(c).i(h).i(w).i(oc).i(kh).i(kw).i(pad).i(stride))
FAKE_LOGGED(gpu_conv2d_accumulate_f64,
            (const void* go, const void* x, const void* wt, void* gi, void* gw, void* gb, int64_t n, int64_t c,
             int64_t h, int64_t w, int64_t oc, int64_t kh, int64_t kw, int64_t pad, int64_t stride),
            .dev(go).dev(x).dev(wt).dev(gi).dev(gw).dev(gb).i(n).i(c).i(h).i(w).i(oc).i(kh).i(kw).i(pad).i(stride))
FAKE_LOGGED(gpu_conv2d_bias_grad_f32, (const void* go, void* out, int64_t n, int64_t c, int64_t h, int64_t w),
            .dev(go).dev(out).i(n).i(c).i(h).i(w))
FAKE_LOGGED(gpu_conv2d_bias_grad_f64, (const void* go, void* out, int64_t n, int64_t c, int64_t h, int64_t w),
            .dev(go).dev(out).i(n).i(c).i(h).i(w))
FAKE_LOGGED(gpu_maxpool2d_f32,
            (const void* x, void* out, void* am, int64_t n, int64_t c, int64_t h, int64_t w, int64_t kh, int64_t kw,
             int64_t stride),
            .dev(x).dev(out).dev(am).i(n).i(c).i(h).i(w).i(kh).i(kw).i(stride))
FAKE_LOGGED(gpu_maxpool2d_f64,
            (const void* x, void* out, void* am, int64_t n, int64_t c, int64_t h, int64_t w, int64_t kh, int64_t kw,
             int64_t stride),
            .dev(x).dev(out).dev(am).i(n).i(c).i(h).i(w).i(kh).i(kw).i(stride))
FAKE_LOGGED(gpu_maxpool2d_accumulate_f32,
            (const void* go, const void* am, void* gi, int64_t n, int64_t c, int64_t h, int64_t w, int64_t oh,
             int64_t ow),
            .dev(go).dev(am).dev(gi).i(n).i(c).i(h).i(w).i(oh).i(ow))
FAKE_LOGGED(gpu_maxpool2d_accumulate_f64,
            (const void* go, const void* am, void* gi, int64_t n, int64_t c, int64_t h, int64_t w, int64_t oh,
             int64_t ow),
            .dev(go).dev(am).dev(gi).i(n).i(c).i(h).i(w).i(oh).i(ow))
// The geometry's 11 words; of the layout, each operand's ndim and dtype.
FAKE_LOGGED(gpu_typed_vision_strided,
            (int64_t op, int64_t dtype, const void* x, const void* wt, const void* third, void* out, void* am,
             const void* geometry, const void* layout),
            .i(op)
                .i(dtype)
                .dev(x)
                .dev(wt)
                .dev(third)
                .dev(out)
                .dev(am)
                .rec(geometry, 11)
                .i(static_cast<const int64_t*>(layout)[0])
                .i(static_cast<const int64_t*>(layout)[17])
                .i(static_cast<const int64_t*>(layout)[18])
                .i(static_cast<const int64_t*>(layout)[35])
                .i(static_cast<const int64_t*>(layout)[36])
                .i(static_cast<const int64_t*>(layout)[53]))

// The quantised layers and the optimizer step.
FAKE_LOGGED(gpu_int8_linear,
            (const void* x, const void* w, const void* bias, void* out, void* scratch, int64_t m, int64_t k, int64_t n,
             int64_t relu),
            .dev(x).dev(w).dev(bias).dev(out).dev(scratch).i(m).i(k).i(n).i(relu))
FAKE_LOGGED(gpu_nf4_linear,
            (const void* x, const void* w, const void* bias, void* out, int64_t m, int64_t k, int64_t n, int64_t mode),
            .dev(x).dev(w).dev(bias).dev(out).i(m).i(k).i(n).i(mode))
FAKE_LOGGED(gpu_q8_embedding, (const void* table, const void* ids, void* out, int64_t n, int64_t vocab, int64_t dim),
            .dev(table).dev(ids).dev(out).i(n).i(vocab).i(dim))
FAKE_LOGGED(gpu_q8_linear, (const void* x, const void* w, const void* bias, void* out, int64_t m, int64_t k, int64_t n),
            .dev(x).dev(w).dev(bias).dev(out).i(m).i(k).i(n))
FAKE_LOGGED(gpu_q8_output_rows,
            (const void* x, const void* w, const void* bias, void* out, int64_t m, int64_t k, int64_t n),
            .dev(x).dev(w).dev(bias).dev(out).i(m).i(k).i(n))
// The four layouts by their ndim words (18 words each), the hyper-parameters
// by their step.
FAKE_LOGGED(gpu_typed_optimizer_step,
            (int64_t kind, int64_t dtype, void* p, const void* g, void* m, void* v, int64_t count,
             const int64_t* layouts, const int64_t* hyper),
            .i(kind)
                .i(dtype)
                .dev(p)
                .dev(g)
                .dev(m)
                .dev(v)
                .i(count)
                .i(layouts[0])
                .i(layouts[18])
                .i(layouts[36])
                .i(layouts[54])
                .i(hyper ? hyper[5] : -1))

// The backward kernels of the backward pass.
FAKE_LOGGED(gpu_gemm_nt_f32,
            (const void* a, const void* b, void* out, int64_t m, int64_t k, int64_t n, double alpha, double beta),
            .dev(a).dev(b).dev(out).i(m).i(k).i(n).f(alpha).f(beta))
FAKE_LOGGED(gpu_gemm_tn_f32,
            (const void* a, const void* b, void* out, int64_t m, int64_t k, int64_t n, double alpha, double beta),
            .dev(a).dev(b).dev(out).i(m).i(k).i(n).f(alpha).f(beta))
FAKE_LOGGED(gpu_index_backward, (const void* ix, const void* g, void* ga, void* gb, const void* block),
            .dev(ix).dev(g).dev(ga).dev(gb).rec(block, 7))
FAKE_LOGGED(gpu_inverse_std_grad_f32, (const void* y, const void* g, void* gx, int64_t n),
            .dev(y).dev(g).dev(gx).i(n))
FAKE_LOGGED(gpu_reduce_sum_cols_f32, (const void* x, void* out, int64_t rows, int64_t cols),
            .dev(x).dev(out).i(rows).i(cols))
FAKE_LOGGED(gpu_reduce_sum_cols_f64, (const void* x, void* out, int64_t rows, int64_t cols),
            .dev(x).dev(out).i(rows).i(cols))
FAKE_LOGGED(gpu_typed_binary_backward_f32,
            (const void* a, const void* b, const void* g, void* ga, void* gb, int64_t n, int64_t op, const void* d),
            .dev(a).dev(b).dev(g).dev(ga).dev(gb).i(n).i(op).desc(d))
FAKE_LOGGED(gpu_typed_binary_backward_f64,
            (const void* a, const void* b, const void* g, void* ga, void* gb, int64_t n, int64_t op, const void* d),
            .dev(a).dev(b).dev(g).dev(ga).dev(gb).i(n).i(op).desc(d))
FAKE_LOGGED(gpu_typed_cast_accumulate, (const void* g, void* gx, int64_t n, int64_t gw, int64_t xw),
            .dev(g).dev(gx).i(n).i(gw).i(xw))
FAKE_LOGGED(gpu_typed_mixed_backward,
            (const void* a, const void* b, const void* y, const void* g, void* ga, void* gb, const void* d),
            .dev(a).dev(b).dev(y).dev(g).dev(ga).dev(gb).desc(d))
FAKE_LOGGED(gpu_typed_reduce_backward_f32, (const void* g, void* gx, int64_t n, int64_t mean),
            .dev(g).dev(gx).i(n).i(mean))
FAKE_LOGGED(gpu_typed_reduce_backward_f64, (const void* g, void* gx, int64_t n, int64_t mean),
            .dev(g).dev(gx).i(n).i(mean))
FAKE_LOGGED(gpu_typed_slice_accumulate,
            (const void* g, void* gx, int64_t n, int64_t inner, int64_t extent, int64_t start, int64_t step,
             int64_t length, int64_t width),
            .dev(g).dev(gx).i(n).i(inner).i(extent).i(start).i(step).i(length).i(width))
FAKE_LOGGED(gpu_typed_strided_backward,
            (const void* a, const void* b, const void* y, const void* g, void* ga, void* gb, const void* d,
             const void* pair),
            .dev(a).dev(b).dev(y).dev(g).dev(ga).dev(gb).desc(d).rec(pair, 2))
FAKE_LOGGED(gpu_typed_vision_strided_backward,
            (int64_t dtype, const void* g, const void* x, const void* w, void* gx, void* gw, void* gb,
             const void* geometry, const void* triple),
            .i(dtype).dev(g).dev(x).dev(w).dev(gx).dev(gw).dev(gb).rec(geometry, 11).rec(triple, 1))

#undef FAKE_LOGGED

// ---- control ------------------------------------------------------------

CONTROL void fake_vlgpu_reset() {
  // Clears the log, counts and faults and restores the peer result and device count. Live
  // allocations, their names, the backend kind and the thread's current device stay, so a test can
  // reset halfway and go on using its tensors.
  std::lock_guard<std::mutex> g(g_lock);
  g_log.clear();
  g_calls.clear();
  g_faults.clear();
  g_peer = 0;
  g_devices = 2;
}

CONTROL void fake_vlgpu_set_kind(int64_t kind) { g_kind = kind; }
// Affects the reported count and the range that set_device accepts. Existing allocations and
// current devices are not touched.
CONTROL void fake_vlgpu_set_device_count(int64_t n) { g_devices = n; }
CONTROL void fake_vlgpu_set_peer_result(int64_t r) { g_peer = r; }

CONTROL void fake_vlgpu_fail(const char* name, int64_t nth, int64_t result) {
  std::lock_guard<std::mutex> g(g_lock);
  // A nonnegative nth counts from now: after 2 calls, nth = 0 fails the next one (index 2) and nth
  // = 1 the one after. Such a fault fires once, because the count only grows until a reset, which
  // clears the fault too. A negative nth fails each call until then.
  g_faults[name] = fault{nth < 0 ? -1 : g_calls[name] + nth, result};
}

// Takes the name as it stands in the log, for example "cuda_malloc". A name not called since the
// last reset gives 0.
CONTROL int64_t fake_vlgpu_calls(const char* name) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_calls.find(name);
  return it == g_calls.end() ? 0 : it->second;
}

CONTROL const char* fake_vlgpu_log() {
  std::lock_guard<std::mutex> g(g_lock);
  // The returned text is a snapshot that stays valid until the next call of this function, which
  // overwrites it.
  g_log_copy = g_log;
  return g_log_copy.c_str();
}

// Lets a test read or write device bytes directly, on any device and without a log line. Null for
// host pointers and freed slots. The length is not checked beyond the start, so the caller must
// stay inside the allocation.
CONTROL void* fake_vlgpu_host(const void* p) { return resolve(p, -2, 0); }

// Gives -1 for a host pointer, null or a freed allocation. The offset is not checked, so a pointer
// into the middle of a tensor works too.
CONTROL int64_t fake_vlgpu_device_of(const void* p) {
  uint64_t v = reinterpret_cast<uint64_t>(p);
  if ((v & kTagMask) != kTag) return -1;
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_allocs.find((v >> 32) & 0xFFFFFF);
  return it == g_allocs.end() ? -1 : it->second.device;
}

// Counts over all devices and is not set back by a reset. A leak check therefore compares the
// count before and after, as FakeDevice does.
CONTROL int64_t fake_vlgpu_live_allocations() {
  std::lock_guard<std::mutex> g(g_lock);
  return static_cast<int64_t>(g_allocs.size());
}

// The calling thread's device: a switch made on a worker thread does not show here.
CONTROL int64_t fake_vlgpu_current() { return t_current; }

CONTROL void fake_vlgpu_name(const void* p, const char* name) {
  std::lock_guard<std::mutex> g(g_lock);
  // Names the whole allocation, whatever the offset of p, so all pointers into it share the name
  // in the log. The name outlives both a free and a reset, which is harmless because slots are not
  // reused.
  g_names[(reinterpret_cast<uint64_t>(p) >> 32) & 0xFFFFFF] = name;
}

// Points at the live seven-word array, not at a copy: the next recorded call overwrites it in
// place.
CONTROL const uint64_t* fake_vlgpu_sgd_args() { return g_sgd; }
