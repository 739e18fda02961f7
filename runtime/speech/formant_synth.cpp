// The formant synthesiser: interpolates the plan's target frames in blocks,
// drives a cascade/parallel formant filter bank with a glottal pulse and a
// noise source, follows a phrase pitch contour, and turns the result into
// peak-normalised, faded, soft-clipped 16-bit samples.
//
// Every sum here is evaluated in the order written (the tree builds with
// -ffp-contract=off), so a rendering is the same on every processor.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "speech/formant.h"
#include "speech/fp_mode.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = kFormantSampleRate;

// Amplitude in dB (60 = unity) to a linear gain; silent at or below 0 dB.
double gain_of(double db) { return db <= 0 ? 0.0 : std::pow(10.0, (db - 60.0) / 20.0); }

struct resonator {
  double a, b, c, r;
};

resonator resonator_for(double f, double bw) {
  resonator k;
  k.r = std::exp(-kPi * bw / kRate);
  k.b = 2.0 * k.r * std::cos(2.0 * kPi * f / kRate);
  k.c = -(k.r * k.r);
  k.a = 1.0 - k.b - k.c;
  return k;
}

inline double resonate(const resonator& k, vn_resonator_state& s, double x) {
  const double y = k.a * x + k.b * s.y1 + k.c * s.y2;
  s.y2 = s.y1;
  s.y1 = y;
  return y;
}

// The antiresonator keeps its previous inputs.
inline double antiresonate(const resonator& k, vn_resonator_state& s, double x) {
  const double y = (x - k.b * s.y1 - k.c * s.y2) / k.a;
  s.y2 = s.y1;
  s.y1 = x;
  return y;
}

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

double glottal_cutoff(const vn_formant_segment& seg) {
  if (seg.type == VN_SEG_CLOSURE) return 750;
  switch (vn_phone(seg.phone).kind) {
    case VN_PHONE_FLAP: return 1800;
    case VN_PHONE_SYLLABIC: return 2200;
    default: return 3300;
  }
}

bool accented_body(const vn_formant_segment& seg) {
  if (seg.type != VN_SEG_BODY || (seg.stress != 1 && seg.stress != 2)) return false;
  const int k = vn_phone(seg.phone).kind;
  return k == VN_PHONE_VOWEL || k == VN_PHONE_SYLLABIC;
}

// The phrase that starts at segment j ends at the next pause other than a
// blank (or after the last segment).
int64_t phrase_end_from(const vn_formant_plan_state& plan, int64_t j) {
  for (int64_t e = j; e < plan.segment_count; e++) {
    const vn_formant_segment& s = plan.segments[e];
    if (s.type == VN_SEG_PAUSE && s.phone != ' ') return e;
  }
  return plan.segment_count;
}

// Synthesis flushes subnormal numbers to zero.  Resonators ringing out after
// a sound (every pause, and the frication bank through every vowel) decay
// through subnormals, which the processor handles a hundred times slower
// than normal numbers; their contribution is below 1e-300 of a signal
// normalised to its peak, far under half a unit of a 16-bit sample.
constexpr bool kFlushSubnormals = true;

// Until the output pass the samples are doubles, kept (as their bits) in the
// caller's 64-bit output array, so rendering needs no buffer of its own.
static_assert(sizeof(double) == sizeof(int64_t));

}  // namespace

vn_formant_frame vn_formant_blend(const vn_formant_frame& from, const vn_formant_frame& to, double x, double a) {
  vn_formant_frame f;
  for (int i = 0; i < kFormantFirstAmplitude; i++) f.p[i] = from.p[i] + (to.p[i] - from.p[i]) * x;
  for (int i = kFormantFirstAmplitude; i < VN_FORMANT_PARAMS; i++) f.p[i] = from.p[i] + (to.p[i] - from.p[i]) * a;
  return f;
}

