// Model files of the speech subsystem: C stdio streams on the caller's path bytes.
#pragma once

#include <cstdio>

// Opens path for reading in binary mode, close-on-exec, with '\' taken as a
// separator.  Null on failure, including a path longer than 4096 bytes.
FILE* vnp_speech_fopen(const char* path);

// Saving goes through a new file beside the target that replaces it only
// once everything was written, so a failed save never destroys the model
// file that was there before.  A target that exists and is not a regular file
// (a device, a pipe, a symbolic link) is written in place, and so is a file
// in a directory where no new file may be made.
struct vnp_speech_out {
  FILE* stream;
  char temp[4200];    // the new file's path; empty when writing in place
  char target[4097];  // the path it will take
};
// Creates the new file; false on failure.
bool vnp_speech_create(const char* path, vnp_speech_out* out);
// Closes the stream; when `ok` and the close succeeded, the new file takes the
// target's place (0), otherwise it is removed (-1).
int vnp_speech_commit(vnp_speech_out* out, bool ok);
