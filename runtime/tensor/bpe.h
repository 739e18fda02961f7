// What the files of the BPE tokenizer share.
#pragma once

#include <cstdint>

#include "core/core.h"
#include "tensor/tensor.h"

// One merge rule in the open-addressing table; rank 0 marks an empty slot.
struct vn_bpe_slot {
  int32_t left, right, merged, rank;
};

// One zero-filled allocation: the slot count is a power of two at least twice
// the number of rules, so every probe sequence ends at an empty slot.
struct vn_bpe_table {
  uint64_t mask;  // slot count - 1
  vn_bpe_slot slots[];
};

// The slot holding (left, right), or the empty slot where it would go.
const vn_bpe_slot* vn_bpe_find_slot(const vn_bpe_table* t, int32_t left, int32_t right);

// Longest text one encode or decode takes, in bytes.
constexpr int64_t kBpeMaxText = 16384;

// ---- Characters and pre-tokenisation -----------------------------------------

enum : int32_t { kBpeOther = 0, kBpeLetter = 1, kBpeNumber = 2, kBpeSpace = 3 };

// One code point of the text being encoded.
struct vn_bpe_char {
  uint32_t cp;
  int32_t offset;  // of its first byte
  int32_t cls;
};

// Letter, number, white space or other, by the Unicode 16.0 table.
int32_t vn_bpe_char_class(uint32_t cp);

// The end (one past) of the piece that starts at record s of n, following the
// Qwen2 pattern.
int64_t vn_bpe_next_piece(const vn_bpe_char* c, int64_t s, int64_t n);

// ---- Byte-level alphabet -------------------------------------------------------

// The code point standing for a byte, and the byte a code point stands for (-1: none).
uint32_t vn_bpe_byte_to_char(uint8_t b);
int32_t vn_bpe_char_to_byte(uint32_t cp);

// ---- Merging -------------------------------------------------------------------

// Scratch of one encode, sized for its text.
struct vn_bpe_node {
  int32_t id, prev, next;
};
struct vn_bpe_heap_entry {
  int32_t rank, pos;
  const vn_bpe_slot* slot;
};

// Encodes the bytes of one piece into out (room for cap ids); the number of
// ids, or -1 when they do not fit.  nodes has room for n, heap for 2 * n.
int64_t vn_bpe_merge_piece(const vn_bpe_table* t, const int32_t* byte_ids, const uint8_t* bytes, int64_t n,
                           vn_bpe_node* nodes, vn_bpe_heap_entry* heap, int32_t* out, int64_t cap);
