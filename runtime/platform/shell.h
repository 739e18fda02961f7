// Running a command through the system shell.
#pragma once

#include <cstdint>

// Runs `command` with /bin/sh -c and waits for it.  Returns its exit code
// (0 to 255), 128 + the signal number when a signal ended it, or -1 when no
// shell could be started.
int64_t vnp_shell_run(const char* command);
