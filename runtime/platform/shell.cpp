#include "shell.h"

#include <stdlib.h>
#include <sys/wait.h>

int64_t vnp_shell_run(const char* command) {
  int status = system(command);
  if (status == -1) return -1;
  // system() gives a wait status, not the exit code a program expects.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
