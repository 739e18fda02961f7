// Model files of the speech subsystem: C stdio streams on the caller's path bytes.
#pragma once

#include <cstdio>

// Opens path for reading or for writing (created or truncated) in binary
// mode, close-on-exec, with '\' taken as a separator.  Null on failure,
// including a path longer than 4096 bytes.
FILE* vnp_speech_fopen(const char* path, bool for_writing);
