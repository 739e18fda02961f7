/* vnrt/net.h — vn_net_, vn_tls_, vn_http1_stream_, vn_http_, vn_ws_ and vn_security_: sockets, TLS, HTTP, WebSocket. */
#ifndef VNRT_NET_H
#define VNRT_NET_H

#include "api.h"

VN_BEGIN_DECLS

/* ---- Interface sampling ---------------------------------------------------- */

/* One sample of the interface that carries the default route. */
typedef struct vn_net_interface_stats {
  uint64_t identity;        /* stays the same while it is the same interface; never 0 */
  uint64_t received_octets; /* cumulative */
  uint64_t sent_octets;     /* cumulative */
} vn_net_interface_stats;

/* Samples the interface that carries the default route (without one: the
 * up, non-loopback hardware interface with the lowest index) and writes its
 * name (alias, else kernel name) as UTF-8 into name.  1 with the record and
 * name written; 0 when no interface qualifies (name empty, record untouched);
 * -1 for a null record or buffer or a capacity outside 1..2147483647 (nothing
 * written), or when the table cannot be read, a counter is above INT64_MAX
 * or the name does not fit (name empty, record untouched). */
VN_API int64_t vn_net_interface_sample(vn_net_interface_stats *stats, char *name, int64_t capacity);

/* ---- Constant stubs ------------------------------------------------------- */

/* 1, whatever the arguments (a caller may pass any). */
VN_API int64_t vn_net_sock_stream(void);

VN_END_DECLS

#endif /* VNRT_NET_H */
