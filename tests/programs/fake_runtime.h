// A scriptable stand-in for the 28 runtime exports that the link gauge
// imports: the test sets the clock, the samples, the appearance, the events,
// the sizes and the calls that fail, and reads back what the program drew,
// presented and waited for.  Time is virtual: a wait moves the clock on to
// its end or to the next scripted event, so a run of seconds takes none.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace gauge_fake {

struct Sample {
  int64_t result = 0;  // what vn_net_interface_sample returns
  int64_t identity = 0, received = 0, sent = 0;
};

struct Text {
  std::string text;
  int64_t x, y, colour, size;
  int64_t clip[4];  // left, top, right, bottom; all -1 without a clip
};

// One frame: from a fill of the background to the next.
struct Frame {
  int64_t at_us;
  int64_t background;
  int64_t width, height;
  std::vector<Text> texts;
};

struct Runtime {
  // ---- The script ----
  int64_t open_result = 0;  // of vn_fb_init_overlay
  int64_t caps = 0x97FD;    // vn_fb_desktop_caps
  int64_t width = 148, height = 30;
  int64_t clock_us = 5000000;       // the monotonic clock
  int64_t read_cost_us = 0;         // each reading of the clock moves it on by this
  int64_t close_at_us = INT64_MAX;  // the user closes the window then
  std::function<int64_t(int64_t now_us)> appearance = [](int64_t) { return 0; };
  // The k-th call (from 0) of vn_net_interface_sample.
  std::function<Sample(int64_t k)> sample = [](int64_t) { return Sample{}; };
  struct Event {
    int64_t at_us, kind, code;
  };
  std::vector<Event> events;  // queued by the first pump at or after their time
  struct Resize {
    int64_t at_us, width, height;
  };
  std::vector<Resize> resizes;  // adopted by vn_fb_sync_resize
  // Call name -> the number (from 1) of its call that fails.
  std::map<std::string, int64_t> fail_at;

  // ---- What happened ----
  std::vector<std::string> calls;  // every export called, in order
  std::vector<Frame> frames;
  std::vector<int64_t> presents_at;  // the clock at each present
  std::vector<int64_t> waits_ms;
  std::vector<int64_t> samples_at;  // the clock at each sample
  std::vector<std::string> tray_tips;
  int64_t live_blocks = 0;  // vn_native_malloc minus vn_native_free
  bool open = false;
  bool runaway = false;  // the program never ended; the fake closed the window

  int64_t count(const std::string& name) const;
  // True when this call of name is the scripted failure.
  bool fails(const std::string& name);

  std::vector<uint32_t> pixels;
  size_t next_event = 0, next_resize = 0;
  std::vector<Event> queued;
};

// The state the fake exports work on; reset() starts a new script.
Runtime& fake();
void reset();

}  // namespace gauge_fake
