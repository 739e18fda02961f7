// Replies: a body from memory or from a file, stored in the request for the
// worker to submit.
#include <cstdlib>
#include <cstring>

#include "velthttp.h"

namespace {
bool status_valid(int64_t status) { return status >= 200 && status <= 599; }
bool status_without_body(int64_t status) { return status == 204 || status == 205 || status == 304; }
}  // namespace

int64_t vh_send_reply(vh_request* r, int64_t status, const char* header_text, vh_reply* reply) {
  bool refused = r == nullptr || !status_valid(status) || (status_without_body(status) && reply->body_length != 0);
  char* headers = refused ? nullptr : vh_response_headers(header_text, &refused);
  if (!refused) {
    vh_listener* l = r->listener;
    bool taken = false, wake = false;
    vh_peer* direct = nullptr;
    void* spent[kSpentBlocks];
    uint32_t spent_count;
    {
      vnp_lock_guard g(&l->lock);
      spent_count = vh_take_spent_locked(l, spent);
      if (!r->gone && r->reply.status == 0 && !l->stopping) {
        r->reply = *reply;
        r->reply.status = static_cast<int32_t>(status);
        r->reply.header_text = headers;
        taken = true;
        // A connection the worker is not serving right now takes the reply
        // from this thread: the worker sleeps on.  Holding the connection
        // keeps it: the worker frees one only once it holds it.
        direct = vh_h2_take_for_reply(r);
        if (direct != nullptr)
          r->submitted = 1;
        else
          wake = vh_wake_later(l);
      }
    }
    if (direct != nullptr) {
      const bool done = vh_h2_reply_now(direct, r);
      vnp_lock_guard g(&l->lock);
      wake = vh_h2_give_back_locked(direct, done);
    }
    // Woken after the lock, which the worker takes first thing.
    if (wake) vh_wake_send(l);
    vh_free_spent(spent, spent_count);
    if (taken) return 0;
  }
  free(headers);
  vh_reply_free(reply);
  return -1;
}

void vh_reply_free(vh_reply* reply) {
  if (reply->is_file) vh_close_socket(reply->file);
  if (reply->stream != nullptr) vh_close_socket(reply->stream->socket);
  free(reply->stream);
  free(reply->header_text);
  free(reply->memory_body);
  free(reply->file_chunk);
  *reply = vh_reply{};
}

int64_t vnh_respond(vh_request* request, int64_t status, const char* header_text, const void* body, int64_t length) {
  if (length < 0 || static_cast<uint64_t>(length) > kMaxBodyLimit || (length > 0 && body == nullptr)) return -1;
  vh_reply reply{};
  if (length > 0) {
    reply.memory_body = static_cast<unsigned char*>(malloc(static_cast<size_t>(length)));
    if (reply.memory_body == nullptr) return -1;
    memcpy(reply.memory_body, body, static_cast<size_t>(length));
  }
  reply.body_length = static_cast<uint64_t>(length);
  return vh_send_reply(request, status, header_text, &reply);
}

int64_t vnh_respond_file(vh_request* request, int64_t status, const char* header_text, int64_t fd, int64_t length) {
  // Only a regular file: the one worker would stall on a pipe or socket.
  if (length < 0 || !vh_file_is_regular(fd)) {
    vh_close_socket(fd);
    return -1;
  }
  vh_reply reply{};
  reply.is_file = 1;
  reply.file = fd;
  reply.body_length = static_cast<uint64_t>(length);
  return vh_send_reply(request, status, header_text, &reply);
}
