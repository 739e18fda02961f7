// vn-sanitize: address
// The link gauge's loop against a scripted runtime: rates and their texts,
// when a rate is withheld for an interval, redraws and re-presents, the
// waits it asks for, and its exit codes.
#include <gtest/gtest.h>

#include "linkgauge/gauge.h"
#include "programs/fake_runtime.h"
#include "support/vn_test.h"

using gauge_fake::fake;
using gauge_fake::Frame;
using gauge_fake::Sample;

namespace {

// The fake clock counts microseconds, and the times in these tests are given as offsets from
// kStart.
constexpr int64_t kSecond = 1000000;
// Must equal the initial clock_us of gauge_fake::Runtime, or the expected times below all shift.
constexpr int64_t kStart = 5 * kSecond;  // the fake clock's start
constexpr int64_t kLight = 0xEEF7F9, kDark = 0x121627;

// Each test starts with a fresh script, sets fields of fake(), runs the program or one of its
// functions, and then reads the log. A test that runs several cases calls reset() between them,
// because the clock and the log carry on otherwise.
class Gauge : public ::testing::Test {
 protected:
  void SetUp() override { gauge_fake::reset(); }

  // Runs the program to its end against the script.
  int64_t run() {
    // gauge_main returns once the scripted close, a quit event or a failure ends its loop; a loop
    // that ignores them is stopped by the call limit and reported as a runaway.
    const int64_t code = gauge_main();
    EXPECT_FALSE(fake().runaway) << "the program never ended";
    EXPECT_EQ(fake().live_blocks, 0) << "texts left unreleased";
    return code;
  }

  // The text shown in the send (left) or receive (right) box of a frame.
  static std::string shown(const Frame& f, bool receive) {
    // The boxes start at 22 and 92 for a width of 148 and scale with it: 44 and 184 at 296. Texts
    // drawn without a clip have -1 there and do not match.
    const int64_t left = (receive ? 92 : 22) * f.width / 148;
    for (const gauge_fake::Text& t : f.texts)
      if (t.clip[0] == left) return t.text;
    return "(none)";
  }

  // Every sample reports the next multiple of these counts.
  static void steady(int64_t received_per_sample, int64_t sent_per_sample) {
    // The counts are captured by value because the lambda is called long after this function has
    // returned. Sample 0 reports zero for both.
    fake().sample = [=](int64_t k) { return Sample{1, 7, k * received_per_sample, k * sent_per_sample}; };
  }
};

}  // namespace

