// vn-link: shared
// Compiled programs call the exports with the Windows x64 convention and put
// each argument in both registers of its position.  Calling the real exported
// symbols that way proves the contract for integers, doubles and pointers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "support/vn_test.h"
#include "vnrt.h"

namespace {

uint64_t bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

const void* export_address(const char* name) {
  void* lib = dlopen(vn_test::bin_path("libvnrt.so").c_str(), RTLD_NOW);
  if (!lib) return nullptr;
  return dlsym(lib, name);
}

}  // namespace

TEST(CallingConvention, ExportsReadEachArgumentFromTheRegistersOfItsPosition) {
  setenv("VN_COLOR", "0", 1);
  unsetenv("VN_STDOUT_FLUSH");
  const void* say_fn = export_address("say");
  const void* say_f_fn = export_address("say_f");
  const void* say_multi_fn = export_address("say_multi");
  const void* len_fn = export_address("len");
  ASSERT_TRUE(say_fn && say_f_fn && say_multi_fn && len_fn);

  int64_t values[] = {static_cast<int64_t>(bits(0.25)), 9};
  int64_t kinds[] = {1, 0};
  int64_t results[4] = {-1, -1, -1, -1};
  std::string out = vn_test::capture_stdout([&] {
    results[0] = vn_test_dual_call(say_f_fn, bits(2.5), 0, 0, 0);
    results[1] = vn_test_dual_call(say_fn, static_cast<uint64_t>(-123456789012LL), 0, 0, 0);
    results[2] = vn_test_dual_call(say_multi_fn, reinterpret_cast<uint64_t>(values), reinterpret_cast<uint64_t>(kinds), 2, 0);
  });
  EXPECT_EQ(out, "2.5\n-123456789012\n0.25 9\n");
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(vn_test_dual_call(len_fn, reinterpret_cast<uint64_t>("four"), 0, 0, 0), 4);
}
