// The process's argument vector, captured at load, and its standard streams.
#include "platform/process.h"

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

bool vnp_stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }
