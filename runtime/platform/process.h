// The process as the C library sees it: its argument vector, its standard
// streams, its id and the machine's name.
#pragma once

#include <cstddef>
#include <cstdint>

// The argument vector that the C library's start-up built (argument 0 is the
// program name).  Captured when the library is loaded, by storing the two
// pointers the loader hands to initialisers and nothing else.
int vnp_argc();
char** vnp_argv();

// The program's name as it was started, without its directory.
const char* vnp_program_short_name();

// True when standard output is a terminal.
bool vnp_stdout_is_terminal();

// The process's id, as other programs see it (window properties, bus names).
int64_t vnp_process_id();
// This machine's host name, NUL-terminated (cut short when longer than
// cap - 1); false when it cannot be read.
bool vnp_host_name(char* buf, size_t cap);
