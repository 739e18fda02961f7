/*
 * Runs programs as children of the test, over three pipes or on a pseudo-terminal, and collects
 * their output and the way they ended. Both runners prepare arguments and environment before
 * forking, read in a poll loop until end of output or the deadline, and leave it to finish() to
 * kill if needed and reap. The remaining helpers capture what this process itself prints and read
 * whole files.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "vn_test.h"

extern char** environ;

namespace vn_test {
namespace {

// Monotonic, so setting the system clock cannot stretch or cut a deadline.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sets exit_code or signal, never both. A child killed here still goes through the wait, so it
// leaves no zombie and reports SIGKILL as its signal.
void finish(pid_t pid, ChildResult& r, bool kill_it) {
  if (kill_it) {
    kill(pid, SIGKILL);
    r.timed_out = true;
  }
  int status = 0;
  // Giving up on EINTR would leave status at 0, which reads as a normal exit with code 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

}  // namespace

// Lays out strings_ as the arguments, then the inherited variables that env does not name, then
// env's own NAME=value entries. An entry without "=" removes a variable: "HOME" drops the
// inherited HOME and adds nothing.
ExecArgs::ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  strings_ = argv;
  const size_t args = strings_.size();
  for (char** e = environ; *e != nullptr; e++) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const std::string& c : env) changed |= c.substr(0, c.find('=')) == name;
    if (!changed) strings_.push_back(entry);
  }
  for (const std::string& c : env)
    if (c.find('=') != std::string::npos) strings_.push_back(c);
  // Pointers are taken only once strings_ is complete, because a later push_back could move the
  // strings and leave them dangling.
  for (size_t i = 0; i < strings_.size(); i++) (i < args ? argv_ : envp_).push_back(strings_[i].data());
  argv_.push_back(nullptr);
  envp_.push_back(nullptr);
}

// Returns to no caller: execvpe comes back only on failure, and _exit then ends the child without
// running the parent's exit handlers or flushing its copied stdio buffers.
void ExecArgs::exec() const {
  if (argv_[0] != nullptr) execvpe(argv_[0], argv_.data(), envp_.data());
  _exit(127);
}

std::string helper_path(const std::string& name) { return std::string(VN_HELPER_DIR) + "/vn_helper_" + name; }
std::string bin_path(const std::string& name) { return std::string(VN_BIN_DIR) + "/" + name; }

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& opts) {
  ChildResult r;
  int in[2], out[2], err[2];
  // Close-on-exec rids the child of the original pipe ends, while the dup2 copies on 0, 1 and 2
  // survive. Otherwise the child would hold the write end of its own input and never see it end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  // Writing to a child that has closed its input must fail with EPIPE, not kill the test process.
  signal(SIGPIPE, SIG_IGN);
  // Built before the fork, so the child need not allocate while another thread's lock on the heap
  // may have been copied.
  const ExecArgs exec(argv, opts.env);
  pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    exec.exec();
  }
  r.started = true;
  // While the parent held these write ends, out and err could never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  size_t written = 0;
  int fds[3] = {in[1], out[0], err[0]};
  // With no input the child sees end of file at once; poll skips an entry whose descriptor is -1.
  if (opts.input.empty()) {
    close(fds[0]);
    fds[0] = -1;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  int64_t deadline = now_ms() + opts.timeout_ms;
  // Runs until both outputs reach end of file, which is not the same as the child's exit: a
  // grandchild that inherited them keeps the loop going until the deadline.
  while (fds[1] >= 0 || fds[2] >= 0) {
    struct pollfd p[3];
    for (int i = 0; i < 3; i++) {
      p[i].fd = fds[i];
      p[i].events = i == 0 ? POLLOUT : POLLIN;
      p[i].revents = 0;
    }
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    if (poll(p, 3, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (fds[0] >= 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[0], opts.input.data() + written, opts.input.size() - written);
      if (n > 0) written += size_t(n);
      if (n < 0 || written == opts.input.size()) {
        close(fds[0]);
        fds[0] = -1;
      }
    }
    for (int i = 1; i < 3; i++) {
      if (fds[i] >= 0 && (p[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        char buf[65536];
        ssize_t n = read(fds[i], buf, sizeof buf);
        if (n > 0) (i == 1 ? r.out : r.err).append(buf, size_t(n));
        else if (n == 0 || errno != EINTR) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
    }
  }
  // An output still open means the loop broke off early, so finish() must kill the child before
  // waiting for it.
  bool timed_out = fds[1] >= 0 || fds[2] >= 0;
  for (int fd : fds)
    if (fd >= 0) close(fd);
  finish(pid, r, timed_out);
  return r;
}

ChildResult run_in_pty(const std::vector<std::string>& argv, const ChildOptions& opts) {
  ChildResult r;
  int master = -1;
  struct winsize ws = {24, 80, 0, 0};
  const ExecArgs exec(argv, opts.env);
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return r;
  if (pid == 0) {
    // Raw output: keep the child's bytes as they are (no LF -> CRLF).
    struct termios t;
    if (tcgetattr(0, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(0, TCSANOW, &t);
    }
    exec.exec();
  }
  r.started = true;
  if (!opts.input.empty()) {
    ssize_t n = write(master, opts.input.data(), opts.input.size());
    (void)n;
  }
  int64_t deadline = now_ms() + opts.timeout_ms;
  bool done = false;
  while (!done) {
    int64_t left = deadline - now_ms();
    if (left <= 0) break;
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) r.out.append(buf, size_t(n));
      else if (n == 0 || errno != EINTR) done = true;  // EIO once the child has gone
    }
  }
  close(master);
  finish(pid, r, !done);
  return r;
}

// Swaps descriptor 1 itself, so direct writes and output of child processes are caught as well as
// stdio. The first flush keeps earlier text out of the capture; the second brings fn's buffered
// text in before the descriptor is restored. A file, unlike a pipe, cannot fill up and block fn.
std::string capture_stdout(const std::function<void()>& fn) {
  fflush(stdout);
  char path[] = "/tmp/vn_capture_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  // The file lives on through fd alone, so nothing stays in /tmp even if fn ends the process.
  unlink(path);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string read_file(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fd);
  return out;
}

}  // namespace vn_test
