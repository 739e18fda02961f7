// What the text conversions share: value kinds, parse codes, the float
// formats and the decimal scanner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/core.h"

// Value kinds programs pass to vn_text_format and vn_text_parse.
enum vn_value_kind : int64_t {
  VN_KIND_I8 = 1, VN_KIND_I16, VN_KIND_I32, VN_KIND_I64,
  VN_KIND_U8, VN_KIND_U16, VN_KIND_U32, VN_KIND_U64,
  VN_KIND_E4M3, VN_KIND_E5M2, VN_KIND_F16, VN_KIND_BF16, VN_KIND_F32, VN_KIND_F64,
  VN_KIND_BOOL, VN_KIND_CHAR, VN_KIND_TEXT,
};

enum vn_parse_code : int {
  VN_PARSE_OK = 0,
  VN_PARSE_SYNTAX = 1,
  VN_PARSE_RANGE = 2,
  VN_PARSE_TOO_LONG = 3,  // also memory or locale failure
};

// Longest text the parsers look at.
constexpr size_t kParseMaxLength = 1048576;

inline bool vn_kind_is_float(int64_t kind) { return kind >= VN_KIND_E4M3 && kind <= VN_KIND_F64; }

// New NUL-terminated copy of `count` bytes; null for a count of SIZE_MAX,
// null bytes with a non-zero count, or exhausted memory.
char* vn_text_dup_n(const char* bytes, size_t count);

// True when `len` bytes of text equal the lower-case word, ignoring ASCII case.
bool vn_text_equal_nocase(const char* text, size_t len, const char* word);

// Integer text (sign, 0x / 0b / 0o prefix, digits) of `len` bytes into an
// integer of `width` bytes (1, 2, 4, 8), stored little-endian at `out`.
int vn_text_parse_integer(const char* text, size_t len, int width, bool is_signed, void* out);

// A count setting from the environment: optional blanks and sign, then
// decimal digits.  `whole` demands that nothing follows.  False when it
// does not parse or does not fit in 32 bits.
bool vn_parse_count(const char* text, bool whole, int64_t* out);

// Decimal number text of `len` bytes (not NUL-terminated) to the nearest
// double.  Strict syntax refuses "+", leading zeros, ".5", "5." and friends.
int vn_f64_from_text(const char* text, int64_t len, double* out, bool strict);

// Number text (lenient syntax, or one of the words nan, inf, +inf, -inf) of
// `len` bytes, already trimmed, to the bit pattern of a float kind, rounded
// once from the exact decimal value.  Values a kind cannot hold give
// VN_PARSE_RANGE.
int vn_float_from_text(const char* text, size_t len, int64_t kind, uint64_t* bits);

// The kind's bit pattern (its low 8, 16, 32 or 64 bits) as a double, exactly.
double vn_float_decode(uint64_t bits, int64_t kind);
// A double to the nearest value of a float kind (ties to even).  NaN keeps
// the upper payload bits where the kind has them; the 8-bit kinds saturate
// at their largest finite value, the others overflow to infinity.
uint64_t vn_float_encode(double value, int64_t kind);

// Direction for a double that lies exactly halfway between two values of a
// kind: 0 ties to even, +1 rounds away from zero, -1 towards zero.
uint64_t vn_float_encode_tie(double value, int64_t kind, int tie);
// True when the double lies exactly halfway between two neighbouring values
// of the kind (including the midpoint above its largest finite value).
bool vn_float_is_midpoint(double value, int64_t kind);

// A finite non-zero value of a kind narrower than a double as m * 2^e, m a
// whole number of quanta; `uneven` when the gap below the value is half the
// gap above (a power of two above the lowest binade).
struct vn_float_parts {
  bool negative;
  uint64_t m;
  int e;
  bool uneven;
};
// False for zeros, infinities, NaNs and the double kind.
bool vn_float_split(uint64_t bits, int64_t kind, vn_float_parts* out);

// Shortest text "%.*g" (precision 1 to 17) of a kind's bit pattern that
// parses back to the same bits; "nan", "inf", "-inf" for the specials.
// Writes at most 96 bytes with the NUL; returns the length or -1.
int vn_float_format(uint64_t bits, int64_t kind, char* out);
// The same by trying every precision in turn through the C library's printf.
int vn_float_format_by_search(uint64_t bits, int64_t kind, char* out);
