// Encoding with the BPE tokenizer: the text is split into pieces and each
// piece's bytes are merged, lowest rank first and leftmost among equal ranks,
// through a min-heap of candidate pairs with lazy deletion.
#include <cstdlib>
#include <cstring>

#include "tensor/bpe.h"

namespace {

// Heap order: (rank, position), lowest first.
bool before(const vn_bpe_heap_entry& a, const vn_bpe_heap_entry& b) {
  return a.rank < b.rank || (a.rank == b.rank && a.pos < b.pos);
}

struct Heap {
  vn_bpe_heap_entry* e;
  int64_t size;

  void push(vn_bpe_heap_entry x) {
    int64_t i = size++;
    while (i > 0) {
      int64_t parent = (i - 1) / 2;
      if (!before(x, e[parent])) break;
      e[i] = e[parent];
      i = parent;
    }
    e[i] = x;
  }

  vn_bpe_heap_entry pop() {
    vn_bpe_heap_entry top = e[0];
    vn_bpe_heap_entry x = e[--size];
    int64_t i = 0;
    for (;;) {
      int64_t child = 2 * i + 1;
      if (child >= size) break;
      if (child + 1 < size && before(e[child + 1], e[child])) child++;
      if (!before(e[child], x)) break;
      e[i] = e[child];
      i = child;
    }
    e[i] = x;
    return top;
  }
};

// Pushes the pair starting at node p when the table has a rule for it.
void offer(const vn_bpe_table* t, Heap& h, const vn_bpe_node* nodes, int32_t p) {
  int32_t q = nodes[p].next;
  const vn_bpe_slot* s = vn_bpe_find_slot(t, nodes[p].id, nodes[q].id);
  if (s->rank != 0) h.push(vn_bpe_heap_entry{s->rank, p, s});
}

// Pieces of one call already merged, by their bytes: natural text repeats
// its words, and a piece's ids depend on nothing but its bytes, so a repeat
// copies the ids written the first time.  Slots are overwritten on collision.
struct Memo {
  uint32_t hash;
  int32_t text_at, len, out_at, count;
};
constexpr size_t kMemoSlots = 2048;

uint32_t piece_hash(const uint8_t* p, int64_t n) {
  uint32_t h = 2166136261u;
  for (int64_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace

int64_t vn_bpe_merge_piece(const vn_bpe_table* t, const int32_t* byte_ids, const uint8_t* bytes, int64_t n,
                           vn_bpe_node* nodes, vn_bpe_heap_entry* heap, int32_t* out, int64_t cap) {
  if (n == 1) {
    if (cap < 1) return -1;
    out[0] = byte_ids[bytes[0]];
    return 1;
  }
  for (int64_t i = 0; i < n; i++)
    nodes[i] = vn_bpe_node{byte_ids[bytes[i]], int32_t(i - 1), i + 1 < n ? int32_t(i + 1) : -1};
  // Every merge takes one entry and adds at most two, so the heap never holds
  // more than (n - 1) + (n - 1) entries.
  Heap h{heap, 0};
  for (int32_t i = 0; i + 1 < n; i++) offer(t, h, nodes, i);
  while (h.size > 0) {
    vn_bpe_heap_entry top = h.pop();
    vn_bpe_node& a = nodes[top.pos];
    if (a.next < 0) continue;
    vn_bpe_node& b = nodes[a.next];
    if (a.id != top.slot->left || b.id != top.slot->right) continue;  // stale
    a.id = top.slot->merged;
    int32_t after = b.next;
    b.next = -1;
    a.next = after;
    if (after >= 0) nodes[after].prev = top.pos;
    if (a.prev >= 0) offer(t, h, nodes, a.prev);
    if (after >= 0) offer(t, h, nodes, top.pos);
  }
  int64_t count = 0;
  for (int32_t i = 0; i >= 0; i = nodes[i].next) {
    if (count == cap) return -1;
    out[count++] = nodes[i].id;
  }
  return count;
}

VN_API int64_t vn_bpe_encode_qwen2(const vn_bpe_table* table, const int32_t* byte_ids, const char* text,
                                   int64_t length, int32_t* out, int64_t capacity) {
  if (!table || !byte_ids || !text || !out || length < 0 || length > kBpeMaxText || capacity < 0) return -1;
  if (length == 0) return 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  // One block for the working arrays: the heap at its worst case, records
  // for every code point and the end, one node per byte, and the memo.
  size_t size = sizeof(vn_bpe_heap_entry) * size_t(2 * length) + sizeof(vn_bpe_char) * size_t(length + 1) +
                sizeof(vn_bpe_node) * size_t(length) + sizeof(Memo) * kMemoSlots;
  void* block = std::malloc(size);
  if (!block) return -1;
  auto* heap = static_cast<vn_bpe_heap_entry*>(block);
  auto* chars = reinterpret_cast<vn_bpe_char*>(heap + 2 * length);
  auto* nodes = reinterpret_cast<vn_bpe_node*>(chars + length + 1);
  auto* memo = reinterpret_cast<Memo*>(nodes + length);
  std::memset(memo, 0, sizeof(Memo) * kMemoSlots);

  int64_t n = 0;
  for (int64_t at = 0; at < length;) {
    uint32_t cp;
    int len = vn_utf8_next(bytes + at, size_t(length - at), &cp);
    if (len == 0) cp = 0xFFFD, len = 1;  // an invalid byte stands alone
    chars[n++] = vn_bpe_char{cp, int32_t(at), vn_bpe_char_class(cp)};
    at += len;
  }
  chars[n] = vn_bpe_char{0, int32_t(length), kBpeOther};

  int64_t written = 0;
  for (int64_t s = 0; s < n;) {
    int64_t e = vn_bpe_next_piece(chars, s, n);
    int64_t first = chars[s].offset, len = chars[e].offset - first, room = capacity - written;
    s = e;
    int64_t got;
    Memo* m = nullptr;
    uint32_t h = 0;
    if (len > 1) {
      h = piece_hash(bytes + first, len);
      m = &memo[h & (kMemoSlots - 1)];
    }
    if (m && m->len == len && m->hash == h && std::memcmp(bytes + m->text_at, bytes + first, size_t(len)) == 0) {
      // Copy what fits, as the merge itself would have written.
      got = m->count <= room ? m->count : -1;
      std::memmove(out + written, out + m->out_at, sizeof(int32_t) * size_t(got < 0 ? room : got));
    } else {
      got = vn_bpe_merge_piece(table, byte_ids, bytes + first, len, nodes, heap, out + written, room);
      if (m && got > 0) *m = Memo{h, int32_t(first), int32_t(len), int32_t(written), int32_t(got)};
    }
    if (got < 0) {
      written = -1;
      break;
    }
    written += got;
  }
  std::free(block);
  return written;
}
