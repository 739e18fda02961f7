/* vnrt/net.h — vn_net_, vn_tls_, vn_http1_stream_, vn_http_, vn_ws_ and vn_security_: sockets, TLS, HTTP, WebSocket. */
#ifndef VNRT_NET_H
#define VNRT_NET_H

#include "api.h"

VN_BEGIN_DECLS

/* ---- Constant stubs ------------------------------------------------------- */

/* 1, whatever the arguments (a caller may pass any). */
VN_API int64_t vn_net_sock_stream(void);

VN_END_DECLS

#endif /* VNRT_NET_H */
