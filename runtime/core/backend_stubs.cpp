// Fixed answers: the accelerator backends this build does not have (GPU, NPU,
// Direct3D 12 tensors, DirectML) and a few queries whose answer never
// changes.  Each row of the table names a function that is the same body as
// every other row with that answer, whatever arguments a caller passes.
#include "core/core.h"
#include "core/text.h"
#include "vnrt/net.h"
#include "vnrt/window.h"

extern "C" {
// alias() finds its target by plain symbol name within the same translation unit, hence the C
// linkage and the bodies defined here. Callers may pass arguments these bodies never declare:
// under the Microsoft x64 convention the caller places and removes them, so ignoring them leaves
// the stack in order. The used attribute keeps each body emitted although only alias strings
// mention it.
__attribute__((ms_abi, used)) int64_t vn_stub_zero(void) { return 0; }
__attribute__((ms_abi, used)) int64_t vn_stub_one(void) { return 1; }
__attribute__((ms_abi, used)) int64_t vn_stub_minus_one(void) { return -1; }
}

// The second field is the tail of a body's name, so it must be zero, one or minus_one; another
// answer needs its own vn_stub_ body first. The alloc rows answer zero, which a caller sees as a
// null address, while the init, launch and memcpy rows answer -1.
#define VN_CONSTANT_STUBS(X)                                                                                     \
  X(vn_cpu_has_neon, zero) X(vn_gpu_has_backend, zero) X(vn_gpu_device_count, zero) X(vn_gpu_alloc, zero)        \
  X(vn_gpu_free, zero) X(vn_gpu_shutdown, zero) X(vn_gpu_supports_dxil, zero) X(vn_npu_has_backend, zero)        \
  X(vn_npu_device_count, zero) X(vn_npu_alloc, zero) X(vn_npu_free, zero) X(vn_npu_shutdown, zero)               \
  X(vn_npu_supports_dxil, zero) X(vn_d3d12_tensor_device_count, zero) X(vn_directml_device_count, zero)          \
  X(vn_boot_text, zero) X(vn_fb_cursor, zero) X(vn_fb_cursor_kind, zero) X(vn_fb_cursor_mode, zero)              \
  X(vn_fb_cursor_soft_move, zero) X(vn_fb_cursor_soft_reset, zero) X(vn_fb_draw_app_icon, zero)                  \
  X(vn_fb_draw_cursor, zero) X(vn_fb_draw_wallpaper, zero) X(vn_fb_set_color, zero) X(vn_fb_set_cursor, zero)    \
  X(vn_fb_text_mode, zero) X(vn_kbd_set_debug, zero)                                                             \
  X(vn_cpu_has_sse2, one) X(vn_net_sock_stream, one) X(vn_fb_font_aa_mode, one) X(vn_fb_font_ttf_mode, one)      \
  X(vn_fb_get_scale, one) X(vn_fb_host_windowing, one) X(vn_fb_set_scale, one)                                   \
  X(vn_gpu_init, minus_one) X(vn_gpu_set_device, minus_one) X(vn_gpu_launch_1d, minus_one)                       \
  X(vn_gpu_launch_dxil_1d, minus_one) X(vn_gpu_memcpy_to_device, minus_one) X(vn_gpu_memcpy_to_host, minus_one)  \
  X(vn_gpu_memset, minus_one) X(vn_npu_init, minus_one) X(vn_npu_set_device, minus_one)                          \
  X(vn_npu_launch_1d, minus_one) X(vn_npu_launch_dxil_1d, minus_one) X(vn_npu_memcpy_to_device, minus_one)       \
  X(vn_npu_memcpy_to_host, minus_one) X(vn_npu_memset, minus_one) X(vn_npu_model_load, minus_one)                \
  X(vn_npu_model_free, minus_one) X(vn_npu_model_run_f64_1d, minus_one) X(vn_d3d12_tensor_begin, minus_one)      \
  X(vn_d3d12_tensor_begin_resident, minus_one) X(vn_d3d12_tensor_apply, minus_one)                               \
  X(vn_d3d12_tensor_cancel, minus_one) X(vn_d3d12_tensor_commit, minus_one) X(vn_d3d12_tensor_compute, minus_one) \
  X(vn_d3d12_tensor_dim, minus_one) X(vn_d3d12_tensor_download, minus_one)                                       \
  X(vn_d3d12_tensor_download_format, minus_one) X(vn_d3d12_tensor_end, minus_one)                                \
  X(vn_d3d12_tensor_format, minus_one) X(vn_d3d12_tensor_free, minus_one) X(vn_d3d12_tensor_record, minus_one)   \
  X(vn_d3d12_tensor_stat, minus_one) X(vn_d3d12_tensor_upload, minus_one)                                        \
  X(vn_d3d12_tensor_upload_format, minus_one) X(vn_directml_load, minus_one) X(vn_directml_run, minus_one)       \
  X(vn_directml_free, minus_one) X(vn_directml_dim, minus_one) X(vn_directml_rank, minus_one)

// The compiler finds the bodies cannot throw and would like every alias to
// say so too; without exceptions in the runtime that says nothing.
#pragma GCC diagnostic ignored "-Wmissing-attributes"
#define VN_DEFINE_STUB(name, answer) VN_API int64_t name(void) __attribute__((alias("vn_stub_" #answer)));
// X(vn_gpu_init, minus_one) becomes a declaration of vn_gpu_init aliased to "vn_stub_minus_one".
// Names with the same answer share one address, so comparing function pointers cannot tell them
// apart.
VN_CONSTANT_STUBS(VN_DEFINE_STUB)
#undef VN_DEFINE_STUB

VN_API char* vn_gpu_backend_name(void) { return vn_text_dup_n("none", 4); }
// Shares the GPU body, so a change to that text changes the NPU answer too.
VN_API char* vn_npu_backend_name(void) __attribute__((alias("vn_gpu_backend_name")));

// The answer depends on the arguments, so this cannot be a table row: (4, 2, 1) gives 1, (4, 0, 1)
// gives -1.
VN_API int64_t vn_d3d12_tensor_begin_auto(int64_t a, int64_t b, int64_t c) { return a > 0 && b > 0 && c > 0 ? 1 : -1; }

VN_API int64_t vn_d3d12_tensor_begin_profile(int64_t a, int64_t b, const int64_t* profile, int64_t count) {
  // The count must be exactly 8 before any entry is read, because the loop below reads eight
  // entries whatever the caller claims.
  if (a <= 0 || b <= 0 || !profile || count != 8) return -1;
  // Zero is accepted in the profile, unlike in a and b; one negative entry refuses the whole call.
  for (int i = 0; i < 8; i++)
    if (profile[i] < 0) return -1;
  // Says only that the arguments passed the checks; nothing has been started or stored.
  return 1;
}
