// The fake runtime's 28 exports over the script in gauge_fake::Runtime.
#include "programs/fake_runtime.h"

#include <algorithm>
#include <cstdlib>

#include "linkgauge/gauge.h"

namespace gauge_fake {

namespace {

// A program stuck in its loop ends here instead of hanging the test.
constexpr size_t kMaxCalls = 2000000;

// Made by the first fake() or by reset(), and deleted by reset(), so a Runtime& kept across a
// reset() no longer refers to a live object.
Runtime* g_runtime = nullptr;

}  // namespace

// What every export does first: note the call.

Runtime& note(const char* name) {
  // The call is logged before the export does its work, so fails() and count() already include the
  // call in progress.
  Runtime& r = fake();
  r.calls.push_back(name);
  // Call 2000001 trips this. Clearing open makes the next vn_fb_is_open answer 0, which lets a
  // loop that tests it end, and runaway tells the test why.
  if (r.calls.size() > kMaxCalls) {
    r.runaway = true;
    r.open = false;
  }
  return r;
}

// Pixels start again at 0 and the vector may move its storage, so an address taken from vn_fb_addr
// before a change of size must be read again.
void size_surface(Runtime& r, int64_t width, int64_t height) {
  r.width = width;
  r.height = height;
  r.pixels.assign(static_cast<size_t>(width * height), 0);
}

// Adds the text to the latest frame. Text drawn before the first fill has no frame to join and is
// dropped.
void record_text(Runtime& r, int64_t x, int64_t y, const char* text, int64_t colour, int64_t size,
                 const int64_t* clip) {
  // A clip of four -1 marks a text drawn without one; otherwise the caller's array must hold four
  // values.
  Text t{text, x, y, colour, size, {-1, -1, -1, -1}};
  if (clip != nullptr) std::copy(clip, clip + 4, t.clip);
  if (!r.frames.empty()) r.frames.back().texts.push_back(t);
}

int64_t Runtime::count(const std::string& name) const { return std::count(calls.begin(), calls.end(), name); }

// Works only after note() has logged the call: with fail_at 1 the first call sees a count of 1 and
// fails. The count moves on with the next call, so just that one call fails.
bool Runtime::fails(const std::string& name) {
  auto it = fail_at.find(name);
  return it != fail_at.end() && count(name) == it->second;
}

Runtime& fake() {
  if (g_runtime == nullptr) g_runtime = new Runtime();
  return *g_runtime;
}

void reset() {
  delete g_runtime;
  g_runtime = new Runtime();
}

}  // namespace gauge_fake

using gauge_fake::note;
using gauge_fake::Runtime;
using gauge_fake::size_surface;

// ---- Windows, events and time ----------------------------------------------

VN_API int64_t vn_fb_init_overlay(const char* title, int64_t width, int64_t height) {
  Runtime& r = note("vn_fb_init_overlay");
  if (r.open_result != 0 || std::string(title) != "Link Gauge" || width != 148 || height != 30) return r.open_result;
  r.open = true;
  // The surface takes the script's size, which a test can set before the program opens its window.
  size_surface(r, r.width, r.height);
  return 0;
}

VN_API int64_t vn_fb_desktop_caps(void) { return note("vn_fb_desktop_caps").caps; }

// The request is refused with -3 whatever is asked; the tip is recorded only when the icon is
// being turned on.
VN_API int64_t vn_fb_tray(const char* tip, int64_t on) {
  Runtime& r = note("vn_fb_tray");
  if (on == 1) r.tray_tips.push_back(tip);
  return -3;
}

VN_API int64_t vn_fb_is_open(void) {
  Runtime& r = note("vn_fb_is_open");
  // The scripted close takes effect when the program asks, and a clock exactly at close_at_us
  // already counts as closed.
  if (r.clock_us >= r.close_at_us) r.open = false;
  return r.open ? 1 : 0;
}

VN_API int64_t vn_fb_close(void) {
  note("vn_fb_close").open = false;
  return 0;
}

VN_API int64_t vn_fb_pump_events(void) {
  Runtime& r = note("vn_fb_pump_events");
  int64_t n = 0;
  // Stops at the first event that is not yet due, so a script must list its events in order of
  // time. next_event moves past what was queued, so an event is delivered once.
  for (; r.next_event < r.events.size() && r.events[r.next_event].at_us <= r.clock_us; r.next_event++, n++)
    r.queued.push_back(r.events[r.next_event]);
  return n;
}

