// Name lookups through the system resolver, with errors as the Winsock
// numbers the runtime reports.
#pragma once

#include <cstdint>

// The hints of an address lookup (the platform's own values for family,
// socket type and protocol; flags as the system's lookup takes them).
struct vnp_addrinfo_hints {
  int32_t flags;
  int32_t family;
  int32_t socktype;
  int32_t protocol;
};

// The system's result list (struct addrinfo), opaque to the core.
struct vnp_addrinfo;

// Blocking lookup; 0 with *out set, else a Winsock error number.
int32_t vnp_getaddrinfo(const char* host, const char* service, const vnp_addrinfo_hints* hints, vnp_addrinfo** out);
void vnp_freeaddrinfo(vnp_addrinfo* list);
