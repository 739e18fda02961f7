// HTTP/1.1 heads, chunk lines and trailers, checked strictly as they arrive
// and without a field table: anything ambiguous about where a body ends is
// refused, since a peer that frames differently could smuggle a message.
#include <cstring>

#include "net/net.h"

namespace {

// Checks HTTP/1.x text against a narrow grammar and works out from it how the body is delimited.
// vn_http1_parse_head takes a complete head as a terminated string, runs its lines through
// kFieldRules into one head_fields, and then picks a mode: 0 for a known length, 1 for chunks, 2
// for a body that lasts until the connection ends. The read functions instead pull single bytes
// from a vn_http1_reader, pass its negative codes on, and add -3 for malformed input and -5 for
// input over a limit. No state outlives a call, so the caller keeps the resulting framing.
bool is_ctl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }
bool is_ows(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is folded, so b must be given in lower case.
bool same_nocase(const char* a, int64_t alen, const char* b, size_t blen) {
  if (static_cast<size_t>(alen) != blen) return false;
  for (int64_t i = 0; i < alen; i++)
    if (lower(a[i]) != b[i]) return false;
  return true;
}

bool no_ctl(const char* p, int64_t len) {
  for (int64_t i = 0; i < len; i++)
    if (is_ctl(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// Decimal digits only, at most INT64_MAX.
bool parse_decimal(const char* p, int64_t len, int64_t* out) {
  if (len < 1) return false;
  int64_t v = 0;
  for (int64_t i = 0; i < len; i++) {
    if (!is_digit(p[i])) return false;
    int d = p[i] - '0';
    // Tests before multiplying, so v never overflows: at 922337203685477580 a final 7 still fits
    // and gives INT64_MAX, while a final 8 is refused.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

struct head_fields {
  bool request;
  bool has_length, chunked, has_host;
  int64_t length;
};

// One rule per field whose meaning framing depends on; false: invalid.
struct field_rule {
  const char* name;
  size_t len;
  bool (*apply)(head_fields* h, const char* value, int64_t len);
};

const field_rule kFieldRules[] = {
    {"content-length", 14,
     [](head_fields* h, const char* v, int64_t n) {
       // A second length is refused even when it repeats the first, and a list such as "5, 5"
       // fails in parse_decimal at the comma.
       if (h->has_length) return false;
       h->has_length = true;
       return parse_decimal(v, n, &h->length);
     }},
    {"transfer-encoding", 17,
     [](head_fields* h, const char* v, int64_t n) {
       // The value must be exactly "chunked" in any case, so "gzip, chunked" fails as well as a
       // repeated field.
       if (h->chunked) return false;
       h->chunked = true;
       return same_nocase(v, n, "chunked", 7);
     }},
    {"host", 4,
     [](head_fields* h, const char*, int64_t n) {
       // Host counts in requests only, where it must appear once and not be empty; parse_head
       // checks afterwards that it was there at all.
       if (!h->request) return true;
       if (h->has_host || n == 0) return false;
       h->has_host = true;
       return true;
     }},
};

// name: value with optional whitespace around the value; false when the
// line is not a field line.
bool split_field(const char* line, int64_t len, int64_t* name_len, const char** value, int64_t* value_len) {
  // The first colon splits the line, so "Host: a:80" gives the name "Host" and the value "a:80".
  // Nothing is trimmed from the name: whitespace before the colon goes to the token check with it.
  const char* colon = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(len)));
  if (colon == nullptr) return false;
  *name_len = colon - line;
  if (!vn_http_is_token(line, *name_len)) return false;
  const char* v = colon + 1;
  const char* end = line + len;
  if (!no_ctl(v, end - v)) return false;
  while (v < end && is_ows(*v)) v++;
  while (end > v && is_ows(end[-1])) end--;
  *value = v;
  *value_len = end - v;
  return true;
}

bool parse_status_line(const char* line, int64_t len, vn_http1_framing* f, int32_t* status) {
  // "HTTP/1.x " and three digits, then nothing or a space and a reason.
  if (len < 12 || !is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11])) return false;
  int32_t code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // 101 is refused because the bytes after it would no longer be HTTP/1.1 messages.
  if (code < 100 || code > 599 || code == 101) return false;
  // "HTTP/1.1 200" may end right after the code, but in "HTTP/1.1 2000" the byte at offset 12 is a
  // digit and the line fails.
  if (len > 12 && (line[12] != ' ' || !no_ctl(line + 13, len - 13))) return false;
  f->is_request = 0;
  f->head_request = 0;
  f->interim = code < 200;
  if (status != nullptr) *status = code;
  return true;
}

bool parse_request_line(const char* line, int64_t len, vn_http1_framing* f) {
  const char* end = line + len;
  const char* sp = static_cast<const char*>(memchr(line, ' ', static_cast<size_t>(len)));
  if (sp == nullptr) return false;
  int64_t method_len = sp - line;
  // Methods are case-sensitive: only the exact CONNECT opens a tunnel.
  if (!vn_http_is_token(line, method_len) || (method_len == 7 && memcmp(line, "CONNECT", 7) == 0)) return false;
  const char* target = sp + 1;
  const char* sp2 = static_cast<const char*>(memchr(target, ' ', static_cast<size_t>(end - target)));
  if (sp2 == nullptr || sp2 == target) return false;
  // What follows the target must be exactly these nine bytes, so an extra space or another version
  // fails here.
  if (end - sp2 != 9 || memcmp(sp2, " HTTP/1.1", 9) != 0) return false;
  int64_t target_len = sp2 - target;
  bool options = method_len == 7 && memcmp(line, "OPTIONS", 7) == 0;
  if (!(target[0] == '/' || (target_len == 1 && target[0] == '*' && options))) return false;
  for (const char* p = target; p < sp2; p++)
    if (*p < 0x21 || *p > 0x7E || *p == '#') return false;
  f->is_request = 1;
  f->head_request = method_len == 4 && memcmp(line, "HEAD", 4) == 0;
  f->interim = 0;
  return true;
}

}  // namespace

bool vn_http1_parse_start_line(const char* line, int64_t len, bool accept_http10, vn_http1_framing* f,
                               int32_t* status) {
  // The length test comes first because both the comparison and the status digits read fixed
  // offsets. With accept_http10 off, an HTTP/1.0 status line falls through to the request parser,
  // which refuses it because the target would not start with '/'.
  if (len >= 12 && (memcmp(line, "HTTP/1.1 ", 9) == 0 || (accept_http10 && memcmp(line, "HTTP/1.0 ", 9) == 0)))
    return parse_status_line(line, len, f, status);
  return parse_request_line(line, len, f);
}

bool vn_http1_parse_head(const char* text, int32_t head_exchange, bool accept_http10, vn_http1_framing* out,
                         int32_t* status) {
  const char* eol = strstr(text, "\r\n");
  if (eol == nullptr) return false;
  vn_http1_framing f{};
  int32_t code = 0;
  // The code goes into a local first; out and status are written only once the whole head has
  // passed.
  if (!vn_http1_parse_start_line(text, eol - text, accept_http10, &f, &code)) return false;
  head_fields h{};
  h.request = f.is_request != 0;
  const char* line = eol + 2;
  for (;;) {
    eol = strstr(line, "\r\n");
    if (eol == nullptr) return false;
    if (eol == line) break;
    int64_t name_len = 0, value_len = 0;
    const char* value = nullptr;
    if (!split_field(line, eol - line, &name_len, &value, &value_len)) return false;
    for (const field_rule& rule : kFieldRules)
      if (same_nocase(line, name_len, rule.name, rule.len) && !rule.apply(&h, value, value_len)) return false;
    line = eol + 2;
  }
  // The empty line must end the text: bytes after it would be a second
  // message hidden in this one.
  if (eol[2] != '\0') return false;
  if (h.has_length && h.chunked) return false;
  if (h.request && !h.has_host) return false;
  // The order of these cases matters: the status code and a HEAD exchange decide before the fields
  // do. A 1xx or 204 may not even name a length, while a HEAD answer or a 304 may, and still gets
  // length 0.
  if (!h.request && (code < 200 || code == 204)) {
    if (h.has_length || h.chunked) return false;
    f.mode = 0;
    f.length = 0;
  } else if (!h.request && (head_exchange || code == 304)) {
    f.mode = 0;
    f.length = 0;
  } else if (h.chunked) {
    f.mode = 1;
    f.length = 0;
  } else if (!h.request && !h.has_length) {
    // A response with neither field runs until the connection ends; a request with neither goes to
    // the last case and has an empty body.
    f.mode = 2;
    f.length = 0;
  } else {
    f.mode = 0;
    f.length = h.has_length ? h.length : 0;
  }
  *out = f;
  if (status != nullptr) *status = code;
  return true;
}

// Accepts nothing, or a run of ";name", ";name=token" and ";name="quoted"" parts with optional
// whitespace around the separators. The content is checked and then dropped.
bool vn_http1_chunk_ext_valid(const char* ext, int64_t len) {
  int64_t i = 0;
  auto skip_ows = [&] {
    while (i < len && is_ows(ext[i])) i++;
  };
  auto token = [&] {
    int64_t start = i;
    while (i < len && vn_http_is_token(ext + i, 1)) i++;
    return i > start;
  };
  while (i < len) {
    skip_ows();
    if (i >= len || ext[i] != ';') return false;
    i++;
    skip_ows();
    if (!token()) return false;
    int64_t before = i;
    skip_ows();
    if (i < len && ext[i] == '=') {
      i++;
      skip_ows();
      if (i < len && ext[i] == '"') {
        for (i++;; i++) {
          if (i >= len) return false;
          if (ext[i] == '\\') {
            // A backslash takes the next byte with it, so an escaped quote does not end the
            // string, and a backslash at the end of the line is an error.
            if (++i >= len) return false;
          } else if (ext[i] == '"') {
            break;
          }
        }
        i++;
      } else if (!token()) {
        return false;
      }
    } else if (i < len && ext[i] != ';') {
      return false;
    } else if (i >= len && i > before) {
      return false;  // whitespace at the end of the line
    }
  }
  return true;
}

// Reads hex digits up to the first other byte and leaves the rest to the extension check: "1a;x=y"
// gives 1, then 1 * 16 + 10 = 26. No digits, or a size above INT64_MAX, gives -3.
int64_t vn_http1_chunk_size(const char* line, int64_t len) {
  int64_t i = 0, size = 0;
  for (; i < len; i++) {
    char c = lower(line[i]);
    int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) break;
    if (size > (INT64_MAX - d) / 16) return -3;
    size = size * 16 + d;
  }
  if (i == 0 || !vn_http1_chunk_ext_valid(line + i, len - i)) return -3;
  return size;
}