VN_API int64_t vn_fb_poll_event(int64_t* event, int64_t capacity) {
  Runtime& r = note("vn_fb_poll_event");
  // A record fills seven slots, so a smaller buffer is refused before anything is taken off the
  // queue.
  if (capacity < 7) return -1;
  if (r.queued.empty()) return 0;
  const Runtime::Event e = r.queued.front();
  r.queued.erase(r.queued.begin());
  // Kind and code come from the script, the rest is fixed: kind 16 with code 2 gives 16, 2, 100,
  // 200, 0, 0, 0.
  const int64_t record[7] = {e.kind, e.code, 100, 200, 0, 0, 0};
  std::copy(record, record + 7, event);
  return 1;
}

VN_API int64_t vn_fb_sync_resize(void) {
  Runtime& r = note("vn_fb_sync_resize");
  if (r.fails("vn_fb_sync_resize")) return -1;
  // Adopts at most one resize per call, in list order; two that are both due take two calls.
  if (r.next_resize < r.resizes.size() && r.resizes[r.next_resize].at_us <= r.clock_us) {
    const Runtime::Resize& s = r.resizes[r.next_resize++];
    size_surface(r, s.width, s.height);
    return 1;
  }
  return 0;
}

VN_API int64_t vn_fb_time_us(void) {
  Runtime& r = note("vn_fb_time_us");
  if (r.fails("vn_fb_time_us")) return -1;
  // Returns the time before adding the cost: with a cost of 300 the first reading is 5000000 and
  // the second 5000300.
  const int64_t now = r.clock_us;
  r.clock_us += r.read_cost_us;
  return now;
}

VN_API int64_t vn_fb_overlay_appearance(void) {
  Runtime& r = note("vn_fb_overlay_appearance");
  if (r.fails("vn_fb_overlay_appearance")) return -1;
  return r.appearance(r.clock_us);
}

VN_API int64_t vn_fb_wait_events_ms(int64_t milliseconds) {
  Runtime& r = note("vn_fb_wait_events_ms");
  // Logged before the failure check, so a wait that fails still shows in waits_ms, while the clock
  // stays where it was.
  r.waits_ms.push_back(milliseconds);
  if (r.fails("vn_fb_wait_events_ms")) return -1;
  // Input, a resize or the user's close ends the wait early.
  int64_t until = r.clock_us + milliseconds * 1000;
  // The max keeps the clock from going back when an event is already due; the wait then ends at
  // once. From 6000000, a wait of 1000 ms with an event at 6500000 ends at 6500000 and returns 0.
  if (r.next_event < r.events.size()) until = std::min(until, std::max(r.clock_us, r.events[r.next_event].at_us));
  if (r.next_resize < r.resizes.size()) until = std::min(until, std::max(r.clock_us, r.resizes[r.next_resize].at_us));
  until = std::min(until, std::max(r.clock_us, r.close_at_us));
  // Something due exactly at the end of the wait does not shorten it, so that counts as a full
  // wait and returns 1.
  const bool input = until < r.clock_us + milliseconds * 1000;
  r.clock_us = until;
  return input ? 0 : 1;
}

// ---- The framebuffer and drawing -------------------------------------------

VN_API void* vn_fb_addr(void) {
  Runtime& r = note("vn_fb_addr");
  // There is no framebuffer address before the window opens or after it closes.
  return r.open ? r.pixels.data() : nullptr;
}
VN_API int64_t vn_fb_width(void) { return note("vn_fb_width").width; }
VN_API int64_t vn_fb_height(void) { return note("vn_fb_height").height; }
// Pitch is in bytes: four per pixel, with no padding between rows.
VN_API int64_t vn_fb_pitch(void) { return note("vn_fb_pitch").width * 4; }
VN_API int64_t vn_fb_bpp(void) {
  note("vn_fb_bpp");
  return 32;
}
VN_API int64_t vn_fb_host_windowing(void) {
  note("vn_fb_host_windowing");
  return 1;
}

