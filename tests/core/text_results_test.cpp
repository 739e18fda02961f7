// Float texts give the same results as the first implementation of the
// conversions (every text rewritten for the C library's strtod, and every
// float formatted by trying each printf precision in turn): ten million
// random texts through every float kind, the fuzz corpus, and every 16-bit
// pattern formatted.  The digests were taken from that implementation; the
// C library's strtod and strtof point at the text when a double or single
// goes wrong.
// vn-sanitize: address
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>

#include "core/text.h"
#include "vnrt/core.h"

namespace {

// FNV-1a over every result in order.
struct digest {
  uint64_t h = 0xCBF29CE484222325;
  void add(const void* data, size_t n) {
    auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001B3;
  }
};

struct float_kind {
  int64_t kind;
  int width;
  long double (*decode)(uint64_t bits);
  uint64_t finite_below;  // patterns under this are positive finite values
};

long double decode(uint64_t bits, int64_t kind) { return vn_float_decode(bits, kind); }

constexpr float_kind kKinds[] = {
    {VN_KIND_E4M3, 1, [](uint64_t b) { return decode(b, VN_KIND_E4M3); }, 0x7E},
    {VN_KIND_E5M2, 1, [](uint64_t b) { return decode(b, VN_KIND_E5M2); }, 0x7B},
    {VN_KIND_F16, 2, [](uint64_t b) { return decode(b, VN_KIND_F16); }, 0x7BFF},
    {VN_KIND_BF16, 2, [](uint64_t b) { return decode(b, VN_KIND_BF16); }, 0x7F7F},
    {VN_KIND_F32, 4, [](uint64_t b) { return decode(b, VN_KIND_F32); }, 0x7F7FFFFF},
    {VN_KIND_F64, 8, [](uint64_t b) { return decode(b, VN_KIND_F64); }, 0x7FEFFFFFFFFFFFFF},
};

// Every digit of a long double; the midpoint of two doubles is one.
std::string exact_scientific(long double v) {
  char buf[900];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 800).ptr;
  std::string s(buf, end);
  size_t e = s.find('e');
  size_t last = s.find_last_not_of('0', e - 1);
  if (s[last] == '.') last--;
  return s.substr(0, last + 1) + s.substr(e);
}

// A number text about a halfway point between two neighbouring values of a
// kind: the point itself, its digits cut short (a hair below), or cut short
// with the last digit raised (a hair above).
std::string near_halfway(std::mt19937_64& rng) {
  const float_kind& k = kKinds[rng() % std::size(kKinds)];
  uint64_t b = rng() % k.finite_below;
  std::string t = exact_scientific((k.decode(b) + k.decode(b + 1)) / 2);
  size_t e = t.find('e');
  size_t keep = 2 + rng() % 40;
  if (keep < e) {
    std::string mant = t.substr(0, keep);
    if (rng() % 2 && mant.back() != '.' && mant.back() != '9') mant.back()++;
    t = mant + t.substr(e);
  }
  return (rng() % 2 ? "-" : "") + t;
}

void append_digits(std::mt19937_64& rng, std::string& t, size_t n) {
  for (size_t i = 0; i < n; i++) t += static_cast<char>('0' + rng() % 10);
}

// Exponents near where the kinds run out of range or into subnormals.
constexpr int kEdgeExponents[] = {-330, -324, -320, -310, -308, -46, -45, -41, -39, -38, -8, -7,
                                  -5,   -3,   0,    2,    4,    5,   38,  39,  306, 308, 309};

