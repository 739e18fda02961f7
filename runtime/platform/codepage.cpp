// Code-page text to UTF-16 by the code page's number: Windows-1252 from its
// table, the rest through iconv.
#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns code-page bytes into UTF-16 through a handle that either selects the built-in table or
// owns an iconv descriptor. Both public decode calls end in one function, where a null `used`
// means the input is complete and a non-null one lets a cut-off sequence wait. No shift state
// survives between calls, so the caller passes the unused bytes again in front of the next piece.
struct vnp_codepage {
  bool table;  // Windows-1252, read from its table
  iconv_t cd;  // the others
};

namespace {

constexpr int32_t kCp1252 = 1252;

// Windows-1252's bytes 0x80 to 0x9F (0: none); the others are Latin-1's.
constexpr char16_t kCp1252High[32] = {
    u'\u20AC', 0,         u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', 0,         u'\u017D', 0,
    0,         u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', 0,         u'\u017E', u'\u0178',
};

}  // namespace

char16_t vnp_cp1252_char(uint8_t byte) {
  if (byte < 0x80 || byte >= 0xA0) return byte;
  const char16_t c = kCp1252High[byte - 0x80];
  return c != 0 ? c : u'\uFFFD';
}

int32_t vnp_cp1252_byte(char16_t c) {
  // Characters U+0080 to U+009F fall through to the table and give -1, and a zero entry can't
  // match because c is at least 0x80 by then.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return c;
  for (int32_t i = 0; i < 32; i++)
    if (kCp1252High[i] == c) return 0x80 + i;
  return -1;
}

vnp_codepage* vnp_codepage_open(int32_t codepage) {
  if (codepage <= 0 || codepage > 65535) return nullptr;
  if (codepage == kCp1252) {
    auto* c = static_cast<vnp_codepage*>(malloc(sizeof(vnp_codepage)));
    if (c != nullptr) *c = {true, nullptr};
    return c;
  }
  char name[16];
  if (codepage == 65001)
    snprintf(name, sizeof name, "UTF-8");
  else
    snprintf(name, sizeof name, "CP%d", static_cast<int>(codepage));
  // Naming the byte order keeps iconv from writing a byte order mark into the output.
  iconv_t cd = iconv_open("UTF-16LE", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  auto* c = static_cast<vnp_codepage*>(malloc(sizeof(vnp_codepage)));
  if (c == nullptr) {
    iconv_close(cd);
    return nullptr;
  }
  *c = {false, cd};
  return c;
}

void vnp_codepage_close(vnp_codepage* c) {
  if (c == nullptr) return;
  if (!c->table) iconv_close(c->cd);
  free(c);
}

namespace {

// One character a byte: nothing is ever cut off.
size_t decode_1252(const char* bytes, size_t n, char16_t* out, size_t cap, size_t* used) {
  size_t i = 0;
  for (; i < n && i < cap; i++) out[i] = vnp_cp1252_char(static_cast<uint8_t>(bytes[i]));
  if (used != nullptr) *used = i;
  return i;
}

size_t decode(vnp_codepage* c, const char* bytes, size_t n, char16_t* out, size_t cap, size_t* used) {
  if (c->table) return decode_1252(bytes, n, out, cap, used);
  char* in = const_cast<char*>(bytes);
  size_t left = n;
  char* to = reinterpret_cast<char*>(out);
  size_t room = cap * sizeof(char16_t);
  // Puts the descriptor back in its initial state, since the previous call may have stopped in the
  // middle of a text.
  iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
  while (left > 0 && room >= sizeof(char16_t)) {
    // Even when it fails, iconv advances the pointers and counts past what it converted, so `in`
    // then stands at the offending byte.
    if (iconv(c->cd, &in, &left, &to, &room) != static_cast<size_t>(-1)) break;
    // E2BIG can occur with one unit of room left, when the next character needs a surrogate pair.
    // A cut-off sequence stops here only if the caller can learn of it through `used`; otherwise
    // its bytes become replacements.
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
