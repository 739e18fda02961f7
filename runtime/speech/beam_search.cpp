// CTC prefix beam search with optional shallow fusion of the character
// language model and a per-symbol length bonus.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "speech/speech.h"

namespace {

// Decodes CTC logits into the most probable symbol string, keeping up to `beam` prefixes per
// frame. Each frame is normalised to log probabilities, every hypothesis proposes itself and its
// one-symbol extensions as candidates, and a hash table merges candidates that spell the same
// string so that their path probabilities add up. The candidates are then scored and sorted, and
// the best are written into the second beam, which is swapped with the first. Class 0 is the
// blank, so 0 can also stand for "no symbol" throughout.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr uint64_t kEmptyHash = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;

// One hypothesis of the beam, with its own slot of T symbols.
struct vn_ctc_prefix {
  int32_t length;
  // Depends on the symbols alone, not on how the prefix was reached, so equal strings from
  // different parents meet in the same chain of the index.
  uint64_t hash;
  // Blank and non-blank endings stay apart because a repeated symbol is treated differently after
  // each: it merges into the last symbol or starts a new one.
  double p_b;   // paths ending in a blank
  double p_nb;  // paths ending in the last symbol
  double total;
  double lm_score;
  double score;
  uint16_t* symbols;
};

// A candidate of the current frame: a beam hypothesis's symbols, possibly
// followed by one more symbol, so no candidate copies its prefix.
struct Candidate {
  int32_t length;
  int32_t parent;  // beam index whose symbols it starts with
  uint16_t extra;  // appended symbol, 0 for none
  uint64_t hash;
  double p_b, p_nb, total, lm_score, score;
};

// Owns all buffers of one decode; the destructor frees them on every return path, including a
// partly failed allocation, as freeing null does nothing. Candidates refer to `hyps` by beam
// index, so they are valid only until the beams are swapped.
struct Search {
  int64_t classes = 0, beam = 0;
  vn_ctc_prefix* hyps = nullptr;  // current beam
  vn_ctc_prefix* next = nullptr;  // beam being built
  int64_t hyp_count = 0;
  Candidate* cands = nullptr;
  int64_t cand_count = 0;
  // Open-addressing table from hash to candidate number, -1 for an empty slot; it is cleared for
  // each frame.
  int32_t* index = nullptr;
  uint64_t index_mask = 0;
  int32_t* order = nullptr;
  uint16_t* slots = nullptr;
  double* lp = nullptr;
  ~Search() {
    std::free(hyps);
    std::free(next);
    std::free(cands);
    std::free(index);
    std::free(order);
    std::free(slots);
    std::free(lp);
  }

  // Reads a candidate's string through its parent; i must be below c.length, since any position
  // past the parent's end yields `extra`.
  uint16_t symbol(const Candidate& c, int32_t i) const {
    const vn_ctc_prefix& p = hyps[c.parent];
    return i < p.length ? p.symbols[i] : c.extra;
  }

  // Finds the candidate with the symbols of hypothesis `parent` followed by
  // `extra` (0: nothing), or inserts it; -1 when the table is full.
  int64_t vn_ctc_beam_candidate(int32_t parent, uint16_t extra, bool* inserted) {
    const vn_ctc_prefix& p = hyps[parent];
    const int32_t length = p.length + (extra ? 1 : 0);
    const uint64_t hash = extra ? (p.hash ^ extra) * kHashPrime : p.hash;
    // Folds both halves of the hash together before masking, so the high bits also affect the
    // starting slot.
    uint64_t slot = (static_cast<uint32_t>(hash) ^ static_cast<uint32_t>(hash >> 32)) & index_mask;
    for (;;) {
      const int32_t at = index[slot];
      if (at < 0) break;
      const Candidate& c = cands[at];
      // Hash and length only filter; the symbols decide, so a hash collision cannot merge two
      // different strings. The length test must come before same_symbols, which assumes equal
      // lengths.
      if (c.hash == hash && c.length == length && same_symbols(c, p, extra)) {
        *inserted = false;
        return at;
      }
      slot = (slot + 1) & index_mask;
    }
    if (cand_count >= classes * beam) return -1;
    Candidate& c = cands[cand_count];
    c.length = length;
    c.parent = parent;
    c.extra = extra;
    c.hash = hash;
    // Zero probability in the log domain, so the caller can accumulate into a new candidate and a
    // found one in the same way.
    c.p_b = c.p_nb = c.total = kNegInf;
    // Holds the parent's score only; for an extension the caller adds the new symbol's term when
    // `inserted` is true.
    c.lm_score = p.lm_score;
    c.score = kNegInf;
    index[slot] = static_cast<int32_t>(cand_count);
    *inserted = true;
    return cand_count++;
  }

