// The segment plan: timing of short phone sequences, phrase-final
// lengthening, stress, capacity limits and the target frame of each segment.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "speech/formant.h"

namespace {

constexpr int64_t V = 0x100;  // vowel without accent
constexpr int64_t P = 0x200;  // primary accent
constexpr int64_t S = 0x300;  // secondary accent

struct Plan {
  bool ok = false;
  std::vector<vn_formant_segment> segments;
  int64_t samples = 0;
  double rate_factor = 0;
};

Plan plan(const std::vector<int64_t>& codes, int64_t rate = 1000000, int64_t capacity = kFormantMaxSamples) {
  Plan p;
  p.segments.resize(codes.size() * kFormantSegmentsPerCode);
  vn_formant_plan_state st{};
  st.segments = p.segments.data();
  st.segment_capacity = static_cast<int64_t>(p.segments.size());
  st.sample_capacity = capacity;
  st.rate_factor = static_cast<double>(rate) / 1000000.0 * 0.81;
  p.ok = vn_formant_plan(&st, codes.data(), static_cast<int64_t>(codes.size())) == 1;
  p.segments.resize(static_cast<size_t>(st.segment_count));
  p.samples = st.next_sample;
  p.rate_factor = st.rate_factor;
  return p;
}

std::vector<int64_t> codes_of(const std::string& s) { return std::vector<int64_t>(s.begin(), s.end()); }

struct Expect {
  char phone;
  int type;
  double ms;  // before the rate factor
};

// Segments match phone, type and duration (to within the one sample that
// truncation may move between neighbours); lengths add up to the plan.
void expect_segments(const Plan& p, const std::vector<Expect>& want) {
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.segments.size(), want.size());
  int64_t at = 0;
  double total_ms = 0;
  for (size_t i = 0; i < want.size(); i++) {
    const vn_formant_segment& s = p.segments[i];
    EXPECT_EQ(s.phone, want[i].phone) << i;
    EXPECT_EQ(s.type, want[i].type) << i;
    EXPECT_EQ(s.start, at) << i;
    EXPECT_NEAR(s.length, want[i].ms * 22050 / (p.rate_factor * 1000), 1.0) << i;
    at += s.length;
    total_ms += want[i].ms;
  }
  EXPECT_EQ(p.samples, at);
  EXPECT_EQ(p.samples, static_cast<int64_t>(total_ms * 22050 / (p.rate_factor * 1000) + 1e-9));
}

}  // namespace

TEST(FormantPlan, SingleUnstressedVowel) {
  Plan p = plan({'A'});
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.segments.size(), 1u);
  EXPECT_EQ(p.segments[0].type, VN_SEG_BODY);
  EXPECT_EQ(p.segments[0].stress, -1);
  EXPECT_EQ(p.samples, 3470);  // 125 x 0.85 x 1.2 ms, phrase-final, 22050 / 810 samples per ms
}

TEST(FormantPlan, StressAndPhraseFinalLengthenVowels) {
  struct Case {
    int64_t code;
    double factor;
  } cases[] = {{'A', 0.85}, {'A' | V, 0.85}, {'A' | P, 1.25}, {'A' | S, 1.08}};
  for (const Case& c : cases) {
    // Followed by a consonant the vowel is still the phrase's last.
    Plan p = plan({c.code, 'm'});
    ASSERT_TRUE(p.ok);
    EXPECT_NEAR(p.segments[0].length, 125 * c.factor * 1.2 * 22050 / 810, 1.0) << c.code;
    // Not the last vowel of the phrase: no final lengthening.
    Plan q = plan({c.code, 'm', 'I'});
    ASSERT_TRUE(q.ok);
    EXPECT_NEAR(q.segments[0].length, 125 * c.factor * 22050 / 810, 1.0) << c.code;
  }
}

