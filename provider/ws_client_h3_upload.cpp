// The CONNECT stream's upload over HTTP/3.  nghttp3 keeps no copy of what it
// sends: the send buffer is lent to it whole and stays untouched until the
// stream reports every byte acknowledged, and only then may the runtime
// write the next message bytes into it.
#include "ws_client.h"

nghttp3_ssize vh_ws_h3_upload(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t count, uint32_t* flags, void* user,
                              void*) {
  vh_ws_client* c = static_cast<vh_ws_client*>(user);
  if (c->consumed == 0 && c->length > 0 && !c->upload_handed && count > 0) {
    vec[0] = {c->sent, c->length};
    c->upload_handed = true;
    if (c->close_requested) *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 1;
  }
  if (c->close_requested && c->consumed == c->length) {
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    return 0;
  }
  return NGHTTP3_ERR_WOULDBLOCK;
}

int vh_ws_h3_ack(nghttp3_conn*, int64_t stream_id, uint64_t length, void* user, void*) {
  vh_ws_client* c = static_cast<vh_ws_client*>(user);
  if (stream_id != c->stream_id) return 0;
  if (length > c->length - c->consumed) return NGHTTP3_ERR_CALLBACK_FAILURE;
  c->consumed += length;
  return 0;
}
