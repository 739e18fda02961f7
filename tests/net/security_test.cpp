// vn-sanitize: address
// Password hashes, tokens and one-time codes: published vectors, oathtool and
// Python's hashlib as outside oracles, the stored text formats, and tables
// of texts that must be refused.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "net/namespaces.h"
#include "net/net.h"
#include "vnrt/core.h"

namespace {

// RFC 4226's secret "12345678901234567890" in base32.
constexpr char kRfcSecret[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr int64_t kMax = INT64_MAX;

// Takes ownership of a returned text; "(null)" for null.
std::string take(char* text) {
  if (!text) return "(null)";
  std::string s(text);
  vn_native_free(text);
  return s;
}

bool all_of(const std::string& s, const char* set) { return s.find_first_not_of(set) == std::string::npos; }
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kDecimal[] = "0123456789";

std::string base32(const std::vector<uint8_t>& bytes) {
  std::string out(bytes.size() * 8 / 5 + 1, '\0');
  out.resize(vn_base32_encode(bytes.data(), bytes.size(), out.data()));
  return out;
}

std::string hotp(const char* secret, int64_t counter, int64_t digits = 6) {
  return take(vn_security_otp_hotp(secret, counter, digits));
}

}  // namespace

// ---- Passwords ----

TEST(Passwords, HashHasTheStoredFormAndANewSaltEachTime) {
  std::string a = take(vn_security_password_hash("correct horse"));
  std::string b = take(vn_security_password_hash("correct horse"));
  for (const std::string& h : {a, b}) {
    ASSERT_EQ(h.size(), 118u) << h;
    EXPECT_EQ(h.substr(0, 21), "pbkdf2-sha256$600000$");
    EXPECT_EQ(h[53], '$');
    EXPECT_TRUE(all_of(h.substr(21, 32), kLowerHex)) << h;
    EXPECT_TRUE(all_of(h.substr(54), kLowerHex)) << h;
    EXPECT_EQ(vn_security_password_verify("correct horse", h.c_str()), 1);
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(vn_security_password_verify("correct horsE", a.c_str()), 0);
}

TEST(Passwords, DerivedKeyMatchesPythonHashlib) {
  const char* password = "p\xc3\xa4ssw\xc3\xb6rd with spaces";
  std::string h = take(vn_security_password_hash(password));
  ASSERT_EQ(h.size(), 118u);
  vn_test::ChildResult py =
      vn_test::run_child({"/usr/bin/python3", "-c",
                          "import hashlib, sys\n"
                          "print(hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode('utf-8', 'surrogateescape'),"
                          " bytes.fromhex(sys.argv[2]), 600000, 32).hex())",
                          password, h.substr(21, 32)});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, h.substr(54) + "\n");
}

TEST(Passwords, OnlyTheExactStoredFormVerifies) {
  const std::string h = take(vn_security_password_hash("pw"));
  ASSERT_EQ(h.size(), 118u);
  size_t letter = h.find_first_of("abcdef", 21);
  ASSERT_NE(letter, std::string::npos);
  std::string upper = h;
  upper[letter] = static_cast<char>(upper[letter] - 'a' + 'A');
  std::string moved = h;
  std::swap(moved[52], moved[53]);
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"a digit in upper case", upper},
      {"iterations 600001", "pbkdf2-sha256$600001$" + h.substr(21)},
      {"iterations 60000", "pbkdf2-sha256$60000$" + h.substr(21)},
      {"iterations 6000000", "pbkdf2-sha256$6000000$" + h.substr(21)},
      {"another digest", "pbkdf2-sha512$600000$" + h.substr(21)},
      {"separator moved", moved},
      {"one character more", h + "0"},
      {"one character less", h.substr(0, 117)},
      {"empty", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vn_security_password_verify("pw", c.text.c_str()), 0) << c.what;
  EXPECT_EQ(vn_security_password_verify("pw", nullptr), 0);
  EXPECT_EQ(vn_security_password_verify(nullptr, h.c_str()), 0);
}

TEST(Passwords, LengthsOneTo1024Bytes) {
  const std::string longest(1024, 'x');
  std::string h = take(vn_security_password_hash(longest.c_str()));
  ASSERT_EQ(h.size(), 118u);
  EXPECT_EQ(vn_security_password_verify(longest.c_str(), h.c_str()), 1);
  // Refused, not cut to 1024: the first 1024 bytes alone would verify.
  const std::string too_long = longest + "x";
  EXPECT_EQ(take(vn_security_password_hash(too_long.c_str())), "(null)");
  EXPECT_EQ(vn_security_password_verify(too_long.c_str(), h.c_str()), 0);
  EXPECT_EQ(take(vn_security_password_hash("")), "(null)");
  EXPECT_EQ(take(vn_security_password_hash(nullptr)), "(null)");
  EXPECT_EQ(vn_security_password_verify("", h.c_str()), 0);
}

// ---- Tokens ----

