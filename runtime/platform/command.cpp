// Shell commands and programs started with posix_spawn, waited for and piped.
#include "platform/command.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

struct vnp_command_pipe {
  pid_t pid;
  int fd;
};

namespace {

int64_t decode_status(int status) {
  // A wait status, turned into the exit code a program expects.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int64_t wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return decode_status(status);
}

// Starts a program, its standard output on `out_fd` when that is not -1 and
// its standard input from /dev/null when asked.  The child gets SIGPIPE back
// at its default: the runtime ignores it for its own pipes and sockets, and a
// pipeline such as "yes | head -1" must still end quietly.
bool spawn(const char* path, const char* const* argv, bool search_path, int out_fd, bool no_input, pid_t* pid) {
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (no_input) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  char* const* args = const_cast<char* const*>(argv);
  int rc = search_path ? posix_spawnp(pid, path, &actions, &attr, args, environ)
                       : posix_spawn(pid, path, &actions, &attr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

constexpr char kShell[] = "/bin/sh";

bool spawn_shell(const char* command, int out_fd, pid_t* pid) {
  const char* argv[] = {"sh", "-c", command, nullptr};
  return spawn(kShell, argv, false, out_fd, false, pid);
}

// A pipe whose write end is the child's standard output.
vnp_command_pipe* open_read(const char* path, const char* const* argv, bool search_path, bool no_input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  auto* p = static_cast<vnp_command_pipe*>(std::malloc(sizeof(vnp_command_pipe)));
  if (!p || !spawn(path, argv, search_path, fds[1], no_input, &p->pid)) {
    std::free(p);
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  close(fds[1]);
  p->fd = fds[0];
  return p;
}

}  // namespace

int64_t vnp_command_run(const char* command) {
  pid_t pid;
  if (!spawn_shell(command, -1, &pid)) return -1;
  return wait_for(pid);
}

vnp_command_pipe* vnp_command_open_read(const char* command) {
  const char* argv[] = {"sh", "-c", command, nullptr};
  return open_read(kShell, argv, false, false);
}

int64_t vnp_command_read(vnp_command_pipe* p, void* buf, int64_t n) {
  if (n <= 0) return 0;
  for (;;) {
    ssize_t got = read(p->fd, buf, static_cast<size_t>(n));
    if (got >= 0) return got;
    if (errno != EINTR) return 0;
  }
}

int64_t vnp_command_close(vnp_command_pipe* p) {
  close(p->fd);
  int64_t status = wait_for(p->pid);
  std::free(p);
  return status;
}

vnp_command_pipe* vnp_program_open_read(const char* const* argv) {
  vnp_command_pipe* p = open_read(argv[0], argv, true, true);
  if (p) fcntl(p->fd, F_SETFL, O_NONBLOCK);
  return p;
}

int64_t vnp_command_fd(const vnp_command_pipe* p) { return p->fd; }

int64_t vnp_command_read_ready(vnp_command_pipe* p, void* buf, int64_t n) {
  if (n <= 0) return 0;
  for (;;) {
    ssize_t got = read(p->fd, buf, static_cast<size_t>(n));
    if (got >= 0) return got;
    if (errno == EAGAIN) return -1;
    if (errno != EINTR) return 0;
  }
}

int64_t vnp_command_stop(vnp_command_pipe* p) {
  kill(p->pid, SIGTERM);
  return vnp_command_close(p);
}