double vn_formant_pitch_at(const vn_formant_plan_state& plan, int64_t segment, int64_t phrase_start,
                           int64_t phrase_end, double sample, double base) {
  const vn_formant_segment* segs = plan.segments;
  // Declination over the phrase.
  const double from = segs[phrase_start].start;
  const double to = phrase_end < plan.segment_count ? segs[phrase_end].start : static_cast<double>(plan.next_sample);
  const double h = to - from > 0 ? clamp01((sample - from) / (to - from)) : 0.0;
  double f = base * (1.1 - 0.2 * h);

  // A final rise for a question, a fall otherwise.
  if (h > 0.72) {
    const double s = (h - 0.72) / 0.28;
    const double m = s * s * (3.0 - 2.0 * s);
    const bool question = phrase_end < plan.segment_count && segs[phrase_end].type == VN_SEG_PAUSE &&
                          segs[phrase_end].phone == '?';
    const double k = question ? 0.42 : -0.23;
    f = f * (1.0 + k * m);
  }

  // Accent bumps of the stressed vowels near the sample.
  const double rf = plan.rate_factor < 1.0 ? plan.rate_factor : 1.0;
  const double window = 3307.5 / rf;
  int64_t i = segment;
  while (i > phrase_start && sample - segs[i - 1].start < window) i--;
  for (; i < phrase_end && i < plan.segment_count && segs[i].start - sample < window; i++) {
    const vn_formant_segment& s = segs[i];
    if (!accented_body(s)) continue;
    const double len = s.length;
    const double half = 1433.25 > 1.1 * len ? 1433.25 : 1.1 * len;
    const double u = (sample - s.start - 0.52 * len) / half;
    if (std::fabs(u) < 1.0) f = f + base * (s.stress == 1 ? 0.23 : 0.11) * (0.5 + 0.5 * std::cos(kPi * u));
  }

  const double lo = 0.48 * base, hi = 9922.5;
  return f < lo ? lo : f > hi ? hi : f;
}

double vn_formant_render_block(vn_formant_synth_state* st, const vn_formant_frame& frame, double f0,
                               double cutoff, double* out, int64_t n) {
  const double* p = frame.p;
  resonator cas[5];
  for (int i = 0; i < 5; i++) cas[i] = resonator_for(p[VN_F1 + i], p[VN_B1 + i]);
  // Parallel formants 2..5 share the cascade's coefficients; 6 is fixed.
  const resonator par6 = resonator_for(4900, 1000);
  const resonator* par[5] = {&cas[1], &cas[2], &cas[3], &cas[4], &par6};
  const resonator pole = resonator_for(p[VN_FNP], p[VN_BNP]);
  const resonator zero = resonator_for(p[VN_FNZ], p[VN_BNZ]);

  const double av = gain_of(p[VN_AV]), ah = gain_of(p[VN_AH]), af = gain_of(p[VN_AF]), ab = gain_of(p[VN_AB]);
  const double par_gain[5] = {gain_of(p[VN_A2]), gain_of(p[VN_A3]), gain_of(p[VN_A4]), gain_of(p[VN_A5]),
                              gain_of(p[VN_A6])};
  const double ks = std::exp(-2.0 * kPi * cutoff / kRate);
  const double kn = std::exp(-2.0 * kPi * 2200.0 / kRate);
  const double step = f0 / kRate;
  const bool voiced = f0 > 0;
  const bool modulate = voiced && av > 0;

  double peak = 0;
  for (int64_t i = 0; i < n; i++) {
    // Glottal pulse, low-passed.
    double pulse = 0, x = 0;
    if (voiced) {
      st->phase += step;
      if (st->phase >= 1.0) st->phase -= 1.0;
      if (st->phase < 0.48) {
        x = st->phase / 0.48;
        pulse = 6.75 * x * x * (1.0 - x);
      }
    } else {
      st->phase = 0;
    }
    st->glottal = st->glottal + (pulse - st->glottal) * (1.0 - ks);

    // Noise: a 32-bit linear congruential generator, and its low-passed copy.
    st->noise = st->noise * 1664525u + 1013904223u;
    const double w = st->noise * (1.0 / 2147483648.0) - 1.0;
    st->noise_lp = st->noise_lp + (w - st->noise_lp) * (1.0 - kn);

    const double m = modulate ? 0.4 + 0.6 * x : 1.0;

    // Cascade branch: voicing and aspiration.
    double v = av * st->glottal + ah * 0.158489319 * st->noise_lp * m;
    v = resonate(pole, st->nasal_pole, v);
    v = antiresonate(zero, st->nasal_zero, v);
    for (int k = 4; k >= 0; k--) v = resonate(cas[k], st->cascade[k], v);

    // Parallel branch: frication from the unfiltered noise.
    const double s = af * 0.199526231 * w * m;
    double part[5];
    for (int k = 0; k < 5; k++) part[k] = resonate(*par[k], st->parallel[k], s) * (1.0 - par[k]->r) * par_gain[k];

    const double sum = v + part[0] - part[1] + part[2] - part[3] + part[4] + ab * s;
    const double y = sum - st->previous_sum;
    st->previous_sum = sum;
    out[i] = y;
    const double mag = std::fabs(y);
    if (mag > peak) peak = mag;
  }
  return peak;
}

