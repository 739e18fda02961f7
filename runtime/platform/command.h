// Shell commands: /bin/sh -c, as the C library's system and popen run them,
// but with SIGPIPE at its default in the child; and programs started with an
// argument vector, read while the caller waits for other things too.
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

// Starts a program found on PATH with an argument vector (no shell), its
// standard input from /dev/null and its standard output on a non-blocking
// pipe.  Null when it cannot be started.  Ended with vnp_command_close or
// vnp_command_stop.
vnp_command_pipe* vnp_program_open_read(const char* const* argv);
// The pipe's descriptor, to wait for it to become readable.
int64_t vnp_command_fd(const vnp_command_pipe* p);
// Reads what is there without waiting: the bytes read, 0 at the end of the
// output or on an error, -1 when nothing is there yet.
int64_t vnp_command_read_ready(vnp_command_pipe* p, void* buf, int64_t n);
// Asks the command to end (SIGTERM) and waits for it; the same decoding as
// vnp_command_run.
int64_t vnp_command_stop(vnp_command_pipe* p);