TEST(Tokens, RandomTokenAndItsDigest) {
  std::string a = take(vn_security_random_token()), b = take(vn_security_random_token());
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(all_of(a, kLowerHex)) << a;
  EXPECT_NE(a, b);
  // SHA-256 over the 64 characters, not over the 32 bytes they spell.
  EXPECT_EQ(take(vn_security_token_hash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")),
            "a8ae6e6ee929abea3afcfc5258c8ccd6f85273e0d4626d26c7279f3250f77c8e");
  std::string digest = take(vn_security_token_hash(a.c_str()));
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_TRUE(all_of(digest, kLowerHex));
}

TEST(Tokens, DigestRefusesAnyOtherText) {
  const std::string good(64, 'a');
  const std::string cases[] = {good.substr(1), good + "a", "A" + good.substr(1), "g" + good.substr(1), ""};
  for (const std::string& t : cases) EXPECT_EQ(take(vn_security_token_hash(t.c_str())), "(null)") << t;
  EXPECT_EQ(take(vn_security_token_hash(nullptr)), "(null)");
}

// ---- One-time codes ----

TEST(OneTimeCodes, HotpReproducesRfc4226) {
  const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                            "254676", "287922", "162583", "399871", "520489"};
  for (int64_t c = 0; c < 10; c++) EXPECT_EQ(hotp(kRfcSecret, c), expected[c]) << c;
}

TEST(OneTimeCodes, TotpReproducesRfc6238Sha1) {
  struct Case {
    int64_t time;
    const char* code;
  } cases[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
               {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const Case& c : cases) EXPECT_EQ(hotp(kRfcSecret, c.time / 30, 8), c.code) << c.time;
}

TEST(OneTimeCodes, HotpAgreesWithOathtool) {
  std::string oathtool = vn_test::find_program("oathtool");
  if (oathtool.empty()) GTEST_SKIP() << "oathtool is not installed";
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 40; i++) {
    std::vector<uint8_t> key(16 + rng() % 25);
    for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
    const std::string secret = base32(key);
    const int64_t counter = static_cast<int64_t>(i % 2 ? rng() >> 1 : rng() % 100000);
    const int64_t digits = 6 + static_cast<int64_t>(rng() % 3);
    vn_test::ChildResult r = vn_test::run_child(
        {oathtool, "--hotp", "--base32", "-c", std::to_string(counter), "-d", std::to_string(digits), secret});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(hotp(secret.c_str(), counter, digits) + "\n", r.out) << secret << " " << counter << " " << digits;
  }
}

TEST(OneTimeCodes, HotpRefusesBadArguments) {
  EXPECT_EQ(hotp(kRfcSecret, -1), "(null)");
  EXPECT_EQ(hotp(kRfcSecret, 0, 5), "(null)");
  EXPECT_EQ(hotp(kRfcSecret, 0, 9), "(null)");
  EXPECT_EQ(hotp("not base32!", 0), "(null)");
  EXPECT_EQ(hotp(nullptr, 0), "(null)");
  EXPECT_EQ(hotp(kRfcSecret, kMax, 8).size(), 8u);
}

TEST(OneTimeCodes, Base32Secrets) {
  const std::string rfc = kRfcSecret;
  const std::string sixteen = "GEZDGNBVGY3TQOJQGEZDGNBVGY";  // "1234567890123456"
  struct Case {
    const char* what;
    std::string text;
    int64_t bytes;  // -1: refused
  } cases[] = {
      {"upper case", rfc, 20},
      {"lower case", "gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 20},
      {"mixed case", "GeZdGnBvGy3TqOjQgEzDgNbVgY3tQoJq", 20},
      {"16 bytes without padding", sixteen, 16},
      {"16 bytes with padding", sixteen + "======", 16},
      {"padding one short", sixteen + "=====", -1},
      {"padding one too many", sixteen + "=======", -1},
      {"15 bytes", "GEZDGNBVGY3TQOJQGEZDGNBV", -1},
      {"25 characters", rfc.substr(0, 25), -1},
      {"stray bits in the last character", "GEZDGNBVGY3TQOJQGEZDGNBVGZ", -1},
      {"a data character after padding", sixteen + "=====A", -1},
      {"a digit outside the alphabet", rfc.substr(0, 31) + "1", -1},
      {"a blank", rfc.substr(0, 16) + " " + rfc.substr(16), -1},
      {"512 characters", std::string(512, 'A'), 320},
      {"513 characters", std::string(513, 'A'), -1},
      {"empty", "", -1},
  };
  for (const Case& c : cases) {
    uint8_t out[kOtpSecretMax];
    int64_t n = vn_base32_decode(c.text.c_str(), out);
    EXPECT_EQ(n, c.bytes) << c.what;
    if (n == 20) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 20), "12345678901234567890") << c.what;
    }
  }
}

