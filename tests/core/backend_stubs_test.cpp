// Fixed answers of the absent backends, looked up by name in the built
// library and called the way compiled programs call them, with arguments.
// vn-link: shared
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "support/vn_test.h"
#include "vnrt/core.h"

namespace {

// The name is the exported symbol itself, resolved while the test runs, so a renamed or dropped
// stub fails the test rather than the build.
struct stub {
  const char* name;
  int64_t value;
};

// Grouped by answer: 0, then 1, then -1. The loop doesn't depend on that order. Similar names can
// differ: vn_npu_free gives 0 but vn_npu_model_free gives -1.
const stub kStubs[] = {
    {"vn_cpu_has_neon", 0}, {"vn_gpu_has_backend", 0}, {"vn_gpu_device_count", 0}, {"vn_gpu_alloc", 0},
    {"vn_gpu_free", 0}, {"vn_gpu_shutdown", 0}, {"vn_gpu_supports_dxil", 0}, {"vn_npu_has_backend", 0},
    {"vn_npu_device_count", 0}, {"vn_npu_alloc", 0}, {"vn_npu_free", 0}, {"vn_npu_shutdown", 0},
    {"vn_npu_supports_dxil", 0}, {"vn_d3d12_tensor_device_count", 0}, {"vn_directml_device_count", 0},
    {"vn_boot_text", 0}, {"vn_fb_cursor", 0}, {"vn_fb_cursor_kind", 0}, {"vn_fb_cursor_mode", 0},
    {"vn_fb_cursor_soft_move", 0}, {"vn_fb_cursor_soft_reset", 0}, {"vn_fb_draw_app_icon", 0},
    {"vn_fb_draw_cursor", 0}, {"vn_fb_draw_wallpaper", 0}, {"vn_fb_set_color", 0}, {"vn_fb_set_cursor", 0},
    {"vn_fb_text_mode", 0}, {"vn_kbd_set_debug", 0},
    {"vn_cpu_has_sse2", 1}, {"vn_net_sock_stream", 1}, {"vn_fb_font_aa_mode", 1}, {"vn_fb_font_ttf_mode", 1},
    {"vn_fb_get_scale", 1}, {"vn_fb_host_windowing", 1}, {"vn_fb_set_scale", 1},
    {"vn_gpu_init", -1}, {"vn_gpu_set_device", -1}, {"vn_gpu_launch_1d", -1}, {"vn_gpu_launch_dxil_1d", -1},
    {"vn_gpu_memcpy_to_device", -1}, {"vn_gpu_memcpy_to_host", -1}, {"vn_gpu_memset", -1}, {"vn_npu_init", -1},
    {"vn_npu_set_device", -1}, {"vn_npu_launch_1d", -1}, {"vn_npu_launch_dxil_1d", -1},
    {"vn_npu_memcpy_to_device", -1}, {"vn_npu_memcpy_to_host", -1}, {"vn_npu_memset", -1},
    {"vn_npu_model_load", -1}, {"vn_npu_model_free", -1}, {"vn_npu_model_run_f64_1d", -1},
    {"vn_d3d12_tensor_begin", -1}, {"vn_d3d12_tensor_begin_resident", -1}, {"vn_d3d12_tensor_apply", -1},
    {"vn_d3d12_tensor_cancel", -1}, {"vn_d3d12_tensor_commit", -1}, {"vn_d3d12_tensor_compute", -1},
    {"vn_d3d12_tensor_dim", -1}, {"vn_d3d12_tensor_download", -1}, {"vn_d3d12_tensor_download_format", -1},
    {"vn_d3d12_tensor_end", -1}, {"vn_d3d12_tensor_format", -1}, {"vn_d3d12_tensor_free", -1},
    {"vn_d3d12_tensor_record", -1}, {"vn_d3d12_tensor_stat", -1}, {"vn_d3d12_tensor_upload", -1},
    {"vn_d3d12_tensor_upload_format", -1}, {"vn_directml_load", -1}, {"vn_directml_run", -1},
    {"vn_directml_free", -1}, {"vn_directml_dim", -1}, {"vn_directml_rank", -1},
};

// Opened once, on the first call, and kept open until the process ends. A failed open is
// remembered as null as well and isn't tried again. RTLD_NOW makes an unresolved symbol fail here
// instead of in the middle of a call.
void* library() {
  static void* handle = dlopen(vn_test::bin_path("libvnrt.so").c_str(), RTLD_NOW);
  return handle;
}

}  // namespace

TEST(BackendStubs, EveryStubGivesItsValueWhateverTheArguments) {
  // Has to stop the test: with glibc a null handle means RTLD_DEFAULT, so dlsym would search the
  // whole process instead of this library.
  ASSERT_NE(library(), nullptr) << dlerror();
  for (const auto& s : kStubs) {
    void* fn = dlsym(library(), s.name);
    ASSERT_NE(fn, nullptr) << s.name;
    EXPECT_EQ(vn_test_dual_call(fn, 0, 0, 0, 0), s.value) << s.name;
    // The second call passes very different values; a stub that let an argument reach its result
    // would not match in both.
    EXPECT_EQ(vn_test_dual_call(fn, ~0ull, 0x4010000000000000, 12345, 0xDEADBEEF), s.value) << s.name;
  }
}

TEST(BackendStubs, BackendNamesAndSizeChecks) {
  for (auto fn : {vn_gpu_backend_name, vn_npu_backend_name}) {
    char* name = fn();
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "none");
    // The caller owns the returned name, so each one is given back after the comparison.
    vn_native_free(name);
  }
  // All three sizes must be at least 1. A single zero or negative one turns the answer from 1 into
  // -1, whichever position it is in.
  struct {
    int64_t a, b, c, want;
  } sizes[] = {{1, 1, 1, 1}, {5, 6, 7, 1}, {0, 1, 1, -1}, {1, -1, 1, -1}, {1, 1, 0, -1}, {INT64_MIN, 1, 1, -1}};
  for (const auto& s : sizes) EXPECT_EQ(vn_d3d12_tensor_begin_auto(s.a, s.b, s.c), s.want) << s.a << s.b << s.c;

  const int64_t good[8] = {0, 1, 2, 3, 4, 5, 6, INT64_MAX};
  // Differs from the good profile only in its last entry, so a check that ended one entry early
  // would accept it. Zero and INT64_MAX are both allowed.
  const int64_t bad[8] = {0, 1, 2, 3, 4, 5, 6, -1};
  struct {
    int64_t a, b;
    const int64_t* profile;
    int64_t count, want;
  } profiles[] = {{2, 3, good, 8, 1}, {2, 3, good, 7, -1}, {2, 3, good, 9, -1}, {2, 3, bad, 8, -1},
                  {2, 3, nullptr, 8, -1}, {0, 3, good, 8, -1}, {2, -3, good, 8, -1}};
  // The count must be exactly 8: 7 is refused although those entries are valid, and 9 must be
  // refused on the count alone, since the array has no ninth entry to read.
  for (const auto& p : profiles)
    EXPECT_EQ(vn_d3d12_tensor_begin_profile(p.a, p.b, p.profile, p.count), p.want) << p.count;
}
