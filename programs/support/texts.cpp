// Texts: NUL-terminated bytes; each new one is one runtime block of its
// length plus one.
#include "support/gen.h"

// Measures, copies and joins texts: each new text is sized first, its block and terminator come
// from gen_str_alloc, and gen_str_copy_n fills in the bytes.
GEN_FN int64_t gen_str_len(const char* text) { return text == nullptr ? 0 : gen_sys_str_len(text); }

GEN_FN char* gen_str_alloc(int64_t n) {
  // INT64_MAX is refused because n + 1, with the terminator, would overflow.
  if (n < 0 || n == INT64_MAX) return nullptr;
  char* block = static_cast<char*>(gen_alloc(n + 1));
  if (block != nullptr) block[n] = 0;
  return block;
}

GEN_FN int64_t gen_str_copy_n(char* destination, const char* source, int64_t n) {
  if (destination == nullptr || source == nullptr || n < 1) return 0;
  gen_mem_copy(destination, source, n);
  return n;
}

GEN_FN char* gen_str_dup(const char* text) {
  // Null stays null here, whereas joining null and "ab" gives a new "ab".
  if (text == nullptr) return nullptr;
  const int64_t n = gen_str_len(text);
  char* out = gen_str_alloc(n);
  if (out != nullptr) gen_str_copy_n(out, text, n);
  return out;
}

GEN_FN char* gen_str_concat2(const char* a, const char* b) {
  const int64_t la = gen_str_len(a), lb = gen_str_len(b);
  char* out = gen_str_alloc(la + lb);
  if (out == nullptr) return nullptr;
  gen_str_copy_n(out, a, la);
  gen_str_copy_n(out + la, b, lb);
  return out;
}

GEN_FN char* gen_str_concat3(const char* a, const char* b, const char* c) {
  const int64_t la = gen_str_len(a), lb = gen_str_len(b), lc = gen_str_len(c);
  // Lengths add as unsigned words: a sum below a part has wrapped.
  const int64_t total =
      static_cast<int64_t>(static_cast<uint64_t>(la) + static_cast<uint64_t>(lb) + static_cast<uint64_t>(lc));
  // A sum from 2^63 up turns negative; one past 2^64 loses 2^64, more than two lengths can add up
  // to, so it lands below every part.
  if (total < la || total < lb || total < lc) return nullptr;
  char* out = gen_str_alloc(total);
  if (out == nullptr) return nullptr;
  // A null part has length 0, so its copy does nothing.
  gen_str_copy_n(out, a, la);
  gen_str_copy_n(out + la, b, lb);
  gen_str_copy_n(out + la + lb, c, lc);
  return out;
}
