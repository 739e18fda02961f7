// Speech synthesis by rule: what the letter-to-sound rules, the formant phone
// table, the segment plan and the formant synthesiser share.
//
// A word becomes one-character phone codes with stress bits (letter_to_sound);
// a sequence of codes becomes timed segments with target frames (formant_plan,
// over the phone table of formant_phones); the segments become 22,050 Hz
// samples (formant_synth).
#pragma once

#include <cstddef>
#include <cstdint>

#include "speech/speech.h"

// ---- Letter-to-sound ------------------------------------------------------

// One rewrite rule: `match` (upper case) is replaced by `phones` when the
// word around it fits `left` and `right`.  In contexts a blank is the word
// boundary and # : ^ . + % & @ are letter classes (letter_to_sound.cpp).
struct vn_lts_rule {
  const char* left;
  const char* match;
  const char* right;
  const char* phones;
};

inline constexpr int kLtsRuleCount = 307;
extern const vn_lts_rule vn_lts_rules[kLtsRuleCount];
// First rule of each letter's group, A..Z, then the end of the table: the
// rules of letter c are vn_lts_rules[first[c - 'A'] .. first[c - 'A' + 1]).
extern const int16_t vn_lts_letter_first[27];

// 1 when `pattern` matches the word from `position` on, reading leftwards
// (direction -1, a left context) or rightwards (+1, a right context).
int64_t vn_lts_match_context(const char* word, int64_t length, int64_t position, const char* pattern,
                             int64_t direction);
// Length of the suffix (ELY ING ER ES ED E, first that fits) at `position`, else 0.
int64_t vn_lts_match_suffix(const char* word, int64_t length, int64_t position);

// Output elements: the phone character, 0x100 on vowels, 0x200 instead on the
// one vowel with primary stress.
inline constexpr int64_t kPhoneVowelBit = 0x100;
inline constexpr int64_t kPhonePrimaryBit = 0x200;
inline constexpr int64_t kLtsMaxWord = 8192;
inline constexpr int64_t kLtsMaxOutput = 65536;

// ---- Phone table ----------------------------------------------------------

inline constexpr double kFormantSampleRate = 22050.0;

// A target frame: 23 synthesiser parameters in this order.
enum vn_formant_param {
  VN_F1, VN_F2, VN_F3, VN_F4, VN_F5,
  VN_B1, VN_B2, VN_B3, VN_B4, VN_B5,
  VN_FNP, VN_BNP, VN_FNZ, VN_BNZ,
  VN_AV, VN_AH, VN_AF, VN_A2, VN_A3, VN_A4, VN_A5, VN_A6, VN_AB,
  VN_FORMANT_PARAMS
};
// Parameters below this index are frequencies and bandwidths; the rest are
// amplitudes in dB (60 = unity gain).
inline constexpr int kFormantFirstAmplitude = VN_AV;

struct vn_formant_frame {
  double p[VN_FORMANT_PARAMS];
};

enum vn_phone_kind : uint8_t {
  VN_PHONE_NONE = 0,
  VN_PHONE_VOWEL = 1,
  VN_PHONE_SONORANT = 2,
  VN_PHONE_STOP = 3,
  VN_PHONE_AFFRICATE = 4,
  VN_PHONE_FRICATIVE = 5,
  VN_PHONE_ASPIRATE = 6,
  VN_PHONE_FLAP = 7,
  VN_PHONE_SYLLABIC = 8,
};

struct vn_phone_info {
  uint8_t kind;       // vn_phone_kind
  uint8_t voiced;
  uint8_t diphthong;  // has a second target
  int16_t duration;   // inherent duration, ms
  int16_t transition; // ms
  int16_t closure;    // ms
  int16_t aspiration; // ms
  vn_formant_frame main;
  vn_formant_frame second;  // diphthongs only
  vn_formant_frame burst;   // stops and affricates only
};

