// The process as the C library sees it: its argument vector and its
// standard streams.
#pragma once

#include <cstdint>

// The argument vector that the C library's start-up built (argument 0 is the
// program name).  Captured when the library is loaded, by storing the two
// pointers the loader hands to initialisers and nothing else.
int vnp_argc();
char** vnp_argv();

// True when standard output is a terminal.
bool vnp_stdout_is_terminal();