TEST_F(Gauge, RatesReadAsMegabitsWithOneDecimal) {
  // The fake gives no framebuffer address until the overlay is open, so this comes before the read
  // of info.
  ASSERT_EQ(vn_fb_init_overlay("Link Gauge", 148, 30), 0);
  gen_fb_info info = {};
  ASSERT_EQ(gen_fb_info_read(&info), 0);
  // Rates are in megabits per second, and the unit is chosen after rounding: 0.99995 is 999.95 K,
  // which rounds to 1000.0 and so reads 1.0 M/s, while 0.99994 stays 999.9 K/s. The huge 1e13
  // would be 10000000000.0 G/s but is expected to stop at 1000000000.0.
  struct Case {
    double rate;
    int64_t have;
    const char* text;
  } cases[] = {
      {0, 1, "0.0 K/s"},
      {0.5, 1, "500.0 K/s"},
      {0.99995, 1, "1.0 M/s"},
      {0.99994, 1, "999.9 K/s"},
      {999.94, 1, "999.9 M/s"},
      {999.95, 1, "1.0 G/s"},
      {2500, 1, "2.5 G/s"},
      {1.25, 1, "1.3 M/s"},
      {1e13, 1, "1000000000.0 G/s"},
      {2500, 0, "-"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(vn_fb_fill(0), 0);  // a frame of its own
    // The rate is passed as the bit pattern of a double, which gen_bits makes and gen_double turns
    // back.
    EXPECT_EQ(gauge_draw_rate(&info, 22, 47, gen_bits(c.rate), c.have, 0x123456), 0);
    ASSERT_EQ(fake().frames.back().texts.size(), 1u) << c.rate;
    const gauge_fake::Text& t = fake().frames.back().texts[0];
    EXPECT_EQ(t.text, c.text) << c.rate;
    EXPECT_EQ(t.colour, 0x123456);
    EXPECT_EQ(t.clip[0], 22);
    EXPECT_EQ(t.clip[2], 69);
    EXPECT_EQ(gen_fb_clip.enabled, 0) << "clipping is off between texts";
  }
  EXPECT_EQ(fake().live_blocks, 0);
}

TEST_F(Gauge, A125000OctetSecondShowsOneMegabit) {
  // 125000 octets are 1000000 bits, which over one second make 1.0 M/s received; nothing is sent.
  steady(125000, 0);
  // The extra microsecond lets the sample at 3 seconds happen, since the window counts as closed
  // from close_at_us on. That makes four samples, at 0, 1, 2 and 3 seconds.
  fake().close_at_us = kStart + 3 * kSecond + 1;
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(fake().samples_at.size(), 4u);
  // The first sample has nothing to compare with; the rates then hold still,
  // so nothing is drawn again.
  ASSERT_EQ(fake().frames.size(), 2u);
  EXPECT_EQ(shown(fake().frames[0], false), "-");
  EXPECT_EQ(shown(fake().frames[0], true), "-");
  EXPECT_EQ(fake().frames[1].at_us, kStart + kSecond);
  EXPECT_EQ(shown(fake().frames[1], false), "0.0 K/s");
  EXPECT_EQ(shown(fake().frames[1], true), "1.0 M/s");
  EXPECT_EQ(fake().calls.back(), "vn_fb_close");
}

// Successive samples of gauge_sample_rates: whether rates are shown after
// each, and whether the window must change.
TEST_F(Gauge, RatesAreWithheldForOneIntervalAfterAnythingUnusual) {
  // at_us counts from kStart; have_rates is read from the sampler after the call, and changed is
  // what the call returns.
  struct Step {
    int64_t at_us;
    Sample sample;
    int64_t have_rates, changed;
  };
  // An unusual sample still becomes the new base: after 600 falls to 100 the rates are withheld,
  // and 100 to 200 shows them again. A failed sample leaves no base, so the good one at 4 seconds
  // is withheld too. Three seconds exactly is still a usable gap; one microsecond more is not.
  // Changed stays 0 while the rates remain withheld, as at the second failure.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"steady", {{0, {1, 7, 0, 0}, 0, 0}, {kSecond, {1, 7, 125000, 0}, 1, 1}, {2 * kSecond, {1, 7, 250000, 0}, 1, 0}}},
      {"another interface",
       {{0, {1, 7, 0, 0}, 0, 0},
        {kSecond, {1, 7, 125000, 0}, 1, 1},
        {2 * kSecond, {1, 8, 250000, 0}, 0, 1},
        {3 * kSecond, {1, 8, 375000, 0}, 1, 1}}},
      {"received count goes back",
       {{0, {1, 7, 500, 500}, 0, 0},
        {kSecond, {1, 7, 600, 600}, 1, 1},
        {2 * kSecond, {1, 7, 100, 700}, 0, 1},
        {3 * kSecond, {1, 7, 200, 800}, 1, 1}}},
      {"sent count goes back",
       {{0, {1, 7, 500, 500}, 0, 0}, {kSecond, {1, 7, 600, 499}, 0, 0}, {2 * kSecond, {1, 7, 700, 600}, 1, 1}}},
      {"a gap over three intervals",
       {{0, {1, 7, 0, 0}, 0, 0},
        {kSecond, {1, 7, 1000, 0}, 1, 1},
        {4 * kSecond + 1, {1, 7, 2000, 0}, 0, 1},
        {5 * kSecond + 1, {1, 7, 3000, 0}, 1, 1}}},
      {"a gap of exactly three intervals", {{0, {1, 7, 0, 0}, 0, 0}, {3 * kSecond, {1, 7, 3000, 0}, 1, 1}}},
      {"no time passed", {{0, {1, 7, 0, 0}, 0, 0}, {0, {1, 7, 10, 0}, 0, 0}, {kSecond, {1, 7, 20, 0}, 1, 1}}},
      {"failed samples",
       {{0, {1, 7, 0, 0}, 0, 0},
        {kSecond, {1, 7, 1000, 0}, 1, 1},
        {2 * kSecond, {0}, 0, 1},
        {3 * kSecond, {-1}, 0, 0},
        {4 * kSecond, {1, 7, 3000, 0}, 0, 0},
        {5 * kSecond, {1, 7, 4000, 0}, 1, 1}}},
  };
  for (const Case& c : cases) {
    gauge_fake::reset();
    std::vector<Sample> samples;
    for (const Step& s : c.steps) samples.push_back(s.sample);
    // The lambda refers to samples of this pass and has no bounds check, so it relies on one
    // sampling call per step; the next reset() discards it.
    fake().sample = [&](int64_t k) { return samples[k]; };
    // One sampler serves all steps of a case, because each result depends on the sample before it.
    gauge_sampler sampler = {};
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      EXPECT_EQ(gauge_sample_rates(&sampler, kStart + s.at_us), s.changed) << c.name << ", sample " << i;
      EXPECT_EQ(sampler.have_rates, s.have_rates) << c.name << ", sample " << i;
    }
  }
}