  bool same_symbols(const Candidate& c, const vn_ctc_prefix& p, uint16_t extra) const {
    // Same parent and same extra need no walk. Otherwise different parents can still match: "a"
    // extended by "b" equals the hypothesis "ab" extended by nothing.
    if (&hyps[c.parent] == &p && c.extra == extra) return true;
    for (int32_t i = 0; i < p.length; i++)
      if (symbol(c, i) != p.symbols[i]) return false;
    return !extra || symbol(c, p.length) == extra;
  }

  // Higher score first; equal scores by symbols, the smaller symbol first and
  // a prefix before its extensions, so decoding is deterministic.
  bool vn_ctc_beam_compare(int32_t a, int32_t b) const {
    const Candidate &x = cands[a], &y = cands[b];
    if (x.score != y.score) return x.score > y.score;
    const int32_t n = std::min(x.length, y.length);
    for (int32_t i = 0; i < n; i++) {
      const uint16_t u = symbol(x, i), v = symbol(y, i);
      if (u != v) return u < v;
    }
    return x.length < y.length;
  }
};

}  // namespace

int64_t vn_ctc_beam_search(const float* logits, int64_t frames, int64_t classes, int64_t beam, const vn_char_lm* lm,
                           double alpha, double beta, int32_t* out, int64_t capacity, double* score_out) {
  if (!logits || !out || frames < 1 || frames > kVnCtcMaxFrames || classes < 2 || classes > kVnSpeechClasses ||
      beam < 1 || beam > kVnCtcMaxBeam || capacity < 0 || capacity > kVnCtcMaxFrames)
    return -1;
  if (!std::isfinite(alpha) || alpha < 0.0 || alpha > 2.0 || !std::isfinite(beta) || beta < 0.0 || beta > 5.0)
    return -1;
  // With alpha 0 the language model is never consulted and may be null, which vn_ctc_decode_plain
  // relies on.
  const bool use_lm = alpha > 0.0;
  if (use_lm && vn_char_lm_total(lm) == 0) return -1;

  Search s;
  s.classes = classes;
  s.beam = beam;
  // Each of at most `beam` hypotheses yields itself and classes - 1 extensions, so this bounds the
  // candidates of a frame.
  const int64_t cand_cap = classes * beam;
  // A power of two, so that masking replaces the modulo, and at least twice the candidates, so
  // that probing always reaches an empty slot. With 29 classes and beam 10, 290 candidates give
  // 1024 slots.
  uint64_t index_size = 1;
  while (index_size < static_cast<uint64_t>(2 * cand_cap)) index_size <<= 1;
  s.index_mask = index_size - 1;
  s.hyps = static_cast<vn_ctc_prefix*>(std::calloc(static_cast<size_t>(beam), sizeof(vn_ctc_prefix)));
  s.next = static_cast<vn_ctc_prefix*>(std::calloc(static_cast<size_t>(beam), sizeof(vn_ctc_prefix)));
  s.cands = static_cast<Candidate*>(std::malloc(static_cast<size_t>(cand_cap) * sizeof(Candidate)));
  s.index = static_cast<int32_t*>(std::malloc(index_size * sizeof(int32_t)));
  s.order = static_cast<int32_t*>(std::malloc(static_cast<size_t>(cand_cap) * sizeof(int32_t)));
  // One slot of `frames` symbols for each hypothesis of both beams; a prefix grows by at most one
  // symbol per frame, so it cannot outgrow its slot.
  s.slots = static_cast<uint16_t*>(std::malloc(static_cast<size_t>(2 * beam * frames) * sizeof(uint16_t)));
  s.lp = static_cast<double*>(std::malloc(static_cast<size_t>(classes) * sizeof(double)));
  if (!s.hyps || !s.next || !s.cands || !s.index || !s.order || !s.slots || !s.lp) return -1;
  for (int64_t i = 0; i < beam; i++) {
    s.hyps[i].symbols = s.slots + i * frames;
    s.next[i].symbols = s.slots + (beam + i) * frames;
  }
  vn_ctc_prefix& start = s.hyps[0];
  start.length = 0;
  start.hash = kEmptyHash;
  // Before the first frame the empty prefix has probability 1 and counts as ending in a blank.
  start.p_b = 0.0;
  start.p_nb = kNegInf;
  start.total = 0.0;
  start.lm_score = 0.0;
  s.hyp_count = 1;

  for (int64_t t = 0; t < frames; t++) {
    if (vn_ctc_log_softmax(logits + t * classes, classes, s.lp) != 0) return -1;
    const double* lp = s.lp;
    // All bytes 0xFF make every int32_t entry -1, the empty mark.
    std::memset(s.index, 0xFF, index_size * sizeof(int32_t));
    s.cand_count = 0;
    for (int32_t e = 0; e < s.hyp_count; e++) {
      const vn_ctc_prefix& E = s.hyps[e];
      bool fresh;
      const int64_t si = s.vn_ctc_beam_candidate(e, 0, &fresh);
      if (si < 0) return -1;
      // A blank leaves the string unchanged whatever the path ended in, hence the total.
      s.cands[si].p_b = vn_ctc_log_add(s.cands[si].p_b, E.total + lp[0]);
      const int64_t last = E.length > 0 ? E.symbols[E.length - 1] : 0;
      for (int64_t l = 1; l < classes; l++) {
        // Repeating the last symbol without a blank between collapses into it, so this mass stays
        // with the unchanged string.
        if (l == last) s.cands[si].p_nb = vn_ctc_log_add(s.cands[si].p_nb, E.p_nb + lp[l]);
        // After the same symbol only a path through a blank starts a new one.
        const double base = l == last ? E.p_b : E.total;
        // A prefix with no path ending in a blank cannot double its last symbol yet; skipping it
        // avoids a candidate of zero probability.
        if (base == kNegInf) continue;
        const int64_t ni = s.vn_ctc_beam_candidate(e, static_cast<uint16_t>(l), &fresh);
        if (ni < 0) return -1;
        Candidate& N = s.cands[ni];
        // Added only on insertion: a candidate found again already carries the score of its whole
        // string, and a second addition would count the symbol twice.
        if (fresh && use_lm) N.lm_score = E.lm_score + vn_char_lm_log_prob(lm, E.symbols, E.length, l);
        N.p_nb = vn_ctc_log_add(N.p_nb, base + lp[l]);
      }
    }
    // Scoring waits until all hypotheses have contributed, because later ones may still add mass
    // to earlier candidates.
    for (int64_t i = 0; i < s.cand_count; i++) {
      Candidate& c = s.cands[i];
      c.total = vn_ctc_log_add(c.p_b, c.p_nb);
      // For example, alpha 0.5, lm_score -4, total -3, beta 1 and length 2 give -2 - 3 + 2 = -3.
      c.score = alpha * c.lm_score + c.total + beta * static_cast<double>(c.length);
      s.order[i] = static_cast<int32_t>(i);
    }
    const int64_t keep = std::min<int64_t>(beam, s.cand_count);
    // Only the first `keep` entries need to be in order; the numbers are sorted instead of the
    // candidates, which the index refers to by position.
    std::partial_sort(s.order, s.order + keep, s.order + s.cand_count,
                      [&s](int32_t a, int32_t b) { return s.vn_ctc_beam_compare(a, b); });
    for (int64_t i = 0; i < keep; i++) {
      const Candidate& c = s.cands[s.order[i]];
      const vn_ctc_prefix& parent = s.hyps[c.parent];
      vn_ctc_prefix& h = s.next[i];
      // The copy goes from the current beam's slots to the other beam's, so a parent with several
      // surviving children stays intact.
      std::memcpy(h.symbols, parent.symbols, static_cast<size_t>(parent.length) * sizeof(uint16_t));
      if (c.extra) h.symbols[parent.length] = c.extra;
      h.length = c.length;
      h.hash = c.hash;
      h.p_b = c.p_b;
      h.p_nb = c.p_nb;
      h.total = c.total;
      h.lm_score = c.lm_score;
      h.score = c.score;
    }
    // Swaps the arrays only; each hypothesis keeps its own symbols pointer, so the slots move
    // along with them.
    std::swap(s.hyps, s.next);
    s.hyp_count = keep;
  }

  // The partial sort put the best hypothesis first. A result too long for `out` is an error, not
  // cut short.
  const vn_ctc_prefix& best = s.hyps[0];
  if (best.length > capacity) return -1;
  for (int32_t i = 0; i < best.length; i++) out[i] = best.symbols[i];
  // Reports the CTC log probability of the string, without the language model and length terms
  // that ranked it.
  if (score_out) *score_out = best.total;
  return best.length;
}

int64_t vn_ctc_decode_plain(const float* logits, int64_t frames, int64_t classes, int64_t beam, int32_t* out,
                            int64_t capacity) {
  return vn_ctc_beam_search(logits, frames, classes, beam, nullptr, 0.0, 0.0, out, capacity, nullptr);
}

VN_API int64_t vn_speech_ctc_decode_f32(const float* logits, int64_t frames, int64_t classes, int64_t beam,
                                        int64_t* out, int64_t capacity) {
  if (!logits || !out || frames < 1 || frames > kVnCtcMaxFrames || classes < 2 || classes > kVnSpeechClasses ||
      beam < 1 || beam > kVnCtcMaxBeam || capacity < 1 || capacity > kVnCtcMaxFrames)
    return -1;
  // Sized by frames, the longest possible result, while `capacity` limits what the search may
  // return; on failure n is -1 and nothing is copied.
  int32_t* symbols = static_cast<int32_t*>(std::malloc(static_cast<size_t>(frames) * sizeof(int32_t)));
  if (!symbols) return -1;
  const int64_t n = vn_ctc_decode_plain(logits, frames, classes, beam, symbols, capacity);
  for (int64_t i = 0; i < n; i++) out[i] = symbols[i];
  std::free(symbols);
  return n;
}
