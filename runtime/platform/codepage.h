// Text in a Windows code page (as RTF names them with \ansicpg) turned into
// UTF-16: Windows-1252 by a table of our own, the others through the C
// library's iconv.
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

// Windows-1252, the code page our RTF is written in: Latin-1 but for 0x80
// to 0x9F, where it holds the euro sign, typographic quotes, dashes and a
// few letters.  One table serves writing and reading, so that what is
// written as a byte always reads back as the same character.  The
// character of a byte (U+FFFD for the five bytes the code page leaves
// out), and the byte of a character (-1: the code page has none).
char16_t vnp_cp1252_char(uint8_t byte);
int32_t vnp_cp1252_byte(char16_t c);
