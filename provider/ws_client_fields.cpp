// What the client sends in its extended CONNECT, and what it accepts in the
// response: a status line it can read, no extension it never offered, and
// the subprotocol echo exactly when it offered one.
#include <cstring>

#include "ws_client.h"

namespace {

bool is_subprotocol_offered(const vh_ws_client* c) {
  return c->options.subprotocol != nullptr && c->options.subprotocol[0] != '\0';
}

// Extensions change the frames; the client negotiates none.
bool refuse(vh_ws_client*, const uint8_t*, size_t) { return false; }

bool echo(vh_ws_client* c, const uint8_t* value, size_t length) {
  if (c->echo_seen || !is_subprotocol_offered(c)) return false;
  const char* offered = c->options.subprotocol;
  if (std::strlen(offered) != length || std::memcmp(offered, value, length) != 0) return false;
  c->echo_seen = true;
  return true;
}

bool status(vh_ws_client* c, const uint8_t* v, size_t length) {
  auto digit = [](uint8_t d) { return d >= '0' && d <= '9'; };
  if (length != 3 || v[0] < '1' || v[0] > '5' || !digit(v[1]) || !digit(v[2]) || c->status != 0) return false;
  c->status = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
  return true;
}

struct FieldRule {
  const char* name;
  bool (*check)(vh_ws_client* c, const uint8_t* value, size_t length);
};

const FieldRule kFieldRules[] = {
    {"sec-websocket-extensions", refuse},
    {"sec-websocket-protocol", echo},
    {":status", status},
};

}  // namespace

bool vh_ws_field(vh_ws_client* c, const uint8_t* name, size_t name_length, const uint8_t* value, size_t value_length) {
  if (c->established || c->sticky != 0) return true;
  c->header_bytes += name_length + value_length;
  bool ok = c->header_bytes <= kWsHeaderBytesMax;
  for (const FieldRule& rule : kFieldRules) {
    if (ok && std::strlen(rule.name) == name_length && std::memcmp(rule.name, name, name_length) == 0) {
      ok = rule.check(c, value, value_length);
      break;
    }
  }
  if (!ok) c->sticky = -13;
  return ok;
}

void vh_ws_head(vh_ws_client* c, bool end_stream) {
  if (!c->established && c->sticky == 0) {
    const bool echoed = c->echo_seen || !is_subprotocol_offered(c);
    if (c->status >= 200 && c->status <= 299 && echoed) {
      if (end_stream) {
        c->sticky = -13;
      } else {
        // The texts may be released once the WebSocket stands.
        c->established = true;
        std::memset(&c->options, 0, sizeof(c->options));
        c->status = 0;
        c->echo_seen = false;
      }
    } else if (c->status >= 200) {
      // A refusal, or a 2xx without the echo the offer asked for.
      c->sticky = -13;
    } else if (c->status >= 100) {
      c->status = 0;
      c->echo_seen = false;
    }
  }
  if (end_stream) c->ended = true;
}

size_t vh_ws_request_fields(const vh_ws_client* c, vh_ws_request_field* out) {
  const vh_ws_client_options& o = c->options;
  const vh_ws_request_field fields[kWsRequestFields] = {
      {":method", "CONNECT"},      {":scheme", "https"},
      {":authority", o.authority}, {":path", o.path},
      {":protocol", "websocket"},  {"sec-websocket-version", "13"},
      {"origin", o.origin},        {"sec-websocket-protocol", o.subprotocol},
  };
  size_t n = 0;
  for (const vh_ws_request_field& f : fields)
    if (f.value != nullptr && f.value[0] != '\0') out[n++] = f;
  return n;
}
