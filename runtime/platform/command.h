// Shell commands: /bin/sh -c, as the C library's system and popen run them,
// but with SIGPIPE at its default in the child.
#pragma once

#include <cstdint>

// Runs the command and waits for it: its exit code, 128 + the signal number
// when a signal ended it, -1 when it could not be run.
int64_t vnp_command_run(const char* command);

// Starts the command with its standard output on a pipe (close-on-exec on
// our side).  Null when it cannot be started.
struct vnp_command_pipe;
vnp_command_pipe* vnp_command_open_read(const char* command);
// Reads up to n bytes; 0 at the end of the output or on an error.
int64_t vnp_command_read(vnp_command_pipe* p, void* buf, int64_t n);
// Waits for the command; the same decoding as vnp_command_run.
int64_t vnp_command_close(vnp_command_pipe* p);
