// CTC loss, gradient and Viterbi alignment over the extended label sequence
// (blank, label 0, blank, label 1, ..., blank).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "speech/speech.h"

namespace {

// Computes the CTC loss of a label sequence and, on request, its gradient and best alignment, all
// in log probabilities. vn_ctc_loss_core normalises each frame, fills a forward table over the
// extended states, reads the loss from its last row, and then runs the backward recurrence while
// subtracting occupancies from the softmax. The Viterbi pass comes last because it overwrites the
// forward table. The log-add and log-softmax helpers also serve the beam search.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr int64_t kMaxClassesCore = 512;

// Class carried by extended state s.
inline int64_t state_class(const int64_t* labels, int64_t s) { return (s & 1) ? labels[s >> 1] : 0; }

// Whether state s may be entered from s - 2 (skipping a blank).
inline bool may_skip(const int64_t* labels, int64_t s) { return (s & 1) && s > 1 && labels[s >> 1] != labels[(s >> 1) - 1]; }

// Owns the work buffers, so any early return frees whatever was allocated; `back` stays null when
// no alignment is wanted.
struct Tables {
  double* lp = nullptr;
  double* alpha = nullptr;
  double* beta = nullptr;
  double* next = nullptr;
  uint8_t* back = nullptr;
  ~Tables() {
    std::free(lp);
    std::free(alpha);
    std::free(beta);
    std::free(next);
    std::free(back);
  }
};

// Needs at least one label, as it reads labels[0] and the last two states. `score` must hold two
// rows of states, and row 0 of `back` is neither written nor read.
void viterbi_alignment(const double* lp, int64_t frames, int64_t classes, const int64_t* labels, int64_t label_count,
                       double* score, uint8_t* back, int32_t* alignment) {
  const int64_t states = 2 * label_count + 1;
  double* cur = score;  // one row at a time: alpha's memory is reused by the caller
  double* prev = score + states;
  for (int64_t s = 0; s < states; s++) cur[s] = kNegInf;
  cur[0] = lp[0];
  cur[1] = lp[labels[0]];
  for (int64_t t = 1; t < frames; t++) {
    std::swap(cur, prev);
    const double* row = lp + t * classes;
    uint8_t* b = back + t * states;
    for (int64_t s = 0; s < states; s++) {
      // Strict comparisons: staying wins ties over s - 1, and s - 1 over s - 2.
      double best = prev[s];
      // How many states back the best predecessor lies (0, 1 or 2), which the backtrace subtracts
      // directly.
      uint8_t from = 0;
      if (s > 0 && prev[s - 1] > best) {
        best = prev[s - 1];
        from = 1;
      }
      if (may_skip(labels, s) && prev[s - 2] > best) {
        best = prev[s - 2];
        from = 2;
      }
      b[s] = from;
      cur[s] = best + row[state_class(labels, s)];
    }
  }
  // A path may end in the last label or the blank after it; the blank wins a tie.
  int64_t s = cur[states - 2] > cur[states - 1] ? states - 2 : states - 1;
  for (int64_t t = frames - 1; t >= 0; t--) {
    // Writes a label index, not a class. A blank frame goes to the label before it and a leading
    // blank to label 0: states 0 to 4 give 0, 0, 0, 1, 1.
    alignment[t] = static_cast<int32_t>((s & 1) ? s >> 1 : (s > 0 ? (s >> 1) - 1 : 0));
    if (t > 0) s -= back[t * states + s];
  }
}

}  // namespace

double vn_ctc_log_add(double a, double b) {
  // Returning early for zero probability also avoids subtracting infinity from infinity, which
  // would give NaN.
  if (a == kNegInf) return b;
  if (b == kNegInf) return a;
  const double hi = a > b ? a : b, lo = a > b ? b : a;
  // Factoring out the larger term keeps the exponential at or below 1. Two equal inputs give hi +
  // log 2, so 0.25 and 0.25 make 0.5.
  return hi + std::log1p(std::exp(lo - hi));
}

int vn_ctc_log_softmax(const float* row, int64_t classes, double* lp) {
  float m = row[0];
  for (int64_t c = 0; c < classes; c++) {
    if (!std::isfinite(row[c])) return -1;
    if (row[c] > m) m = row[c];
  }
  double s = 0.0;
  // With the maximum subtracted the largest term is 1, so the sum lies between 1 and `classes` and
  // neither overflows nor reaches zero.
  for (int64_t c = 0; c < classes; c++) s += std::exp(static_cast<double>(row[c]) - m);
  const double ls = std::log(s);
  for (int64_t c = 0; c < classes; c++) lp[c] = static_cast<double>(row[c]) - m - ls;
  return 0;
}