int64_t vn_formant_render(const vn_formant_plan_state& plan, double base_f0, double loudness, int64_t* out) {
  if (!(loudness >= 0) || !std::isfinite(loudness) || !(base_f0 > 0) || !std::isfinite(base_f0)) return 0;
  if (plan.segments == nullptr || out == nullptr) return 0;
  vn_formant_synth_state st;
  std::memset(&st, 0, sizeof st);
  st.noise = kFormantNoiseSeed;

  vn_formant_frame previous = vn_formant_neutral;
  int64_t phrase_start = 0, phrase_end = 0;
  double peak = 0;
  for (int64_t j = 0; j < plan.segment_count; j++) {
    const vn_formant_segment& seg = plan.segments[j];
    if (j >= phrase_end) {
      phrase_start = j;
      phrase_end = phrase_end_from(plan, j);
    }
    const vn_formant_frame target = vn_formant_segment_targets(seg);
    const vn_phone_info& info = vn_phone(seg.phone);
    const bool glides = seg.type == VN_SEG_BODY && info.diphthong;
    const vn_formant_frame& glide = glides ? info.second : target;
    const double cutoff = glottal_cutoff(seg);
    const double L = seg.transition_ms;
    const double E = seg.length * 1000.0 / kRate;
    const bool voiced = target.p[VN_AV] > 0;

    for (int64_t off = 0; off < seg.length;) {
      const int64_t n = seg.length - off < kFormantBlock ? seg.length - off : kFormantBlock;
      const double M = off + 0.5 * n;
      const double N = M * 1000.0 / kRate;
      vn_formant_frame frame;
      if (L > N) {
        const double settle = L < 8.0 ? L : 8.0;  // amplitudes settle within 8 ms
        const double a = N / settle < 1.0 ? N / settle : 1.0;
        frame = vn_formant_blend(previous, target, N / L, a);
      } else if (glides && E > L) {
        const double g = clamp01((N - L) / (E - L));
        frame = vn_formant_blend(target, glide, g, g);
      } else {
        frame = target;
      }
      const double f0 =
          voiced ? vn_formant_pitch_at(plan, j, phrase_start, phrase_end, seg.start + M, base_f0) : 0.0;
      double block[kFormantBlock];
      const double m = vn_formant_render_block(&st, frame, f0, cutoff, block, n);
      std::memcpy(out + seg.start + off, block, static_cast<size_t>(n) * sizeof(double));
      if (m > peak) peak = m;
      off += n;
    }
    previous = glide;
  }

  // Peak-normalise, fade the ends over 88 samples, soft-clip above 0.7.
  const int64_t total = plan.next_sample;
  const double gain = peak > 0 ? loudness * 0.89 / peak : 0.0;
  for (int64_t i = 0; i < total; i++) {
    const double edge = static_cast<double>(i < total - 1 - i ? i : total - 1 - i) / 88.0;
    double e;
    std::memcpy(&e, out + i, sizeof e);
    e = e * gain * (edge < 1.0 ? edge : 1.0);
    const double mag = std::fabs(e);
    if (mag > 0.7) {
      const double soft = 0.7 + 0.3 * std::tanh((mag - 0.7) / 0.3);
      e = e < 0 ? -soft : soft;
    }
    out[i] = static_cast<int64_t>(e * 32767.0);
  }
  return 1;
}

VN_API int64_t vn_speech_formant_pcm(const int64_t* codes, int64_t count, int64_t* out, int64_t capacity,
                                     int64_t rate, int64_t pitch, int64_t volume) {
  if (codes == nullptr || count < 1 || count > kFormantMaxCodes || capacity <= 0) return -1;
  if (rate < 100000 || rate > 10000000 || pitch < 100000 || pitch > 10000000) return -1;
  // A negative volume has no meaning: refused like one above the range.
  if (volume < 0 || volume > 4000000) return -1;

  const vn_fp_mode fp_mode(kFlushSubnormals);
  vn_formant_plan_state plan{};
  plan.segment_capacity = count * kFormantSegmentsPerCode;
  plan.sample_capacity = capacity < kFormantMaxSamples ? capacity : kFormantMaxSamples;
  plan.rate_factor = static_cast<double>(rate) / 1000000.0 * 0.81;
  const bool render = out != nullptr && volume > 0;
  if (render) {
    plan.segments =
        static_cast<vn_formant_segment*>(std::malloc(static_cast<size_t>(plan.segment_capacity) * sizeof(vn_formant_segment)));
    if (plan.segments == nullptr) return -1;
  }
  int64_t result = -1;
  if (vn_formant_plan(&plan, codes, count)) {
    result = plan.next_sample;
    if (render) {
      if (!vn_formant_render(plan, static_cast<double>(pitch) / 1000000.0 * 96.0,
                             static_cast<double>(volume) / 1000000.0, out))
        result = -1;
    } else if (out != nullptr) {
      std::memset(out, 0, static_cast<size_t>(plan.next_sample) * sizeof(int64_t));
    }
  }
  std::free(plan.segments);
  return result;
}