TEST(OneTimeCodes, MatchWithinTheWindow) {
  const std::string at4 = hotp(kRfcSecret, 4), at5 = hotp(kRfcSecret, 5), at6 = hotp(kRfcSecret, 6),
                    at7 = hotp(kRfcSecret, 7);
  const std::string at0 = hotp(kRfcSecret, 0), top = hotp(kRfcSecret, kMax), below = hotp(kRfcSecret, kMax - 2);
  struct Case {
    const char* what;
    std::string code;
    int64_t counter, window, digits, result;
  } cases[] = {
      {"counter - 1", at4, 5, 1, 6, 4},
      {"counter", at5, 5, 1, 6, 5},
      {"counter + 1", at6, 5, 1, 6, 6},
      {"outside window 1", at7, 5, 1, 6, -1},
      {"inside window 2", at7, 5, 2, 6, 7},
      {"window 0", at5, 5, 0, 6, 5},
      {"counter 0 skips -1", at0, 0, 1, 6, 0},
      {"near the top: the top itself", top, kMax, 2, 6, kMax},
      {"near the top: below it", below, kMax, 2, 6, kMax - 2},
      {"window 11", at5, 5, 11, 6, -1},
      {"window -1", at5, 5, -1, 6, -1},
      {"negative counter", at5, -1, 10, 6, -1},
      {"a non-digit", at5.substr(0, 5) + "x", 5, 1, 6, -1},
      {"one character short", at5.substr(0, 5), 5, 1, 6, -1},
      {"one character more", at5 + "0", 5, 1, 6, -1},
      {"9 characters", "123456789", 5, 10, 8, -1},
      {"digits 9", "123456789", 5, 10, 9, -1},
      {"8 digits", hotp(kRfcSecret, 9, 8), 5, 10, 8, 9},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vn_security_otp_match(kRfcSecret, c.code.c_str(), c.counter, c.window, c.digits), c.result) << c.what;
  EXPECT_EQ(vn_security_otp_match("bad!", at5.c_str(), 5, 1, 6), -1);
  EXPECT_EQ(vn_security_otp_match(kRfcSecret, nullptr, 5, 1, 6), -1);
}

TEST(OneTimeCodes, GeneratedSecretsDecodeTo20Bytes) {
  std::string a = take(vn_security_otp_secret()), b = take(vn_security_otp_secret());
  EXPECT_EQ(a.size(), 32u);
  EXPECT_TRUE(all_of(a, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")) << a;
  uint8_t out[kOtpSecretMax];
  EXPECT_EQ(vn_base32_decode(a.c_str(), out), 20);
  EXPECT_NE(a, b);
}

TEST(OneTimeCodes, NumericCodesAreEvenlySpreadDigits) {
  EXPECT_EQ(take(vn_security_otp_numeric(0)), "(null)");
  EXPECT_EQ(take(vn_security_otp_numeric(129)), "(null)");
  std::string longest = take(vn_security_otp_numeric(128));
  EXPECT_EQ(longest.size(), 128u);
  EXPECT_TRUE(all_of(longest, kDecimal));
  int64_t counts[10] = {};
  for (int i = 0; i < 1000; i++) {
    std::string code = take(vn_security_otp_numeric(100));
    ASSERT_EQ(code.size(), 100u);
    for (char c : code) counts[c - '0']++;
  }
  double chi2 = 0;
  for (int64_t n : counts) chi2 += std::pow(static_cast<double>(n) - 10000.0, 2) / 10000.0;
  EXPECT_LT(chi2, 45.0);  // 9 degrees of freedom: a fair source passes all but once in a million
}

TEST(OneTimeCodes, RandomU32CoversTheRange) {
  int64_t high = 0;
  for (int i = 0; i < 64; i++) {
    int64_t v = vn_security_otp_random_u32();
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 4294967295);
    high |= v >= 2147483648;
  }
  EXPECT_TRUE(high);
}

TEST(OneTimeCodes, KeyUriEncodesEveryValue) {
  EXPECT_EQ(take(vn_security_otp_uri(kRfcSecret, "alice smith", "Acme:Co")),
            "otpauth://totp/Acme%3ACo:alice%20smith?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Acme%3ACo"
            "&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(take(vn_security_otp_uri("GEZDGNBVGY3TQOJQGEZDGNBVGY======", "b\xc3\xbc-._~", "x")),
            "otpauth://totp/x:b%C3%BC-._~?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY%3D%3D%3D%3D%3D%3D&issuer=x"
            "&algorithm=SHA1&digits=6&period=30");
  const std::string longest(1024, 'i'), too_long(1025, 'i');
  std::string uri = take(vn_security_otp_uri(std::string(512, 'A').c_str(), longest.c_str(), longest.c_str()));
  EXPECT_EQ(uri.size(), 15 + 1024 + 1 + 1024 + 8 + 512 + 8 + 1024 + 34u);
  EXPECT_EQ(take(vn_security_otp_uri(kRfcSecret, "a", too_long.c_str())), "(null)");
  EXPECT_EQ(take(vn_security_otp_uri(kRfcSecret, too_long.c_str(), "i")), "(null)");
  EXPECT_EQ(take(vn_security_otp_uri(kRfcSecret, "", "i")), "(null)");
  EXPECT_EQ(take(vn_security_otp_uri("GEZDGNBV", "a", "i")), "(null)");
  EXPECT_EQ(take(vn_security_otp_uri(nullptr, "a", "i")), "(null)");
  EXPECT_EQ(take(vn_security_otp_uri(kRfcSecret, nullptr, "i")), "(null)");
}
