// The process-wide TLS policy: what each setter takes and refuses, and
// that a refusal leaves the policy as it was.
#include <gtest/gtest.h>
#include <string>

#include "vnrt/net.h"

namespace {

// Tables give each TLS policy setter a run of values and read the policy back after every one, so
// a row's expected state depends on the rows before it. The malformed pins break one rule apiece:
// kShort and kLong miss 64 characters by one, while kNonHex and kBlank have the right length and
// one bad character, which a length check alone would let through.
const std::string kPin(64, 'a'), kUpper(64, 'F'), kShort(63, 'a'),
    kLong(65, 'a'), kNonHex = kShort + "g", kBlank = std::string(62, 'a') + " a";

TEST(TlsPolicy, MinimumTakesOnlyTheThreeVersions) {
  // Setting 0 after 13 puts the minimum back to 0, so the refusals that follow must read back 0,
  // not 13.
  struct Case {
    int64_t version, result, after;
  } cases[] = {{12, 0, 12}, {13, 0, 13}, {0, 0, 0}, {11, -1, 0}, {14, -1, 0}, {-1, -1, 0}, {1213, -1, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(vn_tls_policy_set_min(c.version), c.result) << c.version;
    EXPECT_EQ(vn_tls_policy_get_min(), c.after) << c.version;
  }
}

TEST(TlsPolicy, HandshakeTimeoutTakesZeroToIntMax) {
  // 2147483648 is one past INT_MAX and is tried while 5000 is set, so a value cut to 32 bits would
  // show.
  struct Case {
    int64_t ms, result, after;
  } cases[] = {{5000, 0, 5000}, {-1, -1, 5000}, {2147483648LL, -1, 5000}, {2147483647, 0, 2147483647}, {0, 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(vn_tls_policy_set_handshake_timeout(c.ms), c.result) << c.ms;
    EXPECT_EQ(vn_tls_policy_get_handshake_timeout(), c.after) << c.ms;
  }
}

TEST(TlsPolicy, PinTakesSixtyFourHexDigitsOfEitherCase) {
  struct Case {
    const char* text;
    int64_t result, enabled_after;
  } cases[] = {
      {kPin.c_str(), 0, 1},
      {kUpper.c_str(), 0, 1},
      {"0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123", 0, 1},
      {kShort.c_str(), -1, 1},  // refused: the pin stays
      {kLong.c_str(), -1, 1},
      {kNonHex.c_str(), -1, 1},
      {kBlank.c_str(), -1, 1},
      {"", 0, 0},
      {kPin.c_str(), 0, 1},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vn_tls_policy_set_pin_sha256(c.text), c.result) << (c.text ? c.text : "(null)");
    EXPECT_EQ(vn_tls_policy_pin_enabled(), c.enabled_after) << (c.text ? c.text : "(null)");
  }
}

TEST(TlsPolicy, ResetClearsEveryField) {
  // Every field is first made nonzero, or the zeros read after the reset would prove nothing.
  ASSERT_EQ(vn_tls_policy_set_min(13), 0);
  ASSERT_EQ(vn_tls_policy_set_handshake_timeout(100), 0);
  ASSERT_EQ(vn_tls_policy_set_pin_sha256(kPin.c_str()), 0);
  EXPECT_EQ(vn_tls_policy_reset(), 0);
  EXPECT_EQ(vn_tls_policy_get_min(), 0);
  EXPECT_EQ(vn_tls_policy_get_handshake_timeout(), 0);
  EXPECT_EQ(vn_tls_policy_pin_enabled(), 0);
}

}  // namespace