TEST_F(Gauge, RatesAreOctetsTimesEightPerMicrosecond) {
  // 250000 octets * 8 / 500000 microseconds = 4.0 and 62500 * 8 / 500000 = 1.0. Both are exact in
  // binary, so plain equality works.
  std::vector<Sample> samples = {{1, 7, 1000, 2000}, {1, 7, 1000 + 250000, 2000 + 62500}};
  fake().sample = [&](int64_t k) { return samples[k]; };
  gauge_sampler sampler = {};
  // The first call only sets the base for the next one.
  gauge_sample_rates(&sampler, kStart);
  EXPECT_EQ(gauge_sample_rates(&sampler, kStart + 500000), 1);
  EXPECT_EQ(gen_double(sampler.received_rate), 4.0);
  EXPECT_EQ(gen_double(sampler.sent_rate), 1.0);
  EXPECT_EQ(sampler.identity, 7);
  EXPECT_EQ(sampler.received, 251000);
  EXPECT_EQ(sampler.sent, 64500);
}

TEST_F(Gauge, AnAppearanceChangeRedrawsWithItsPaletteAtTheNextSample) {
  // The look changes at 2.5 seconds but is drawn at 3, with the next sample. The default samples
  // return 0, so the texts stay at a dash and cannot cause the second frame.
  fake().appearance = [](int64_t now) { return now < kStart + 2500000 ? 0 : 3; };
  fake().close_at_us = kStart + 5 * kSecond;
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(fake().frames.size(), 2u);
  EXPECT_EQ(fake().frames[0].background, kLight);
  EXPECT_EQ(fake().frames[1].background, kDark);
  EXPECT_EQ(fake().frames[1].at_us, kStart + 3 * kSecond);
  EXPECT_EQ(fake().frames[1].texts[0].colour, 0xF8F9FF);
}

TEST_F(Gauge, OnlyTheTranslucentLooksArePresentedAgainEveryHalfSecond) {
  for (int64_t appearance = 0; appearance <= 5; appearance++) {
    gauge_fake::reset();
    fake().appearance = [=](int64_t) { return appearance; };
    fake().close_at_us = kStart + 3 * kSecond;
    EXPECT_EQ(run(), 0);
    // Appearances 0 and 1 give six presents, from 0 to 2.5 seconds in half-second steps; the close
    // at 3 seconds comes before a seventh. The others give just the first. One frame in each case
    // shows that presenting again does not draw again.
    std::vector<int64_t> expected = {kStart};
    if (appearance <= 1)
      for (int64_t t = kStart + kSecond / 2; t < kStart + 3 * kSecond; t += kSecond / 2) expected.push_back(t);
    EXPECT_EQ(fake().presents_at, expected) << "appearance " << appearance;
    EXPECT_EQ(fake().frames.size(), 1u);
  }
}

