// A reply's fields: the application's header text checked and normalised,
// and the field list the worker submits.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velthttp.h"

namespace {

constexpr size_t kMaxHeaderText = 65536;
constexpr int kMaxHeaderLines = 128;

// Token characters of a field name: letters, digits and the fifteen marks.
struct token_table {
  bool allowed[256];
  constexpr token_table() : allowed() {
    for (int c = 'a'; c <= 'z'; c++) allowed[c] = allowed[c - 'a' + 'A'] = true;
    for (int c = '0'; c <= '9'; c++) allowed[c] = true;
    for (const char* p = "!#$%&'*+-.^_`|~"; *p != '\0'; p++) allowed[static_cast<unsigned char>(*p)] = true;
  }
};
constexpr token_table kToken;

// Connection-specific fields, which HTTP/2 and HTTP/3 forbid, and the length
// the provider writes itself.
constexpr std::string_view kForbiddenNames[] = {
    "te", "upgrade", "trailer", "connection", "keep-alive", "content-length", "proxy-connection", "transfer-encoding",
};

bool forbidden(const char* name, size_t length) {
  for (std::string_view f : kForbiddenNames)
    if (vh_field(name, length, f)) return true;
  return false;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Writes a number in decimal into text (room for any uint64_t); its length.
// Every reply carries two, and printf's machinery cost more than the rest
// of the field list.
size_t decimal(uint64_t value, char* text, size_t room) {
  return static_cast<size_t>(std::to_chars(text, text + room, value).ptr - text);
}

}  // namespace

char* vh_response_headers(const char* text, bool* refused) {
  *refused = true;
  if (text == nullptr) text = "";
  const size_t length = strnlen(text, kMaxHeaderText + 1);
  if (length > kMaxHeaderText) return nullptr;
  char* out = static_cast<char*>(malloc(length + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  int lines = 0;
  for (size_t pos = 0; pos < length;) {
    const char* line = text + pos;
    const char* nl = static_cast<const char*>(memchr(line, '\n', length - pos));
    size_t end = nl != nullptr ? static_cast<size_t>(nl - line) : length - pos;
    pos += end + (nl != nullptr ? 1 : 0);
    const char* colon = static_cast<const char*>(memchr(line, ':', end));
    if (++lines > kMaxHeaderLines || colon == nullptr || colon == line) break;
    const size_t name_length = static_cast<size_t>(colon - line);
    size_t value_end = end;
    if (value_end > name_length + 1 && line[value_end - 1] == '\r') value_end--;
    bool ok = true;
    for (size_t i = 0; i < name_length && ok; i++) ok = kToken.allowed[static_cast<unsigned char>(line[i])];
    for (size_t i = name_length + 1; i < value_end && ok; i++) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      ok = c != 127 && (c >= 32 || c == '\t');
    }
    if (!ok) break;
    char* name = out + o;
    for (size_t i = 0; i < name_length; i++) {
      char c = line[i];
      out[o++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (forbidden(name, name_length)) break;
    memcpy(out + o, colon, value_end - name_length);
    o += value_end - name_length;
    if (nl != nullptr) out[o++] = '\n';
    if (pos == length) {
      out[o] = '\0';
      *refused = false;
      return out;
    }
  }
  if (length == 0) {
    out[0] = '\0';
    *refused = false;
    return out;
  }
  free(out);
  return nullptr;
}

int vh_reply_fields(const vh_request* r, vh_field_entry* fields, char status_text[8], char length_text[32],
                    char alt_svc_text[48]) {
  const vh_reply* reply = &r->reply;
  int n = 0;
  auto add = [&](const char* name, size_t name_length, const char* value, size_t value_length) {
    fields[n++] = vh_field_entry{name, value, name_length, value_length};
  };
  add(":status", 7, status_text, decimal(static_cast<uint64_t>(reply->status), status_text, 8));
  const bool undeclared_stream = reply->stream != nullptr && !reply->stream->declared;
  if (reply->status != 204 && reply->status != 304 && !undeclared_stream) {
    add("content-length", 14, length_text, decimal(reply->body_length, length_text, 32));
  }
  const vh_listener* l = r->listener;
  if (r->protocol == 2 && (l->protocols & (VH_TLS | VH_QUIC)) == (VH_TLS | VH_QUIC)) {
    const int len = snprintf(alt_svc_text, 48, "h3=\":%d\"; ma=300", l->port);
    add("alt-svc", 7, alt_svc_text, static_cast<size_t>(len));
  }
  for (const char* p = reply->header_text; p != nullptr && *p != '\0';) {
    const char* nl = strchr(p, '\n');
    const char* end = nl != nullptr ? nl : p + strlen(p);
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(end - p)));
    const char* value = colon + 1;
    const char* value_end = end;
    // Blanks around a value are not part of it; a peer drops a field that
    // carries them at its end.
    while (value < value_end && blank(*value)) value++;
    while (value_end > value && blank(value_end[-1])) value_end--;
    add(p, static_cast<size_t>(colon - p), value, static_cast<size_t>(value_end - value));
    p = nl != nullptr ? nl + 1 : end;
  }
  return n;
}
