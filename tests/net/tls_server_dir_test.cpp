// vn-link: shared
// Without VN_OPENSSL_DIR the TLS server loads the pair the build links
// beside libvnrt.so.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "support/test_pki.h"
#include "vnrt/net.h"

TEST(TlsServerDirectory, TheRuntimesOwnDirectoryHoldsThePair) {
  unsetenv("VN_OPENSSL_DIR");
  const auto& pki = vn_test::test_pki();
  ASSERT_TRUE(pki.ok);
  int64_t ctx = vn_tls_server_open(pki.chain.c_str(), pki.key.c_str());
  EXPECT_GT(ctx, 0);
  EXPECT_EQ(vn_tls_server_close(ctx), 0);
}