int64_t vn_http1_read_line(vn_http1_reader* r, char line[kHttp1LineMax]) {
  int64_t n = 0;
  for (;;) {
    int64_t c = r->next(r->ctx);
    if (c < 0) return c;
    if (c == '\r') break;
    // A line feed without a carriage return before it ends up here too, so bare LF line endings
    // are refused.
    if (is_ctl(static_cast<unsigned char>(c))) return -3;
    // Keeps the last place in line for the terminating zero.
    if (n == kHttp1LineMax - 1) return -5;
    line[n++] = static_cast<char>(c);
  }
  line[n] = '\0';
  int64_t lf = r->next(r->ctx);
  if (lf < 0) return lf;
  return lf == '\n' ? n : -3;
}

int64_t vn_http1_read_head_bytes(vn_http1_reader* r, char* buf, int64_t cap) {
  int64_t n = 0, rc;
  for (;;) {
    int64_t c = r->next(r->ctx);
    // One place stays free for the terminator: the 19 bytes of "HTTP/1.1 200 OK\r\n\r\n" need a
    // cap of 20. A zero byte is malformed, since it would cut the text short for the string
    // functions in vn_http1_parse_head.
    if (c <= 0 || n + 1 >= cap) {
      rc = c < 0 ? c : c == 0 ? -3 : -5;
      break;
    }
    buf[n++] = static_cast<char>(c);
    if (c == '\n' && n >= 4 && buf[n - 2] == '\r' && buf[n - 3] == '\n' && buf[n - 4] == '\r') {
      rc = n;
      break;
    }
  }
  buf[n] = '\0';
  return rc;
}

int64_t vn_http1_read_trailers(vn_http1_reader* r) {
  char line[kHttp1LineMax];
  int64_t total = 0;
  for (;;) {
    int64_t n = vn_http1_read_line(r, line);
    if (n < 0) return n;
    if (n == 0) return 0;
    // The 2 is the CRLF that read_line strips, so the limit counts bytes as sent. Trailers are
    // checked but not kept.
    total += n + 2;
    if (total > kHttp1TrailerMax) return -5;
    int64_t name_len = 0, value_len = 0;
    const char* value = nullptr;
    if (!split_field(line, n, &name_len, &value, &value_len)) return -3;
    // Framing fields in a trailer would change the message after the fact.
    for (const field_rule& rule : kFieldRules)
      if (same_nocase(line, name_len, rule.name, rule.len)) return -3;
  }
}