// The record of a character (0..127); kind 0 for anything that is not a phone.
const vn_phone_info& vn_phone(int64_t character);
// The frame of every utterance start and every pause.
extern const vn_formant_frame vn_formant_neutral;

// Pause characters and their durations; 0 for any other character.
double vn_formant_pause_ms(int64_t character);
// Pauses other than the blank end a phrase.
bool vn_formant_phrase_boundary(int64_t character);

// ---- Segment plan ---------------------------------------------------------

enum vn_segment_type : int32_t {
  VN_SEG_BODY = 0,
  VN_SEG_TRANSITION = 1,
  VN_SEG_CLOSURE = 2,
  VN_SEG_BURST = 3,
  VN_SEG_ASPIRATION = 4,
  VN_SEG_PAUSE = 5,
};

struct vn_formant_segment {
  int32_t phone;
  int32_t previous;  // 0 for none
  int32_t next;      // 0 for none
  int32_t stress;    // stress type: -1 none, 0 unaccented, 1 primary, 2 secondary
  int32_t type;      // vn_segment_type
  int32_t start;     // first sample
  int32_t length;    // samples
  int32_t reserved;
  double transition_ms;
};
static_assert(sizeof(vn_formant_segment) == 40, "segment records are 40 bytes");

inline constexpr int64_t kFormantMaxSamples = 6615000;  // 300 s
inline constexpr int64_t kFormantMaxCodes = 65536;
inline constexpr int64_t kFormantSegmentsPerCode = 4;

struct vn_formant_plan_state {
  vn_formant_segment* segments;  // null when only counting
  int64_t segment_count;
  int64_t segment_capacity;
  int64_t next_sample;
  int64_t sample_capacity;
  double rate_factor;  // rate / 1,000,000 x 0.81
  double end_time;     // unrounded end of the last segment, in samples
};

// Largest phone code element: character 0..127 with stress in bits 8..9.
inline constexpr int64_t kFormantMaxCode = 895;

int64_t vn_formant_plan(vn_formant_plan_state* state, const int64_t* codes, int64_t count);
int64_t vn_formant_phone_segments(vn_formant_plan_state* state, int64_t phone, int64_t previous, int64_t next,
                                  int64_t stress, bool phrase_final);
int64_t vn_formant_push_segment(vn_formant_plan_state* state, int64_t phone, int64_t previous, int64_t next,
                                int64_t stress, int64_t type, double duration_ms, double transition_ms);
vn_formant_frame vn_formant_segment_targets(const vn_formant_segment& segment);

// ---- Synthesiser ----------------------------------------------------------

struct vn_resonator_state {
  double y1, y2;  // previous outputs (previous inputs for the antiresonator)
};

struct vn_formant_synth_state {
  vn_resonator_state cascade[5];   // formants 1..5
  vn_resonator_state parallel[5];  // formants 2..6
  vn_resonator_state nasal_pole;
  vn_resonator_state nasal_zero;
  double phase;          // glottal phase, 0..1
  double glottal;        // low-passed glottal pulse
  double noise_lp;       // low-passed noise
  uint32_t noise;        // linear congruential generator
  double previous_sum;   // for the first difference
};

inline constexpr uint32_t kFormantNoiseSeed = 173159;
inline constexpr int64_t kFormantBlock = 110;

vn_formant_frame vn_formant_blend(const vn_formant_frame& from, const vn_formant_frame& to, double x, double a);
double vn_formant_pitch_at(const vn_formant_plan_state& plan, int64_t segment, int64_t phrase_start,
                           int64_t phrase_end, double sample, double base);
double vn_formant_render_block(vn_formant_synth_state* state, const vn_formant_frame& frame, double f0,
                               double cutoff, double* out, int64_t n);
// Renders a planned utterance into `out` (plan.next_sample samples).  Refuses
// (0) a negative or non-finite loudness and a base F0 that is not positive.
int64_t vn_formant_render(const vn_formant_plan_state& plan, double base_f0, double loudness, int64_t* out);
