// The operating system's command processor, as programs reach it directly.
#include "core/core.h"
#include "core/scheduler.h"

VN_API int64_t vn_os_system(const char* command) {
  if (!command) return -1;
  vn_command_request r{};
  r.command = command;
  return vn_proc_run_command(&r);
}
