// The segment plan: phone codes to timed segments (transition, closure,
// burst, aspiration, body, pause), each with the target frame it moves to.
#include "speech/formant.h"

namespace {

// Turns phone codes into back-to-back timed segments and gives each segment the parameter frame it
// moves towards. vn_formant_plan checks the codes before the first push, picks the vowel to
// lengthen in each phrase, and passes one code at a time with its neighbours to
// vn_formant_phone_segments, which splits it into phases. Each phase goes through
// vn_formant_push_segment, which alone advances the shared plan state. The renderer later asks
// vn_formant_segment_targets for frames, which need only the stored segment and the phone table.
int64_t character_of(int64_t code) { return code & 0x7F; }
// Maps the two stress bits 0..3 to -1..2: 0x200 gives 1 (primary), no bits give -1.
int64_t stress_type_of(int64_t code) { return ((code >> 8) & 3) - 1; }

bool is_pause(int64_t character) { return vn_formant_pause_ms(character) > 0; }

int kind_of(int64_t character) { return vn_phone(character).kind; }

bool vowel_like(int64_t character) {
  int k = kind_of(character);
  return k == VN_PHONE_VOWEL || k == VN_PHONE_SYLLABIC;
}

// A code is a character 0..127 with bit 7 clear and stress in bits 8..9.
// Negative values are refused too: their low bits would otherwise read as a
// valid phone with an arbitrary stress.
bool code_valid(int64_t code) {
  // The range test alone would admit 0xC1, which masking would turn into 0x41.
  if (code < 0 || code > kFormantMaxCode || (code & 0x80) != 0) return false;
  const int64_t c = character_of(code);
  return is_pause(c) || kind_of(c) != VN_PHONE_NONE;
}

// A neighbour that is a pause counts as none.
int64_t neighbour(const int64_t* codes, int64_t count, int64_t i) {
  if (i < 0 || i >= count) return 0;
  const int64_t c = character_of(codes[i]);
  // A blank hides the neighbour too, so phones are not joined across a word gap.
  return is_pause(c) ? 0 : c;
}

}  // namespace

int64_t vn_formant_push_segment(vn_formant_plan_state* state, int64_t phone, int64_t previous, int64_t next,
                                int64_t stress, int64_t type, double duration_ms, double transition_ms) {
  // The end stays unrounded so that truncation does not add up. At a rate factor of 0.81, 10 ms is
  // 272.22 samples: from zero, four such segments get 272 samples and the fifth 273.
  const double end = duration_ms * kFormantSampleRate / (state->rate_factor * 1000.0) + state->end_time;
  int64_t length = static_cast<int64_t>(end) - state->next_sample;
  // A sample added here is taken back from later segments, whose lengths are measured from
  // next_sample.
  if (length < 1) length = 1;
  // Both refusals precede any change to the state and also apply when only counting.
  if (length > state->sample_capacity - state->next_sample) return 0;
  if (state->segment_count >= state->segment_capacity) return 0;
  if (state->segments != nullptr) {
    vn_formant_segment& s = state->segments[state->segment_count];
    s.phone = static_cast<int32_t>(phone);
    s.previous = static_cast<int32_t>(previous);
    s.next = static_cast<int32_t>(next);
    s.stress = static_cast<int32_t>(stress);
    s.type = static_cast<int32_t>(type);
    s.start = static_cast<int32_t>(state->next_sample);
    s.length = static_cast<int32_t>(length);
    s.reserved = 0;
    const double scaled = transition_ms / state->rate_factor;
    const double whole = static_cast<double>(length) * 1000.0 / kFormantSampleRate;
    // The cap lets the blend reach its target by the segment's end, where the renderer starts the
    // next one.
    s.transition_ms = scaled < whole ? scaled : whole;
  }
  state->segment_count++;
  state->next_sample += length;
  state->end_time = end;
  return 1;
}