VN_API int64_t vn_fb_fill(int64_t color) {
  Runtime& r = note("vn_fb_fill");
  if (r.fails("vn_fb_fill")) return -1;
  // Starts a new frame, which collects the texts drawn until the next fill. A fill scripted to
  // fail leaves no frame behind.
  r.frames.push_back({r.clock_us, color, r.width, r.height, {}});
  return 0;
}

VN_API int64_t vn_fb_fill_rect(int64_t, int64_t, int64_t, int64_t, int64_t) {
  note("vn_fb_fill_rect");
  return 0;
}

VN_API int64_t vn_fb_fill_rounded_clip(int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, const int64_t*) {
  note("vn_fb_fill_rounded_clip");
  return 0;
}

// Ink of a text: 2/5 of the size per byte, from a tenth of the size in, and
// from a fifth to four fifths of the size down.
VN_API int64_t vn_fb_text_bounds(const char* text, int64_t size, int64_t, const char*, int64_t* bounds) {
  Runtime& r = note("vn_fb_text_bounds");
  if (r.fails("vn_fb_text_bounds")) return -1;
  // Seven bytes at size 14 give left 1, top 2, right 1 + 7 * 14 * 2 / 5 = 40 and bottom 11, so the
  // returned width is 39. Whole-number division makes the results exact for tests.
  const int64_t n = static_cast<int64_t>(std::string(text).size());
  bounds[0] = size / 10;
  bounds[1] = size / 5;
  bounds[2] = size / 10 + n * size * 2 / 5;
  bounds[3] = size * 4 / 5;
  return bounds[2] - bounds[0];
}

VN_API int64_t vn_fb_text_style(int64_t x, int64_t y, const char* text, int64_t color, int64_t size, int64_t,
                                const char*) {
  Runtime& r = note("vn_fb_text_style");
  gauge_fake::record_text(r, x, y, text, color, size, nullptr);
  return 0;
}

VN_API int64_t vn_fb_text_style_clip(int64_t x, int64_t y, const char* text, int64_t color, int64_t size, int64_t,
                                     const char*, const int64_t* clip) {
  Runtime& r = note("vn_fb_text_style_clip");
  gauge_fake::record_text(r, x, y, text, color, size, clip);
  return 0;
}

VN_API int64_t vn_fb_present(void) {
  Runtime& r = note("vn_fb_present");
  r.presents_at.push_back(r.clock_us);
  return 0;
}

VN_API int64_t vn_fb_present_rect(int64_t x, int64_t y, int64_t w, int64_t h) {
  Runtime& r = note("vn_fb_present_rect");
  if (r.fails("vn_fb_present_rect")) return -1;
  // Accepts only a present of the whole surface at its current size; a stale size after a resize
  // would be refused and not recorded.
  if (x != 0 || y != 0 || w != r.width || h != r.height) return -1;
  r.presents_at.push_back(r.clock_us);
  return 0;
}

// ---- Interface sampling and memory -----------------------------------------

VN_API int64_t vn_net_interface_sample(vn_net_interface_stats* stats, char* name, int64_t capacity) {
  Runtime& r = note("vn_net_interface_sample");
  if (stats == nullptr || name == nullptr || capacity < 1) return -1;
  name[0] = 0;
  // The number of samples so far is the index k, so it must be read before the push below. Calls
  // refused for bad arguments do not use up an index.
  const gauge_fake::Sample s = r.sample(static_cast<int64_t>(r.samples_at.size()));
  r.samples_at.push_back(r.clock_us);
  // The counters are written only on a result of 1; on other results the caller's stats stay as
  // they were and the name is empty.
  if (s.result == 1) {
    *stats = {static_cast<uint64_t>(s.identity), static_cast<uint64_t>(s.received), static_cast<uint64_t>(s.sent)};
    snprintf(name, static_cast<size_t>(capacity), "%s", "veth0");
  }
  return s.result;
}

VN_API void* vn_native_malloc(int64_t size) {
  Runtime& r = note("vn_native_malloc");
  if (size <= 0) return nullptr;
  // Only blocks really asked for are counted, and freeing null is not, so a balance of 0 at the
  // end means as many frees as allocations.
  r.live_blocks++;
  return malloc(static_cast<size_t>(size));
}

VN_API void vn_native_free(void* block) {
  Runtime& r = note("vn_native_free");
  if (block != nullptr) r.live_blocks--;
  free(block);
}
