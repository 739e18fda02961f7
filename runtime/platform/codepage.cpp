// Code-page text to UTF-16 through iconv, by the code page's number.
#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

struct vnp_codepage {
  iconv_t cd;
};

vnp_codepage* vnp_codepage_open(int32_t codepage) {
  if (codepage <= 0 || codepage > 65535) return nullptr;
  char name[16];
  if (codepage == 65001)
    snprintf(name, sizeof name, "UTF-8");
  else
    snprintf(name, sizeof name, "CP%d", static_cast<int>(codepage));
  iconv_t cd = iconv_open("UTF-16LE", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  auto* c = static_cast<vnp_codepage*>(malloc(sizeof(vnp_codepage)));
  if (c == nullptr) {
    iconv_close(cd);
    return nullptr;
  }
  c->cd = cd;
  return c;
}

void vnp_codepage_close(vnp_codepage* c) {
  if (c == nullptr) return;
  iconv_close(c->cd);
  free(c);
}

namespace {

size_t decode(vnp_codepage* c, const char* bytes, size_t n, char16_t* out, size_t cap, size_t* used) {
  char* in = const_cast<char*>(bytes);
  size_t left = n;
  char* to = reinterpret_cast<char*>(out);
  size_t room = cap * sizeof(char16_t);
  iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
  while (left > 0 && room >= sizeof(char16_t)) {
    if (iconv(c->cd, &in, &left, &to, &room) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || (errno == EINVAL && used != nullptr)) break;
    // An invalid or cut-off sequence: one replacement per bad byte, so a
    // stray byte never swallows the text after it.
    char16_t bad = u'\uFFFD';
    memcpy(to, &bad, sizeof bad);
    to += sizeof bad;
    room -= sizeof bad;
    in++;
    left--;
    iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
  }
  if (used != nullptr) *used = n - left;
  return static_cast<size_t>(to - reinterpret_cast<char*>(out)) / sizeof(char16_t);
}

}  // namespace

size_t vnp_codepage_decode(vnp_codepage* c, const char* bytes, size_t n, char16_t* out, size_t cap) {
  return decode(c, bytes, n, out, cap, nullptr);
}

size_t vnp_codepage_decode_prefix(vnp_codepage* c, const char* bytes, size_t n, char16_t* out, size_t cap,
                                  size_t* used) {
  return decode(c, bytes, n, out, cap, used);
}
