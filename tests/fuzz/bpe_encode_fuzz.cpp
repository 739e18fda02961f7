// Encoding arbitrary bytes with a merge table drawn from the input: the ids
// must expand back to exactly the text, and the byte-level decoders must
// survive the same bytes.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vnrt/tensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: the number of rules; two bytes each pick the pair from the
  // tokens so far (bytes first, then earlier merges), biased to letters so
  // that merges apply.
  size_t rules = data[0] % 48, at = 1;
  std::vector<std::string> expansion(256);
  for (int b = 0; b < 256; b++) expansion[b] = std::string(1, char(b));
  std::vector<int32_t> flat;
  std::set<std::pair<int32_t, int32_t>> seen;
  auto pick = [&](uint8_t v) -> int32_t {
    size_t merged = expansion.size() - 256;
    if (merged && (v & 1)) return int32_t(256 + (v >> 1) % merged);
    return int32_t("abcd e'\n\xC3\xA9"[(v >> 1) % 10] & 0xFF);
  };
  for (size_t r = 0; r < rules && at + 2 <= size; r++, at += 2) {
    int32_t l = pick(data[at]), rt = pick(data[at + 1]);
    if (!seen.insert({l, rt}).second) continue;
    flat.insert(flat.end(), {l, rt, int32_t(expansion.size())});
    expansion.push_back(expansion[l] + expansion[rt]);
  }
  if (flat.empty()) flat = {'a', 'b', 256}, expansion.push_back("ab");
  vn_bpe_table* t = vn_bpe_new(flat.data(), int64_t(flat.size() / 3), 4096);
  if (!t) abort();

  const char* text = reinterpret_cast<const char*>(data + at);
  int64_t len = int64_t(size - at);
  if (len > 16384) len = 16384;
  std::vector<int32_t> byte_ids(256);
  for (int b = 0; b < 256; b++) byte_ids[b] = b;
  std::vector<int32_t> out(size_t(len) + 1);
  int64_t n = vn_bpe_encode_qwen2(t, byte_ids.data(), text, len, out.data(), len);
  if (n < 0 || n > len) abort();
  std::string back;
  for (int64_t i = 0; i < n; i++) back += expansion.at(size_t(out[i]));
  if (back != std::string(text, size_t(len))) abort();
  if (n > 0 && vn_bpe_encode_qwen2(t, byte_ids.data(), text, len, out.data(), n - 1) != -1) abort();
  vn_bpe_free(t);

  std::vector<uint8_t> raw(size_t(len) + 1);
  int64_t d = vn_bpe_decode(text, len, raw.data(), len);
  if (d > len) abort();
  vn_bpe_base_byte(text, len < 2 ? len : 2);
  return 0;
}