// Digits with a point somewhere and an exponent from a range the selector
// picks: anything, near an edge, or far beyond every kind.
std::string random_number(std::mt19937_64& rng) {
  std::string t;
  int sign = static_cast<int>(rng() % 8);
  if (sign < 2) t += '-';
  if (sign == 2) t += '+';
  if (rng() % 8 == 0) t.append(rng() % 4, '0');
  append_digits(rng, t, rng() % 22);
  if (rng() % 2) {
    t += '.';
    if (rng() % 8 == 0) t.append(rng() % 12, '0');
    append_digits(rng, t, rng() % 22);
  }
  int pick = static_cast<int>(rng() % 8);
  if (pick < 3) return t;
  t += rng() % 2 ? 'e' : 'E';
  int64_t exponent = pick < 5   ? static_cast<int64_t>(rng() % 700) - 350
                     : pick < 7 ? kEdgeExponents[rng() % std::size(kEdgeExponents)] + static_cast<int>(rng() % 7) - 3
                                : static_cast<int64_t>(rng() % 100000000) - 50000000;
  if (exponent < 0) {
    t += '-';
    exponent = -exponent;
  } else if (rng() % 4 == 0) {
    t += '+';
  }
  return t + std::to_string(exponent);
}

// Hundreds of digits, the point anywhere, and an exponent that may cancel
// their length.
std::string long_number(std::mt19937_64& rng) {
  std::string t;
  size_t n = 30 + rng() % 800;
  append_digits(rng, t, n);
  size_t point = rng() % n;
  t.insert(point, ".");
  int64_t cancel = rng() % 2 ? -static_cast<int64_t>(point) : static_cast<int64_t>(n - point);
  return t + "e" + std::to_string(cancel + static_cast<int64_t>(rng() % 40) - 20);
}

// Characters of number texts in any order, and the words.
std::string junk(std::mt19937_64& rng) {
  static const char* const kWords[] = {"nan",  "NaN",    "inf",   "+inf", "-inf", "-INF", "infinity",
                                       "+nan", "nan(1)", "0x1p3", "1e",   "e1",   ".",    "-",
                                       "+-1",  "-+1",    "1e+",   "1..2", "-.e1", ".e1"};
  if (rng() % 2) return kWords[rng() % std::size(kWords)];
  static const char kAlphabet[] = "0123456789.eE+-infa x";
  std::string t;
  size_t n = 1 + rng() % 12;
  for (size_t i = 0; i < n; i++) t += kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return t;
}

// What programs print: shortest texts of doubles and singles, and short
// decimals.
std::string printed_value(std::mt19937_64& rng) {
  char buf[64];
  char* end;
  uint64_t b = rng();
  switch (rng() % 3) {
    case 0: {
      double d;
      std::memcpy(&d, &b, 8);
      if (!std::isfinite(d)) d = 1.0;
      end = std::to_chars(buf, buf + sizeof buf, d).ptr;
      break;
    }
    case 1: {
      float f;
      uint32_t w = static_cast<uint32_t>(b);
      std::memcpy(&f, &w, 4);
      if (!std::isfinite(f)) f = 1.0f;
      end = std::to_chars(buf, buf + sizeof buf, f).ptr;
      break;
    }
    default: end = std::to_chars(buf, buf + sizeof buf, static_cast<double>(b % 10000000) / 1000).ptr;
  }
  return std::string(buf, end);
}

std::string random_text(std::mt19937_64& rng) {
  switch (rng() % 16) {
    case 0: return near_halfway(rng);
    case 1: return long_number(rng);
    case 2: return junk(rng);
    case 3:
    case 4:
    case 5:
    case 6: return printed_value(rng);
    default: return random_number(rng);
  }
}

bool plain_number(const std::string& t) { return t.find_first_not_of("+-.eE0123456789") == std::string::npos; }

// Every float kind's code and stored bytes for a text.
void parse_every_kind(const std::string& text, digest& d, int64_t codes[6], uint64_t values[6]) {
  for (size_t i = 0; i < std::size(kKinds); i++) {
    uint64_t bits = 0;
    codes[i] = vn_text_parse(text.c_str(), kKinds[i].kind, &bits);
    values[i] = bits;
    d.add(&codes[i], sizeof codes[i]);
    d.add(&bits, sizeof bits);
  }
}

}  // namespace

