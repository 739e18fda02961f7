// The process's argument vector, captured at load, and its standard streams.
#include "platform/process.h"

#include <errno.h>
#include <unistd.h>

// The loader calls every .init_array entry with (argc, argv, envp), also for
// a library opened with dlopen.  Storing the pointers is all that runs here.
static int g_argc;
static char** g_argv;

static void capture_args(int argc, char** argv, char**) {
  g_argc = argc;
  g_argv = argv;
}

__attribute__((section(".init_array"), used)) static void (*const capture_args_entry)(int, char**, char**) =
    capture_args;

int vnp_argc() { return g_argv ? g_argc : 0; }
char** vnp_argv() { return g_argv; }

const char* vnp_program_short_name() { return program_invocation_short_name; }

bool vnp_stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

int64_t vnp_process_id() { return getpid(); }

bool vnp_host_name(char* buf, size_t cap) {
  if (cap == 0 || gethostname(buf, cap) != 0) return false;
  buf[cap - 1] = '\0';  // a name that did not fit may come without its end
  return true;
}