TEST_F(Gauge, WaitsAreWholeMillisecondsRoundedUp) {
  // A pass reads the clock twice, so one read cost is gone when the wait is worked out: 1 leaves
  // 999999 microseconds, rounded up to 1000 ms, while 1000 leaves exactly 999 ms. With appearance
  // 0 the half second less 300 rounds up to 500. A cost of 1200000 passes the next sample time, so
  // there is nothing to wait for.
  struct Case {
    int64_t read_cost_us, appearance;
    int64_t first_wait;  // -1: none at all
  } cases[] = {
      {0, 2, 1000}, {1, 2, 1000}, {999, 2, 1000}, {1000, 2, 999}, {300, 0, 500}, {1200000, 2, -1},
  };
  for (const Case& c : cases) {
    gauge_fake::reset();
    fake().read_cost_us = c.read_cost_us;
    fake().appearance = [=](int64_t) { return c.appearance; };
    fake().close_at_us = kStart + 5 * kSecond;
    EXPECT_EQ(run(), 0);
    if (c.first_wait < 0) {
      EXPECT_TRUE(fake().waits_ms.empty()) << c.read_cost_us;
      EXPECT_GE(fake().samples_at.size(), 3u) << "a late pass samples without waiting";
    } else {
      ASSERT_FALSE(fake().waits_ms.empty()) << c.read_cost_us;
      EXPECT_EQ(fake().waits_ms[0], c.first_wait) << c.read_cost_us;
    }
  }
}

TEST_F(Gauge, AResizeRedrawsAtOnceAtTheNewSize) {
  // The resize falls between the samples at 1 and 2 seconds, so a frame at 1.5 can only come from
  // it. Doubling the window doubles the text size from 14 to 28 and takes the clip down to 60.
  fake().resizes = {{kStart + 1500000, 296, 60}};
  fake().close_at_us = kStart + 2 * kSecond;
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(fake().frames.size(), 2u);
  const Frame& f = fake().frames[1];
  EXPECT_EQ(f.at_us, kStart + 1500000) << "the resize wakes the wait";
  EXPECT_EQ(f.width, 296);
  EXPECT_EQ(shown(f, true), "-");
  EXPECT_EQ(f.texts[0].clip[3], 60);
  EXPECT_EQ(f.texts[0].size, 28);
}

// Of these events only kind 16 with code 2 ends the program. It arrives at 1.5 seconds, so the
// last sample is the one at 1 second; otherwise sampling goes on to 3, just before the close at 4.
TEST_F(Gauge, TheTrayIconsMiddleClickQuitsAndItsOtherEventsChangeNothing) {
  struct Case {
    int64_t kind, code;
    bool quits;
  } cases[] = {{16, 2, true}, {16, 1, false}, {16, 3, false}, {3, 2, false}, {6, 2, false}};
  for (const Case& c : cases) {
    gauge_fake::reset();
    fake().events = {{kStart + 1500000, c.kind, c.code}};
    fake().close_at_us = kStart + 4 * kSecond;
    EXPECT_EQ(run(), 0);
    const int64_t last_sample = fake().samples_at.back();
    EXPECT_EQ(last_sample, c.quits ? kStart + kSecond : kStart + 3 * kSecond) << c.kind << "/" << c.code;
    EXPECT_EQ(fake().calls.back(), "vn_fb_close");
  }
}

