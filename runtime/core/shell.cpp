// Shell commands.
#include "../platform/shell.h"
#include "core.h"

// Refuses a null command with -1; otherwise passes the platform layer's result back unchanged.
int64_t vn_shell_run(const char* command) {
  if (!command) return -1;
  return vnp_shell_run(command);
}

VN_API int64_t vn_os_system(const char* command) { return vn_shell_run(command); }
