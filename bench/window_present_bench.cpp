// Presenting a 1920 x 1080 framebuffer 1:1 on an X server of the
// benchmark's own (Xvfb), against its outside anchor in the same run: a raw
// loop of XShmPutImage of one shared-memory image, each put waited for
// (goal: 0.9x the anchor's frames per second or better).  Both end every
// measured stretch with a round trip, so the server's work is counted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>

#include "desktop/x11.h"
#include "window/window.h"
#include "xvfb.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

bool server() { return vn_bench::xvfb(); }

void frames(benchmark::State& state) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_present_1080p(benchmark::State& state) {
  static bool opened = server() && vn_fb_init_ex("Bench", kWidth, kHeight) == 0;
  if (!opened) return state.SkipWithError("no X server");
  auto* px = static_cast<uint32_t*>(vn_fb_addr());
  for (int i = 0; i < kWidth * kHeight; i++) px[i] = static_cast<uint32_t>(i);
  Display* dpy = vnp_x11_self()->d.dpy;
  for (auto _ : state) {
    if (vn_fb_present_rect(0, 0, kWidth, kHeight) != 0) return state.SkipWithError("present failed");
  }
  vnp_x.XSync(dpy, False);
  frames(state);
}
BENCHMARK(BM_present_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_present_anchor_xshmputimage(benchmark::State& state) {
  if (!server() || !vnp_x11_libraries_load()) return state.SkipWithError("no X server");
  static vnp_x11_display d{};
  static bool open = vnp_x11_display_open(&d);
  if (!open || !d.shm) return state.SkipWithError("no MIT-SHM");
  Display* dpy = d.dpy;
  XSetWindowAttributes a{};
  a.background_pixmap = None;
  const Window w = vnp_x.XCreateWindow(dpy, d.root, 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWBackPixmap, &a);
  vnp_x.XMapWindow(dpy, w);
  XShmSegmentInfo shm{};
  XImage* im = vnp_x.XShmCreateImage(dpy, DefaultVisual(dpy, d.screen), 24, ZPixmap, nullptr, &shm, kWidth, kHeight);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(im->bytes_per_line) * kHeight, IPC_CREAT | 0600);
  shm.shmaddr = im->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  vnp_x.XShmAttach(dpy, &shm);
  vnp_x.XSync(dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  auto* px = reinterpret_cast<uint32_t*>(im->data);
  for (int i = 0; i < kWidth * kHeight; i++) px[i] = static_cast<uint32_t>(i);
  const GC gc = vnp_x.XCreateGC(dpy, w, 0, nullptr);
  for (auto _ : state) {
    vnp_x.XShmPutImage(dpy, w, gc, im, 0, 0, 0, 0, kWidth, kHeight, True);
    // Each put is waited for before the image is put again.
    XEvent ev;
    do vnp_x.XNextEvent(dpy, &ev);
    while (ev.type != d.shm_event + ShmCompletion);
  }
  vnp_x.XSync(dpy, False);
  frames(state);
  vnp_x.XFreeGC(dpy, gc);
  vnp_x.XShmDetach(dpy, &shm);
  shmdt(shm.shmaddr);
  vnp_x.XDestroyWindow(dpy, w);
  vnp_x.XSync(dpy, False);
}
BENCHMARK(BM_present_anchor_xshmputimage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
