#include "command.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

static int64_t decode_status(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int64_t vnp_command_run(const char* command) { return decode_status(system(command)); }

vnp_command_pipe* vnp_command_open_read(const char* command) {
  // glibc's popen takes no "b"; "e" keeps our end out of other children.
  return reinterpret_cast<vnp_command_pipe*>(popen(command, "re"));
}

int64_t vnp_command_read(vnp_command_pipe* p, void* buf, int64_t n) {
  if (n <= 0) return 0;
  return static_cast<int64_t>(fread(buf, 1, static_cast<size_t>(n), reinterpret_cast<FILE*>(p)));
}

int64_t vnp_command_close(vnp_command_pipe* p) { return decode_status(pclose(reinterpret_cast<FILE*>(p))); }