TEST(FormantPlan, PhrasesEndAtPunctuationNotBlanks) {
  // A blank joins words into one phrase: only the second vowel is final.
  expect_segments(plan(codes_of("A A")), {{'A', VN_SEG_BODY, 106.25}, {' ', VN_SEG_PAUSE, 14}, {'A', VN_SEG_BODY, 127.5}});
  // Each punctuation mark closes a phrase.
  for (char mark : std::string(",.!?:")) {
    const double ms = mark == ',' ? 146 : mark == ':' ? 90 : 210;
    expect_segments(plan({'A', mark, 'A'}), {{'A', VN_SEG_BODY, 127.5}, {mark, VN_SEG_PAUSE, ms}, {'A', VN_SEG_BODY, 127.5}});
  }
  // Syllabic consonants count as the phrase's last vowel.
  expect_segments(plan(codes_of("AnP")), {{'A', VN_SEG_BODY, 106.25}, {'n', VN_SEG_BODY, 65}, {'P', VN_SEG_BODY, 95 * 0.85 * 1.2}});
}

TEST(FormantPlan, StopsBetweenVowelsAndBeforePauses) {
  expect_segments(plan(codes_of("AtA")), {{'A', VN_SEG_BODY, 106.25},
                                          {'t', VN_SEG_TRANSITION, 18},
                                          {'t', VN_SEG_CLOSURE, 65},
                                          {'t', VN_SEG_BURST, 10},
                                          {'t', VN_SEG_ASPIRATION, 50},
                                          {'A', VN_SEG_BODY, 127.5}});
  // Before a pause: a short burst and no aspiration.
  expect_segments(plan(codes_of("At.")), {{'A', VN_SEG_BODY, 127.5},
                                          {'t', VN_SEG_TRANSITION, 18},
                                          {'t', VN_SEG_CLOSURE, 65},
                                          {'t', VN_SEG_BURST, 6},
                                          {'.', VN_SEG_PAUSE, 210}});
  // After a pause there is no vowel to leave: no transition.
  expect_segments(plan(codes_of(" kA")), {{' ', VN_SEG_PAUSE, 14},
                                          {'k', VN_SEG_CLOSURE, 70},
                                          {'k', VN_SEG_BURST, 10},
                                          {'k', VN_SEG_ASPIRATION, 55},
                                          {'A', VN_SEG_BODY, 127.5}});
  // Before a fricative the burst is short and unaspirated.
  expect_segments(plan(codes_of("ps")), {{'p', VN_SEG_CLOSURE, 70}, {'p', VN_SEG_BURST, 6}, {'s', VN_SEG_BODY, 105}});
}

TEST(FormantPlan, AffricatesAndFricatives) {
  expect_segments(plan(codes_of("AC")), {{'A', VN_SEG_BODY, 127.5},
                                         {'C', VN_SEG_TRANSITION, 18},
                                         {'C', VN_SEG_CLOSURE, 65},
                                         {'C', VN_SEG_BURST, 10},
                                         {'C', VN_SEG_BODY, 65}});
  expect_segments(plan(codes_of("ls")), {{'l', VN_SEG_BODY, 65}, {'s', VN_SEG_TRANSITION, 18}, {'s', VN_SEG_BODY, 105}});
}

TEST(FormantPlan, RateScalesEveryDuration) {
  for (int64_t rate : {100000, 500000, 2000000, 10000000}) {
    Plan p = plan(codes_of("AtA"), rate);
    ASSERT_TRUE(p.ok);
    const double total_ms = 106.25 + 18 + 65 + 10 + 50 + 127.5;
    EXPECT_EQ(p.samples, static_cast<int64_t>(total_ms * 22050 / (rate / 1e6 * 0.81 * 1000))) << rate;
    // The transition time scales too, and never outlasts its segment.
    for (const vn_formant_segment& s : p.segments)
      EXPECT_LE(s.transition_ms, s.length * 1000.0 / 22050 + 1e-9) << rate;
  }
  EXPECT_NEAR(plan({'A'}, 2000000).segments[0].transition_ms, 50 / 1.62, 1e-9);
}