TEST_F(Gauge, WithoutAnOverlayTheProgramSaysSoAndEndsWith1) {
  fake().open_result = -1;
  int64_t code = 0;
  // capture_stdout returns the printed text, so the exit code comes out through the captured
  // variable.
  const std::string out = vn_test::capture_stdout([&] { code = run(); });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "Cannot open the link gauge on this desktop.\n");
  // A window that did not open must not be polled or closed, so opening is the only call.
  EXPECT_EQ(fake().calls, std::vector<std::string>{"vn_fb_init_overlay"});
}

TEST_F(Gauge, AFailingRuntimeCallClosesTheWindowAndEndsWith2) {
  // nth picks which call fails, counted from 1 over the whole run, so the same export can fail in
  // the first pass or in a later one.
  struct Case {
    const char* call;
    int64_t nth;
    int64_t appearance;
  } cases[] = {
      {"vn_fb_sync_resize", 1, 0},
      {"vn_fb_sync_resize", 3, 0},
      {"vn_fb_time_us", 1, 0},
      {"vn_fb_time_us", 2, 0},  // the second reading of a pass
      {"vn_fb_time_us", 6, 2},
      {"vn_fb_overlay_appearance", 1, 0},
      {"vn_fb_overlay_appearance", 2, 0},
      {"vn_fb_wait_events_ms", 1, 0},
      {"vn_fb_fill", 1, 0},
      {"vn_fb_text_bounds", 2, 0},
      {"vn_fb_present_rect", 1, 0},
      {"vn_fb_present_rect", 2, 0},  // the re-present
  };
  for (const Case& c : cases) {
    gauge_fake::reset();
    fake().fail_at[c.call] = c.nth;
    fake().appearance = [=](int64_t) { return c.appearance; };
    // Far later than the failures, so that the failure and not the scripted close ends the run.
    fake().close_at_us = kStart + 10 * kSecond;
    int64_t code = 0;
    const std::string out = vn_test::capture_stdout([&] { code = run(); });
    EXPECT_EQ(code, 2) << c.call << " #" << c.nth;
    EXPECT_EQ(out, "") << c.call;
    EXPECT_EQ(fake().calls.back(), "vn_fb_close") << c.call;
    // A count equal to nth shows that the failing call was neither retried nor reached again on
    // the way out.
    EXPECT_EQ(fake().count(c.call), c.nth) << c.call << ": it ends at the failure";
  }
}

TEST_F(Gauge, TheTrayIsAskedForOnlyByAnotherKindOfWindowLayer) {
  // Flag 0x800 alone does not decide: 0x97FD | 0x4800 contains it and no tray is asked for, while
  // 0x0802 and 0x0800 ask. 0x0002 lacks the flag and does not.
  struct Case {
    int64_t caps;
    bool asks;
  } cases[] = {{0x97FD, false}, {0x97FD | 0x4800, false}, {0x0802, true}, {0x0800, true}, {0x0002, false}};
  for (const Case& c : cases) {
    gauge_fake::reset();
    fake().caps = c.caps;
    // The window already counts as closed when first asked, so the tray request has to happen
    // outside the loop's passes.
    fake().close_at_us = kStart;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(fake().tray_tips, c.asks ? std::vector<std::string>{"Link Gauge"} : std::vector<std::string>{})
        << std::hex << c.caps;
  }
}

TEST_F(Gauge, CapabilityMasksArePositiveFlagsAboveTheKindField) {
  // Every bit of the mask must be present: 0x0800 lacks half of 0xC00. A mask that reaches into
  // the low field is refused, so 0x801 gives 0 although 0x9FFD has both bits, and 0x804 gives 1.
  // Masks that are zero or negative give 0 even when all bits of caps are set.
  struct Case {
    int64_t caps, mask, has;
  } cases[] = {
      {0x97FD, 0x800, 0}, {0x9FFD, 0x800, 1}, {0x9FFD, 0x804, 1}, {0x9FFD, 0x801, 0},
      {-1, 0, 0},         {-1, INT64_MIN, 0}, {0x0C00, 0xC00, 1}, {0x0800, 0xC00, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(gen_caps_has(c.caps, c.mask), c.has) << std::hex << c.caps << " " << c.mask;
}
