// Reading 10 MB of text from the X CLIPBOARD on a server of the benchmark's
// own (Xvfb), owned by `xclip -i`: vn_fb_clipboard_get_text into a buffer
// against its outside anchor in the same run, `xclip -o` reading the same
// owner to its end (goal: 1.2x the anchor's time or less).  Both go through
// INCR; the anchor's time includes starting xclip, as a program asking for
// the clipboard that way pays it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "window/window.h"

extern char** environ;

namespace {

constexpr size_t kSize = 10 * 1024 * 1024;
constexpr int kPatienceMs = 20000;

pid_t g_children[2];
int g_child_count = 0;

void stop_children() {
  for (int i = 0; i < g_child_count; i++) {
    kill(g_children[i], SIGTERM);
    waitpid(g_children[i], nullptr, 0);
  }
}

// Starts a program found on PATH with its standard output on a pipe and
// nothing else of ours: its pid, or -1.
pid_t start(const std::vector<std::string>& argv, int* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&io, fds[1], 1);
  posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &io, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&io);
  close(fds[1]);
  *out = fds[0];
  return pid;
}

void keep(pid_t pid) {
  if (g_child_count == 0) atexit(stop_children);
  if (g_child_count < 2) g_children[g_child_count++] = pid;
}

// Xvfb, a window, and xclip owning 10 MB of text; false without them.
bool environment() {
  static bool ready = [] {
    int fd = -1;
    keep(start({"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x800x24"}, &fd));
    std::string number;
    char c;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, kPatienceMs) == 1 && read(fd, &c, 1) == 1 && c != '\n') number += c;
    close(fd);
    if (number.empty()) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    if (vn_fb_init_ex("Clipboard", 200, 100) != 0) return false;
    char path[] = "/tmp/vn_clip_benchXXXXXX";
    const int file = mkstemp(path);
    if (file < 0) return false;
    std::string text(kSize, 'x');
    for (size_t i = 0; i < kSize; i++) text[i] = static_cast<char>('a' + i * 7 % 26);
    const bool written = write(file, text.data(), kSize) == static_cast<ssize_t>(kSize);
    close(file);
    int out = -1;
    keep(start({"xclip", "-i", "-quiet", "-selection", "clipboard", "-t", "UTF8_STRING", path}, &out));
    close(out);
    // The owner is there once a read gives the whole text.
    const int64_t deadline = vnp_tick_ms() + kPatienceMs;
    while (written && vn_fb_clipboard_get_text(nullptr, 0) != static_cast<int64_t>(kSize) && vnp_tick_ms() < deadline)
      vn_fb_pump_events();
    unlink(path);
    return written && vn_fb_clipboard_get_text(nullptr, 0) == static_cast<int64_t>(kSize);
  }();
  return ready;
}

void BM_clipboard_get_10mb(benchmark::State& state) {
  if (!environment()) return state.SkipWithError("no X server or xclip");
  std::vector<char> buf(kSize + 1);
  for (auto _ : state) {
    if (vn_fb_clipboard_get_text(buf.data(), static_cast<int64_t>(buf.size())) != static_cast<int64_t>(kSize))
      return state.SkipWithError("the text did not come");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_clipboard_get_10mb)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_clipboard_anchor_xclip_out_10mb(benchmark::State& state) {
  if (!environment()) return state.SkipWithError("no X server or xclip");
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    int fd = -1;
    const pid_t pid = start({"xclip", "-o", "-selection", "clipboard"}, &fd);
    size_t got = 0;
    for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) got += static_cast<size_t>(n);
    close(fd);
    waitpid(pid, nullptr, 0);
    if (got != kSize) return state.SkipWithError("xclip read short");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_clipboard_anchor_xclip_out_10mb)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