TEST(TextResults, RandomTextsParseAsBefore) {
  std::mt19937_64 rng(20240601);
  digest d;
  for (int i = 0; i < 10000000; i++) {
    std::string text = random_text(rng);
    int64_t codes[6];
    uint64_t values[6];
    parse_every_kind(text, d, codes, values);
    if (!plain_number(text)) continue;
    if (codes[5] == 0) {
      double want = std::strtod(text.c_str(), nullptr);
      ASSERT_EQ(std::memcmp(&want, &values[5], 8), 0) << text;
    }
    if (codes[4] == 0) {
      float want = std::strtof(text.c_str(), nullptr);
      ASSERT_EQ(std::memcmp(&want, &values[4], 4), 0) << text;
    }
  }
  EXPECT_EQ(d.h, 0x11A2CAAA0657D923u);
}

TEST(TextResults, FuzzCorpusParsesAsBefore) {
  struct corpus_case {
    const char* file;
    int64_t codes[6];
    uint64_t values[6];
  };
  const corpus_case cases[] = {
      {"bool", {1, 1, 1, 1, 1, 1}, {0x0, 0x0, 0x0, 0x0, 0x0, 0x0}},
      {"cancelling", {2, 0, 0, 0, 0, 0}, {0x0, 0x72, 0x7202, 0x4640, 0x46403000, 0x40C8060000000000}},
      {"e4m3_limit", {2, 0, 0, 0, 0, 0}, {0x0, 0x5F, 0x5F00, 0x43E0, 0x43E00000, 0x407C000000000000}},
      {"f64_above_least_halfway", {0, 0, 0, 0, 0, 0}, {0x0, 0x0, 0x0, 0x0, 0x0, 0x1}},
      {"f64_least_halfway", {0, 0, 0, 0, 0, 0}, {0x0, 0x0, 0x0, 0x0, 0x0, 0x0}},
      {"half_midpoint", {0, 0, 0, 0, 0, 0}, {0x38, 0x3C, 0x3C01, 0x3F80, 0x3F801000, 0x3FF0020000000005}},
      {"hex", {1, 1, 1, 1, 1, 1}, {0x0, 0x0, 0x0, 0x0, 0x0, 0x0}},
      {"long_exponent", {0, 0, 0, 0, 0, 0}, {0x0, 0x0, 0x2, 0x33D7, 0x33D6BF95, 0x3E7AD7F29ABCAF48}},
      {"plus_minus", {1, 1, 1, 1, 1, 1}, {0x0, 0x0, 0x0, 0x0, 0x0, 0x0}},
      {"subnormal", {0, 0, 0, 0, 0, 0}, {0x0, 0x0, 0x0, 0x0, 0x0, 0x1}},
  };
  for (const auto& c : cases) {
    std::ifstream in(std::string(VN_SOURCE_DIR "/tests/fuzz/corpus/text_parse_fuzz/") + c.file, std::ios::binary);
    ASSERT_TRUE(in) << c.file;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text = text.c_str();  // up to the first NUL, as the fuzz target reads it
    digest d;
    int64_t codes[6];
    uint64_t values[6];
    parse_every_kind(text, d, codes, values);
    for (size_t i = 0; i < std::size(kKinds); i++) {
      EXPECT_EQ(codes[i], c.codes[i]) << c.file << " kind " << kKinds[i].kind;
      EXPECT_EQ(values[i], c.values[i]) << std::hex << c.file << " kind " << std::dec << kKinds[i].kind;
    }
  }
}

TEST(TextResults, EverySixteenBitPatternFormatsAsBefore) {
  struct {
    int64_t kind;
    uint64_t digest;
  } kinds[] = {{VN_KIND_F16, 0xFE96E2F98BD02506}, {VN_KIND_BF16, 0xC11BDA0D8059D340}};
  for (const auto& k : kinds) {
    digest d;
    for (uint64_t b = 0; b < 65536; b++) {
      char fast[96], slow[96];
      int n = vn_float_format(b, k.kind, fast);
      int m = vn_float_format_by_search(b, k.kind, slow);
      ASSERT_EQ(std::string(fast, n > 0 ? n : 0), std::string(slow, m > 0 ? m : 0)) << std::hex << b;
      d.add(fast, static_cast<size_t>(n) + 1);
    }
    EXPECT_EQ(d.h, k.digest) << "kind " << k.kind;
  }
}
