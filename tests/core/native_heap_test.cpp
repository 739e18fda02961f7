// vn-sanitize: address
#include <gtest/gtest.h>

#include <cstring>

#include "vnrt.h"

// A negative size turned into size_t would become a huge request, so the sign matters before any
// conversion.
TEST(NativeHeap, SizesOfZeroOrLessGiveNull) {
  EXPECT_EQ(vn_native_malloc(0), nullptr);
  EXPECT_EQ(vn_native_malloc(-5), nullptr);
  EXPECT_EQ(vn_native_malloc(INT64_MIN), nullptr);
}

TEST(NativeHeap, BlocksAreUsableAndReleased) {
  char* p = static_cast<char*>(vn_native_malloc(1 << 20));
  ASSERT_NE(p, nullptr);
  // Writing the whole mebibyte lets the address sanitizer catch a block that is too short.
  std::memset(p, 0x5A, 1 << 20);
  vn_native_free(p);
  vn_native_free(nullptr);
}

TEST(NativeHeap, AnImpossibleSizeFailsInsteadOfWrapping) { EXPECT_EQ(vn_native_malloc(INT64_MAX), nullptr); }

TEST(Len, CountsBytesAndReadsNullAsEmpty) {
  EXPECT_EQ(len(nullptr), 0);
  EXPECT_EQ(len(""), 0);
  // The accented letter takes two bytes in UTF-8, so five letters count as 6.
  EXPECT_EQ(len("h\xC3\xA9llo"), 6);
}

TEST(StandardStreams, AreTheCLibrarysStreams) {
  EXPECT_EQ(vn_stdin(), static_cast<void*>(stdin));
  EXPECT_EQ(vn_stdout(), static_cast<void*>(stdout));
  EXPECT_EQ(vn_stderr(), static_cast<void*>(stderr));
}
