// C library streams on files named by programs.
#pragma once

#include <cstdio>

// Opens a file for binary reading (close-on-exec); "\" in the path counts as
// "/".  Null on failure.
std::FILE* vnp_stream_open_read(const char* path);
