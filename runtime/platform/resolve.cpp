// Name lookups through getaddrinfo, with errors in the Winsock numbering.
#include "platform/resolve.h"

#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/net_error.h"

// Hands the system's own result list to the caller uncopied, under an opaque type; the caller owns
// it until vnp_freeaddrinfo.
int32_t vnp_getaddrinfo(const char* host, const char* service, const vnp_addrinfo_hints* hints, vnp_addrinfo** out) {
  struct addrinfo h;
  std::memset(&h, 0, sizeof(h));
  if (hints != nullptr) {
    h.ai_flags = hints->flags;
    h.ai_family = hints->family;
    h.ai_socktype = hints->socktype;
    h.ai_protocol = hints->protocol;
  }
  struct addrinfo* res = nullptr;
  // EAI_SYSTEM leaves its reason in errno, so a stale value must not reach the mapping below.
  errno = 0;
  // Empty texts count as absent; with both absent the lookup fails with EAI_NONAME.
  int rc = getaddrinfo(host != nullptr && *host != '\0' ? host : nullptr,
                       service != nullptr && *service != '\0' ? service : nullptr, &h, &res);
  if (rc != 0) {
    *out = nullptr;
    return vnp_wsa_from_eai(rc, errno);
  }
  *out = reinterpret_cast<vnp_addrinfo*>(res);
  return 0;
}

void vnp_freeaddrinfo(vnp_addrinfo* list) {
  // A failed lookup leaves null, which is accepted here.
  if (list != nullptr) freeaddrinfo(reinterpret_cast<struct addrinfo*>(list));
}