TEST(FormantPlan, ShortSegmentsKeepOneSampleWithoutDrift) {
  vn_formant_segment segs[8];
  vn_formant_plan_state st{};
  st.segments = segs;
  st.segment_capacity = 8;
  st.sample_capacity = 100;
  st.rate_factor = 1.0;
  const double half_sample_ms = 0.5 * 1000 / 22050;
  for (int i = 0; i < 3; i++) ASSERT_EQ(vn_formant_push_segment(&st, 'A', 0, 0, -1, VN_SEG_BODY, half_sample_ms, 1), 1);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(segs[i].start, i);
    EXPECT_EQ(segs[i].length, 1);
  }
  // Ten more samples end at 11.5, so the fourth segment takes samples 3..10:
  // the rounding of the short ones is not carried forward.
  ASSERT_EQ(vn_formant_push_segment(&st, 'A', 0, 0, -1, VN_SEG_BODY, 10 * 1000.0 / 22050, 1), 1);
  EXPECT_EQ(segs[3].start, 3);
  EXPECT_EQ(segs[3].length, 8);
  EXPECT_EQ(st.next_sample, 11);
  EXPECT_DOUBLE_EQ(segs[3].transition_ms, 8 * 1000.0 / 22050);  // never longer than the segment
}

TEST(FormantPlan, CapacitiesAreHardLimits) {
  const int64_t need = plan(codes_of("AtA")).samples;
  EXPECT_TRUE(plan(codes_of("AtA"), 1000000, need).ok);
  EXPECT_FALSE(plan(codes_of("AtA"), 1000000, need - 1).ok);

  vn_formant_segment segs[2];
  vn_formant_plan_state st{};
  st.segments = segs;
  st.segment_capacity = 2;
  st.sample_capacity = 1000;
  st.rate_factor = 0.81;
  EXPECT_EQ(vn_formant_push_segment(&st, 'A', 0, 0, -1, VN_SEG_BODY, 1, 1), 1);
  EXPECT_EQ(vn_formant_push_segment(&st, 'A', 0, 0, -1, VN_SEG_BODY, 1, 1), 1);
  EXPECT_EQ(vn_formant_push_segment(&st, 'A', 0, 0, -1, VN_SEG_BODY, 1, 1), 0);
  EXPECT_EQ(st.segment_count, 2);
}

TEST(FormantPlan, CountingNeedsNoSegmentArray) {
  const std::vector<int64_t> codes = codes_of("hElG wRld.");
  vn_formant_plan_state st{};
  st.segment_capacity = static_cast<int64_t>(codes.size()) * kFormantSegmentsPerCode;
  st.sample_capacity = kFormantMaxSamples;
  st.rate_factor = 0.81;
  ASSERT_EQ(vn_formant_plan(&st, codes.data(), static_cast<int64_t>(codes.size())), 1);
  Plan full = plan(codes);
  EXPECT_EQ(st.next_sample, full.samples);
  EXPECT_EQ(st.segment_count, static_cast<int64_t>(full.segments.size()));
}

TEST(FormantPlan, RefusesBadCodes) {
  struct Case {
    const char* what;
    std::vector<int64_t> codes;
  } cases[] = {
      {"only pauses", codes_of(" ,.")},
      {"above 895", {'A', 896}},
      {"bit 7 set", {'A' | 0x80}},
      {"not a phone", {'A', 'x'}},
      {"digit", {'A', '1'}},
      {"NUL", {'A', 0}},
      // Negative values: their low bits would read as a stressed A.
      {"negative code", {'A', -191}},
      {"minus one", {-1}},
  };
  for (const Case& c : cases) EXPECT_FALSE(plan(c.codes).ok) << c.what;
}

