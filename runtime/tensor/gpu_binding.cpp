// The binding to the outside GPU backend: loaded once per process from the
// running program's directory and kept only when it says it is a CUDA
// backend.  The exports themselves are the stubs of gpu_forwarders.S; they
// call vn_vlgpu_entry for the entry point of every call.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/dl.h"
#include "platform/fs.h"
#include "tensor/tensor.h"

namespace {

constexpr char kBackendFile[] = "libvlgpu.so";

vnp_library_once g_backend;                 // zero-filled: not tried
std::atomic<int32_t> g_message_printed{0};  // the one-time message

using backend_kind_fn = int64_t(VN_CALLBACK*)();

void* load_backend(void*) {
  char path[kPathMax];
  size_t n = vnp_program_path(path, sizeof path);
  if (n == 0) return nullptr;
  char* slash = std::strrchr(path, '/');
  if (!slash) return nullptr;
  size_t dir_len = static_cast<size_t>(slash - path) + 1;
  if (dir_len + sizeof kBackendFile > kPathMax) return nullptr;  // no room for the name
  std::memcpy(path + dir_len, kBackendFile, sizeof kBackendFile);
  void* lib = vnp_library_open(path);
  if (!lib) return nullptr;
  auto kind = reinterpret_cast<backend_kind_fn>(vnp_library_symbol(lib, "vl_cuda_backend_kind"));
  if (!kind || kind() != 1) {
    vnp_library_close(lib);
    return nullptr;
  }
  return lib;
}

// Failure kinds of gpu_entries.h.
enum : int64_t { kLoud = 0, kQuietZero = 1, kQuietUnhandled = 2 };

}  // namespace

void* vn_vlgpu_load() { return vnp_library_load_once(&g_backend, load_backend, nullptr); }

extern "C" VN_CALL void* vn_vlgpu_entry(const char* entry_name, int64_t failure, int64_t* failure_value) {
  void* lib = vn_vlgpu_load();
  // Looked up on every call: the backend keeps no table of ours.
  void* entry = lib ? vnp_library_symbol(lib, entry_name) : nullptr;
  if (entry) return entry;
  switch (failure) {
    case kQuietZero:
      *failure_value = 0;
      break;
    case kQuietUnhandled:
      *failure_value = -2;
      break;
    default:
      *failure_value = -1;
      if (g_message_printed.exchange(1, std::memory_order_acq_rel) == 0)
        std::fprintf(stderr, "VeltNative: CUDA backend unavailable or incompatible while calling %s\n", entry_name);
      break;
  }
  return nullptr;
}
