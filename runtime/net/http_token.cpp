// The HTTP token test that HTTP/1.1, the HTTP client and WebSocket share.
#include "net/net.h"

namespace {

// tchar: letters, digits and !#$%&'*+-.^_`|~ -- one bit per ASCII byte.
struct token_table {
  uint64_t bits[2];
};

constexpr token_table make_table() {
  token_table t{};
  const char* extra = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 128; c++) {
    bool in = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    for (const char* p = extra; *p; p++) in = in || c == *p;
    if (in) t.bits[c >> 6] |= uint64_t{1} << (c & 63);
  }
  return t;
}

constexpr token_table kTchar = make_table();

}  // namespace

int64_t vn_http_is_token(const char* bytes, int64_t len) {
  if (bytes == nullptr || len < 1) return 0;
  for (int64_t i = 0; i < len; i++) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 128 || !(kTchar.bits[c >> 6] >> (c & 63) & 1)) return 0;
  }
  return 1;
}
