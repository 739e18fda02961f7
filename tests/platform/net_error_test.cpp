// The system's socket and resolver errors as Winsock numbers.
#include <gtest/gtest.h>
#include <errno.h>
#include <netdb.h>

#include "platform/net_error.h"

TEST(NetError, ResolverErrors) {
  struct Case {
    // err counts only beside EAI_SYSTEM: there ECONNREFUSED gives 10061, while an errno of 0 falls
    // back to 11003, the same number as EAI_FAIL.
    int eai, err;
    int32_t wsa;
  } cases[] = {
      {0, 0, 0},
      {EAI_NONAME, 0, 11001},
      {EAI_AGAIN, 0, 11002},
      {EAI_FAIL, 0, 11003},
      {EAI_NODATA, 0, 11004},
      {EAI_FAMILY, 0, 10047},
      {EAI_SERVICE, 0, 10109},
      {EAI_SOCKTYPE, 0, 10044},
      {EAI_MEMORY, 0, 8},
      {EAI_BADFLAGS, 0, 10022},
      {EAI_SYSTEM, ECONNREFUSED, 10061},
      {EAI_SYSTEM, 0, 11003},
  };
  for (const Case& c : cases) EXPECT_EQ(vnp_wsa_from_eai(c.eai, c.err), c.wsa) << c.eai;
}

TEST(NetError, SocketErrors) {
  struct Case {
    // The mapping is many to one: EAGAIN and EINPROGRESS both give 10035, ECONNRESET and EPIPE
    // both 10054. The last row, 12345, is no Linux errno and checks the fallback, 10022.
    int err;
    int32_t wsa;
  } cases[] = {{EAGAIN, 10035}, {EINPROGRESS, 10035}, {ECONNRESET, 10054}, {EPIPE, 10054},
               {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {EBADF, 10038}, {ENOTCONN, 10057},
               {EADDRINUSE, 10048}, {EHOSTUNREACH, 10065}, {12345, 10022}};
  for (const Case& c : cases) EXPECT_EQ(vnp_wsa_from_errno(c.err), c.wsa) << c.err;
}
