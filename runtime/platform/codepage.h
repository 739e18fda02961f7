// Text in a Windows code page (as RTF names them with \ansicpg) turned into
// UTF-16 through the C library's iconv.
#pragma once

#include <cstddef>
#include <cstdint>

struct vnp_codepage;

// A decoder for a code page number (1252, 1251, 932, 65001 ...); null when
// the C library does not know it.
vnp_codepage* vnp_codepage_open(int32_t codepage);
void vnp_codepage_close(vnp_codepage* c);
// Decodes n bytes into out (room for cap units, cap >= n is always enough);
// a byte that is not valid in the code page gives U+FFFD.  The count written.
size_t vnp_codepage_decode(vnp_codepage* c, const char* bytes, size_t n, char16_t* out, size_t cap);
// As above, but a sequence cut off by the end of the bytes stays undecoded
// (text read in pieces goes on with it); *used is the bytes decoded.
size_t vnp_codepage_decode_prefix(vnp_codepage* c, const char* bytes, size_t n, char16_t* out, size_t cap,
                                  size_t* used);