int64_t vn_formant_phone_segments(vn_formant_plan_state* state, int64_t phone, int64_t previous, int64_t next,
                                  int64_t stress, bool phrase_final) {
  const double pause = vn_formant_pause_ms(phone);
  if (pause > 0) return vn_formant_push_segment(state, phone, previous, next, stress, VN_SEG_PAUSE, pause, 12);

  const vn_phone_info& info = vn_phone(phone);
  if (info.kind == VN_PHONE_NONE) return 0;
  double d = info.duration;
  if (info.kind == VN_PHONE_VOWEL || info.kind == VN_PHONE_SYLLABIC) {
    // Stress 0 and -1 both shorten. A 100 ms vowel with primary stress lasts 125 ms, or 150 ms
    // when phrase-final.
    d *= stress == 1 ? 1.25 : stress == 2 ? 1.08 : 0.85;
    if (phrase_final) d *= 1.2;
  }
  auto push = [&](int64_t type, double ms, double transition) {
    return vn_formant_push_segment(state, phone, previous, next, stress, type, ms, transition);
  };

  const int prev_kind = kind_of(previous);
  const int next_kind = kind_of(next);
  const bool obstruent =
      info.kind == VN_PHONE_STOP || info.kind == VN_PHONE_AFFRICATE || info.kind == VN_PHONE_FRICATIVE;
  // With this phase a stop or affricate yields at most four segments, the limit
  // kFormantSegmentsPerCode allows for.
  if (obstruent && (prev_kind == VN_PHONE_VOWEL || prev_kind == VN_PHONE_SONORANT || prev_kind == VN_PHONE_SYLLABIC))
    if (!push(VN_SEG_TRANSITION, 18, 18)) return 0;

  // A syllabic does not count here: a stop before one gets the 6 ms burst and no aspiration.
  const bool next_voiced_open = next_kind == VN_PHONE_VOWEL || next_kind == VN_PHONE_SONORANT;
  switch (info.kind) {
    case VN_PHONE_STOP:
      if (!push(VN_SEG_CLOSURE, info.closure, 12)) return 0;
      if (!push(VN_SEG_BURST, next_voiced_open ? 10 : 6, 2)) return 0;
      if (next_voiced_open && info.aspiration != 0)
        if (!push(VN_SEG_ASPIRATION, info.aspiration, info.aspiration)) return 0;
      return 1;
    case VN_PHONE_AFFRICATE:
      if (!push(VN_SEG_CLOSURE, info.closure, 12)) return 0;
      if (!push(VN_SEG_BURST, 10, 2)) return 0;
      return push(VN_SEG_BODY, d, info.transition);
    default:
      return push(VN_SEG_BODY, d, info.transition);
  }
}

int64_t vn_formant_plan(vn_formant_plan_state* state, const int64_t* codes, int64_t count) {
  bool any_phone = false;
  // A bad code is refused with the state untouched; a later capacity failure leaves the segments
  // already pushed.
  for (int64_t i = 0; i < count; i++) {
    if (!code_valid(codes[i])) return 0;
    if (!is_pause(character_of(codes[i]))) any_phone = true;
  }
  if (!any_phone) return 0;

  int64_t phrase_final = -1;
  bool phrase_start = true;
  for (int64_t i = 0; i < count; i++) {
    const int64_t c = character_of(codes[i]);
    if (phrase_start) {
      // The last vowel of the phrase is lengthened.
      phrase_final = -1;
      // Blanks do not stop the scan. A phrase without a vowel keeps -1, which matches no index.
      for (int64_t j = i; j < count && !vn_formant_phrase_boundary(character_of(codes[j])); j++)
        if (vowel_like(character_of(codes[j]))) phrase_final = j;
      phrase_start = false;
    }
    if (vn_formant_phrase_boundary(c)) phrase_start = true;
    if (!vn_formant_phone_segments(state, c, neighbour(codes, count, i - 1), neighbour(codes, count, i + 1),
                                   stress_type_of(codes[i]), i == phrase_final))
      return 0;
  }
  return 1;
}

vn_formant_frame vn_formant_segment_targets(const vn_formant_segment& segment) {
  const vn_phone_info& info = vn_phone(segment.phone);
  vn_formant_frame f = info.main;
  switch (segment.type) {
    case VN_SEG_BODY:
      // The aspirate h takes the shape of the vowel it leads into.
      if (info.kind == VN_PHONE_ASPIRATE && segment.next != 0)
        for (int i = VN_F1; i <= VN_B5; i++) f.p[i] = vn_phone(segment.next).main.p[i];
      break;
    case VN_SEG_TRANSITION: {
      const vn_phone_info& prev = vn_phone(segment.previous);
      const vn_formant_frame& from =
          segment.previous == 0 ? vn_formant_neutral : prev.diphthong ? prev.second : prev.main;
      // Frequencies already move to the obstruent while the levels hold; a diphthong is left from
      // its second target.
      for (int i = kFormantFirstAmplitude; i < VN_FORMANT_PARAMS; i++) f.p[i] = from.p[i];
      break;
    }
    case VN_SEG_CLOSURE:
      // The synthesiser treats 0 dB as silence, and zero VN_AV also switches the pitch off.
      for (int i = kFormantFirstAmplitude; i < VN_FORMANT_PARAMS; i++) f.p[i] = 0;
      if (info.voiced) {  // voice bar
        f.p[VN_AV] = 44;
        f.p[VN_F1] = 200;
        f.p[VN_B1] = 120;
      }
      break;
    case VN_SEG_BURST:
      f = info.burst;
      break;
    case VN_SEG_ASPIRATION: {
      const vn_formant_frame& shape = segment.next != 0 ? vn_phone(segment.next).main : info.main;
      for (int i = 0; i < kFormantFirstAmplitude; i++) f.p[i] = shape.p[i];
      for (int i = kFormantFirstAmplitude; i < VN_FORMANT_PARAMS; i++) f.p[i] = 0;
      // Aspiration noise is the only source left on, weaker after a voiced stop.
      f.p[VN_AH] = info.voiced ? 40 : 52;
      break;
    }
    default:  // pause
      f = vn_formant_neutral;
      break;
  }
  return f;
}