int vn_ctc_loss_core(const float* logits, int64_t frames, int64_t classes, const int64_t* labels, int64_t label_count,
                     float* gradient, int32_t* alignment, double* loss_out) {
  if (!logits || !loss_out || frames < 1 || frames > kVnCtcMaxFrames || classes < 2 || classes > kMaxClassesCore ||
      label_count < 0 || label_count > kVnCtcMaxLabels || (label_count > 0 && !labels) ||
      (alignment && label_count < 1))
    return -1;
  int64_t repeats = 0;
  for (int64_t k = 0; k < label_count; k++) {
    if (labels[k] < 1 || labels[k] >= classes) return -1;
    if (k > 0 && labels[k] == labels[k - 1]) repeats++;
  }
  // Equal neighbours need a blank between them to stay distinct, so each costs one more frame:
  // labels 5, 5, 7 need at least 4 frames.
  if (frames < label_count + repeats) return -1;

  const int64_t states = 2 * label_count + 1;
  const size_t cells = static_cast<size_t>(frames) * static_cast<size_t>(states);
  // The alignment pass reuses the forward table as two rows of scratch.
  const size_t alpha_cells = static_cast<size_t>(frames < 2 ? 2 : frames) * static_cast<size_t>(states);
  Tables tb;
  tb.lp = static_cast<double*>(std::malloc(static_cast<size_t>(frames * classes) * sizeof(double)));
  tb.alpha = static_cast<double*>(std::malloc(alpha_cells * sizeof(double)));
  tb.beta = static_cast<double*>(std::malloc(static_cast<size_t>(states) * sizeof(double)));
  tb.next = static_cast<double*>(std::malloc(static_cast<size_t>(states) * sizeof(double)));
  if (alignment) tb.back = static_cast<uint8_t*>(std::calloc(cells, 1));
  if (!tb.lp || !tb.alpha || !tb.beta || !tb.next || (alignment && !tb.back)) return -1;

  for (int64_t t = 0; t < frames; t++)
    if (vn_ctc_log_softmax(logits + t * classes, classes, tb.lp + t * classes) != 0) return -1;

  // Forward.
  double* alpha = tb.alpha;
  const double* lp = tb.lp;
  for (int64_t s = 0; s < states; s++) alpha[s] = kNegInf;
  // A path starts in the leading blank or the first label; all other states are unreachable at
  // frame 0.
  alpha[0] = lp[0];
  if (label_count > 0) alpha[1] = lp[labels[0]];
  for (int64_t t = 1; t < frames; t++) {
    const double* prev = alpha + (t - 1) * states;
    double* cur = alpha + t * states;
    const double* row = lp + t * classes;
    for (int64_t s = 0; s < states; s++) {
      // Sums the paths that stay, advance one state, or skip the blank between two different
      // labels; the emission of frame t is then added once for all of them.
      double a = prev[s];
      if (s > 0) a = vn_ctc_log_add(a, prev[s - 1]);
      if (may_skip(labels, s)) a = vn_ctc_log_add(a, prev[s - 2]);
      cur[s] = a + row[state_class(labels, s)];
    }
  }
  const double* last = alpha + (frames - 1) * states;
  // Complete paths end in the final blank or the last label, so the likelihood is the sum of both.
  double log_p = last[states - 1];
  if (label_count > 0) log_p = vn_ctc_log_add(log_p, last[states - 2]);
  if (!std::isfinite(log_p)) return -1;
  *loss_out = -log_p;

  if (gradient) {
    // Softmax minus label occupancy; the backward row excludes the current
    // frame's emission and is built while the gradient is taken.
    for (int64_t i = 0; i < frames * classes; i++) gradient[i] = static_cast<float>(std::exp(lp[i]));
    double* beta = tb.beta;
    double* next = tb.next;
    for (int64_t s = 0; s < states; s++) beta[s] = kNegInf;
    // Both valid end states have nothing left to emit, which is probability 1.
    beta[states - 1] = 0.0;
    if (label_count > 0) beta[states - 2] = 0.0;
    for (int64_t t = frames - 1; t >= 0; t--) {
      const double* a = alpha + t * states;
      float* g = gradient + t * classes;
      for (int64_t s = 0; s < states; s++) {
        float& cell = g[state_class(labels, s)];
        // The exponential is the share of all path probability passing through state s at frame t.
        // Alpha includes this frame's emission and beta does not, so it counts once. All blank
        // states subtract from the same class 0 cell.
        cell = static_cast<float>(cell - std::exp(a[s] + beta[s] - log_p));
      }
      if (t == 0) break;
      const double* row = lp + t * classes;
      for (int64_t s = 0; s < states; s++) {
        // Builds the row for frame t - 1 from the emissions of frame t at each state that s can
        // move to, mirroring the forward moves.
        double v = row[state_class(labels, s)] + beta[s];
        if (s + 1 < states) v = vn_ctc_log_add(v, row[state_class(labels, s + 1)] + beta[s + 1]);
        // The skip rule belongs to the state being entered, hence the test on s + 2.
        if (s + 2 < states && may_skip(labels, s + 2)) v = vn_ctc_log_add(v, row[state_class(labels, s + 2)] + beta[s + 2]);
        next[s] = v;
      }
      // Exchanges only the local pointers; `tb` still holds both buffers for freeing.
      std::swap(beta, next);
    }
  }

  // Must stay after the gradient, which reads the forward table this call overwrites.
  if (alignment) viterbi_alignment(lp, frames, classes, labels, label_count, tb.alpha, tb.back, alignment);
  return 0;
}

VN_API int64_t vn_speech_ctc_loss_f32(const float* logits, uint64_t frames, uint64_t classes, const int64_t* labels,
                                      uint64_t label_count, float* gradient, double* loss_out) {
  // Stricter than the core: labels are required and the class limit is the speech network's. The
  // ranges are checked while still unsigned, so the casts below cannot turn a huge value negative.
  if (!logits || !labels || !loss_out || frames < 1 || frames > kVnCtcMaxFrames || classes < 2 ||
      classes > static_cast<uint64_t>(kVnSpeechClasses) || label_count < 1 ||
      label_count > static_cast<uint64_t>(kVnCtcMaxLabels))
    return -1;
  return vn_ctc_loss_core(logits, static_cast<int64_t>(frames), static_cast<int64_t>(classes), labels,
                          static_cast<int64_t>(label_count), gradient, nullptr, loss_out);
}