TEST(FormantPlan, SegmentTargets) {
  Plan p = plan(codes_of("AsbA hUkA k"));
  ASSERT_TRUE(p.ok);
  auto find = [&](char phone, int type) -> vn_formant_frame {
    for (const vn_formant_segment& s : p.segments)
      if (s.phone == phone && s.type == type) return vn_formant_segment_targets(s);
    ADD_FAILURE() << phone << " type " << type;
    return {};
  };
  const vn_formant_frame& a = vn_phone('A').main;
  const vn_formant_frame& s = vn_phone('s').main;

  // Body: the phone's own target.
  vn_formant_frame body = find('A', VN_SEG_BODY);
  for (int i = 0; i < VN_FORMANT_PARAMS; i++) EXPECT_EQ(body.p[i], a.p[i]) << i;

  // Transition: own resonances, the previous phone's amplitudes.
  vn_formant_frame tr = find('s', VN_SEG_TRANSITION);
  for (int i = 0; i < kFormantFirstAmplitude; i++) EXPECT_EQ(tr.p[i], s.p[i]) << i;
  for (int i = kFormantFirstAmplitude; i < VN_FORMANT_PARAMS; i++) EXPECT_EQ(tr.p[i], a.p[i]) << i;

  // Closure: silent, except the voice bar of a voiced stop.
  vn_formant_frame cb = find('b', VN_SEG_CLOSURE);
  EXPECT_EQ(cb.p[VN_AV], 44);
  EXPECT_EQ(cb.p[VN_F1], 200);
  EXPECT_EQ(cb.p[VN_B1], 120);
  EXPECT_EQ(cb.p[VN_F2], vn_phone('b').main.p[VN_F2]);
  for (int i = VN_AH; i < VN_FORMANT_PARAMS; i++) EXPECT_EQ(cb.p[i], 0) << i;
  vn_formant_frame ck = find('k', VN_SEG_CLOSURE);
  for (int i = kFormantFirstAmplitude; i < VN_FORMANT_PARAMS; i++) EXPECT_EQ(ck.p[i], 0) << i;

  // Burst: the burst frame.
  vn_formant_frame bk = find('k', VN_SEG_BURST);
  for (int i = 0; i < VN_FORMANT_PARAMS; i++) EXPECT_EQ(bk.p[i], vn_phone('k').burst.p[i]) << i;

  // Aspiration: the next vowel's resonances with aspiration noise only;
  // louder for a voiceless stop than a voiced one.
  vn_formant_frame asp_k = find('k', VN_SEG_ASPIRATION);
  for (int i = 0; i < kFormantFirstAmplitude; i++) EXPECT_EQ(asp_k.p[i], a.p[i]) << i;
  EXPECT_EQ(asp_k.p[VN_AH], 52);
  for (int i = kFormantFirstAmplitude; i < VN_FORMANT_PARAMS; i++)
    if (i != VN_AH) {
      EXPECT_EQ(asp_k.p[i], 0) << i;
    }
  EXPECT_EQ(find('b', VN_SEG_ASPIRATION).p[VN_AH], 40);

  // The aspirate h takes the next vowel's formants and keeps its own noise.
  vn_formant_frame h = find('h', VN_SEG_BODY);
  const vn_formant_frame& u = vn_phone('U').main;
  for (int i = VN_F1; i <= VN_B5; i++) EXPECT_EQ(h.p[i], u.p[i]) << i;
  EXPECT_EQ(h.p[VN_AH], 49);
  EXPECT_EQ(h.p[VN_AV], 0);

  // Pause: the neutral frame.
  vn_formant_frame pause = find(' ', VN_SEG_PAUSE);
  for (int i = 0; i < VN_FORMANT_PARAMS; i++) EXPECT_EQ(pause.p[i], vn_formant_neutral.p[i]) << i;
}

TEST(FormantPlan, AspirationBeforeNothingUsesTheStopsOwnShape) {
  vn_formant_segment seg{};
  seg.phone = 'k';
  seg.type = VN_SEG_ASPIRATION;
  vn_formant_frame f = vn_formant_segment_targets(seg);
  for (int i = 0; i < kFormantFirstAmplitude; i++) EXPECT_EQ(f.p[i], vn_phone('k').main.p[i]) << i;
}

TEST(FormantPlan, PhoneTableShape) {
  // The vowels of the letter-to-sound rules are the vowels here, and exactly
  // the diphthongs carry a second target.
  int in_use = 0;
  for (int c = 0; c < 128; c++) {
    const vn_phone_info& p = vn_phone(c);
    if (p.kind == VN_PHONE_NONE) continue;
    in_use++;
    const bool vowel = std::string("AEFGHIKLOQRUVWXY").find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(p.kind == VN_PHONE_VOWEL, vowel) << static_cast<char>(c);
    EXPECT_EQ(p.diphthong != 0, std::string("FGLWX").find(static_cast<char>(c)) != std::string::npos)
        << static_cast<char>(c);
    if (p.kind == VN_PHONE_STOP || p.kind == VN_PHONE_AFFRICATE) {
      EXPECT_GT(p.burst.p[VN_F1], 0) << static_cast<char>(c);
    }
  }
  EXPECT_EQ(in_use, 44);
  EXPECT_EQ(vn_phone(-5).kind, VN_PHONE_NONE);
  EXPECT_EQ(vn_phone(300).kind, VN_PHONE_NONE);
}
