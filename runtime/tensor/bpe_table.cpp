// The merge table of the BPE tokenizer: rules in an open-addressing hash table
// at most half full, probed linearly from the MurmurHash3 finaliser of the pair.
#include <cstdlib>

#include "tensor/bpe.h"

namespace {

constexpr int64_t kMaxRules = 1048576;
constexpr int64_t kMinVocab = 256, kMaxVocab = 262144;

uint64_t fmix64(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

}  // namespace

// Returns the slot holding the pair or, failing that, the empty slot where the probe stopped, so
// callers tell the two apart by rank 0. The loop ends because at least half the slots stay empty.
const vn_bpe_slot* vn_bpe_find_slot(const vn_bpe_table* t, int32_t left, int32_t right) {
  uint64_t key = (uint64_t(uint32_t(left)) << 32) | uint32_t(right);
  uint64_t i = fmix64(key) & t->mask;
  for (;;) {
    const vn_bpe_slot* s = &t->slots[i];
    if (s->rank == 0 || (s->left == left && s->right == right)) return s;
    i = (i + 1) & t->mask;
  }
}

VN_API vn_bpe_table* vn_bpe_new(const int32_t* rules, int64_t count, int64_t vocab_size) {
  if (!rules || count < 1 || count > kMaxRules || vocab_size < kMinVocab || vocab_size > kMaxVocab) return nullptr;
  // A power of two, so that mask can replace a modulo: 3 rules need 6 slots, the loop stops at 8
  // and mask becomes 7.
  uint64_t slots = 2;
  while (slots < uint64_t(count) * 2) slots <<= 1;
  auto* t = static_cast<vn_bpe_table*>(std::calloc(1, sizeof(vn_bpe_table) + slots * sizeof(vn_bpe_slot)));
  if (!t) return nullptr;
  t->mask = slots - 1;
  for (int64_t r = 0; r < count; r++) {
    int32_t left = rules[3 * r], right = rules[3 * r + 1], merged = rules[3 * r + 2];
    bool ids_ok = left >= 0 && right >= 0 && merged >= 0 && left < vocab_size && right < vocab_size &&
                  merged < vocab_size && merged != left && merged != right;
    // The lookup also finds the place to insert. A slot that is already taken means the same pair
    // came twice, which rejects the whole table, as does an id out of range.
    auto* s = const_cast<vn_bpe_slot*>(vn_bpe_find_slot(t, left, right));
    if (!ids_ok || s->rank != 0) {
      std::free(t);
      return nullptr;
    }
    *s = vn_bpe_slot{left, right, merged, int32_t(r + 1)};
  }
  // Ranks are the rule's index plus one, which keeps 0 free to mark empty slots.
  return t;
}

VN_API int64_t vn_bpe_free(vn_bpe_table* table) {
  std::free(table);
  return 0;
}
