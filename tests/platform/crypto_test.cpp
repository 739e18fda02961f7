// vn-sanitize: address thread
// Digests, HMAC and PBKDF2 against published vectors; random bytes in large
// requests; the constant-time comparison; libcrypto opened only when asked
// for and its absence confined to the digests.
#include "platform/crypto.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "net/net.h"
#include "support/vn_test.h"

namespace {

std::string hex(const uint8_t* p, size_t n) {
  std::string s(2 * n, ' ');
  vn_hex_encode(p, n, s.data());
  return s;
}

}  // namespace

TEST(Crypto, DigestsMatchPublishedVectors) {
  struct Case {
    std::string data;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    uint8_t d1[kSha1Size], d256[kSha256Size];
    ASSERT_TRUE(vnp_sha1(c.data.data(), c.data.size(), d1));
    ASSERT_TRUE(vnp_sha256(c.data.data(), c.data.size(), d256));
    EXPECT_EQ(hex(d1, sizeof d1), c.sha1) << c.data.size();
    EXPECT_EQ(hex(d256, sizeof d256), c.sha256) << c.data.size();
  }
}

// RFC 2202, including a key longer than the hash block.
TEST(Crypto, HmacSha1MatchesRfc2202) {
  struct Case {
    std::string key, data;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const Case& c : cases) {
    uint8_t mac[kSha1Size];
    ASSERT_TRUE(vnp_hmac_sha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac));
    EXPECT_EQ(hex(mac, sizeof mac), c.mac) << c.data;
  }
}

// RFC 7914, section 11.
TEST(Crypto, Pbkdf2Sha256MatchesRfc7914) {
  struct Case {
    const char *password, *salt;
    uint32_t iterations;
    const char* key;
  } cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd"
       "509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d07"
       "8478f62b397f33c8d"},
  };
  for (const Case& c : cases) {
    uint8_t key[64];
    ASSERT_TRUE(vnp_pbkdf2_sha256(c.password, std::strlen(c.password), c.salt, std::strlen(c.salt), c.iterations, key,
                                  sizeof key));
    EXPECT_EQ(hex(key, sizeof key), c.key) << c.password;
  }
  uint8_t key[32];
  EXPECT_FALSE(vnp_pbkdf2_sha256("p", 1, "s", 1, 0, key, sizeof key));
}

// The kernel hands out at most 32 MiB per request: a larger one comes in
// parts and must still be filled to its end.
TEST(Crypto, RandomBytesFillLargeRequests) {
  std::vector<uint8_t> big((size_t{40} << 20), 0);
  ASSERT_TRUE(vnp_random_bytes(big.data(), big.size()));
  size_t zero_tail = 0;
  for (size_t i = big.size() - 4096; i < big.size(); i++) zero_tail += big[i] == 0;
  EXPECT_LT(zero_tail, 100u);
  uint8_t a[32], b[32];
  ASSERT_TRUE(vnp_random_bytes(a, sizeof a));
  ASSERT_TRUE(vnp_random_bytes(b, sizeof b));
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(Crypto, ConstantTimeEquality) {
  struct Case {
    const char *a, *b;
    size_t n;
    bool equal;
  } cases[] = {
      {"", "", 0, true},
      {"abcdef", "abcdef", 6, true},
      {"abcdef", "abcdeF", 6, false},
      {"Xbcdef", "abcdef", 6, false},
      {"abcdef", "abcxyz", 3, true},
  };
  for (const Case& c : cases) EXPECT_EQ(vnp_equal_constant_time(c.a, c.b, c.n), c.equal) << c.a << " " << c.b;
}

// The first digests of several threads at once share one load.
TEST(Crypto, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); t++)
    threads.emplace_back([&results, t] {
      uint8_t d[kSha256Size];
      if (vnp_sha256("abc", 3, d)) results[t] = hex(d, sizeof d);
    });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A console program must start as fast as a plain C one: libcrypto is
// opened at the first digest, never linked.
TEST(Crypto, RuntimeLinksOnlyTheCAndCxxRuntimes) {
  vn_test::ChildResult r = vn_test::run_child({"/usr/bin/readelf", "-d", vn_test::bin_path("libvnrt.so")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
                                         "ld-linux-x86-64.so.2"};
  size_t needed = 0;
  for (size_t at = r.out.find("(NEEDED)"); at != std::string::npos; at = r.out.find("(NEEDED)", at + 1)) {
    size_t open = r.out.find('[', at), close = r.out.find(']', open);
    ASSERT_NE(close, std::string::npos);
    std::string lib = r.out.substr(open + 1, close - open - 1);
    // Sanitizer builds add their own runtimes.
    bool sanitizer = lib.rfind("libasan", 0) == 0 || lib.rfind("libubsan", 0) == 0 || lib.rfind("libtsan", 0) == 0;
    EXPECT_TRUE(allowed.count(lib) || sanitizer) << "libvnrt.so needs " << lib;
    needed++;
  }
  EXPECT_GT(needed, 0u);
}

// With a libcrypto that lacks the functions, the digests fail for good and
// everything that needs only random bytes goes on working.
TEST(Crypto, WithoutLibcryptoOnlyTheDigestsFail) {
  vn_test::ChildOptions opts;
  opts.env = {"LD_LIBRARY_PATH=" VN_FAKE_LIBCRYPTO_DIR};
  vn_test::ChildResult r = vn_test::run_child({vn_test::helper_path("security_calls")}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "password_hash null\ntoken_hash null\notp_hotp null\nrandom_token 64\notp_numeric 6\n");
}
