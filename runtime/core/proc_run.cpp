// The shell-command builtins.  Inside a task the command runs on the
// blocking pool, so the calling fiber parks instead of blocking its worker.
#include <cstdlib>
#include <cstring>

#include "core/scheduler.h"
#include "platform/command.h"

int64_t vn_proc_exec(vn_command_request* r) {
  if (vn_task_cancel_requested(r->task)) return kCancelledResult;  // the command never starts
  const char* command = r->command != nullptr ? r->command : "";
  if (!r->capture) return vnp_command_run(command);
  vnp_command_pipe* p = vnp_command_open_read(command);
  if (p == nullptr) return -1;
  size_t cap = 256, len = 0;
  auto* buf = static_cast<char*>(malloc(cap));
  if (buf == nullptr) {
    vnp_command_close(p);
    return -1;
  }
  for (;;) {
    if (cap - len <= 128) {
      auto* grown = static_cast<char*>(realloc(buf, cap * 2));
      if (grown == nullptr) break;  // keep what fits
      buf = grown;
      cap *= 2;
    }
    int64_t n = vnp_command_read(p, buf + len, 128);
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  vnp_command_close(p);  // its exit status is not part of the result
  buf[len] = '\0';
  r->output = buf;
  return 0;
}

static int64_t exec_entry(void* user) { return vn_proc_exec(static_cast<vn_command_request*>(user)); }

int64_t vn_proc_run_command(vn_command_request* r) {
  r->task = vn_thread_ctx()->current_task;
  if (r->task == nullptr) return vn_proc_exec(r);
  if (vn_task_cancel_requested(r->task)) return kCancelledResult;
  vn_task* t = vn_async_submit(nullptr, exec_entry, r, nullptr, true);
  if (t == nullptr) return -1;
  int64_t result = vn_task_await(t);
  vn_task_release_owner(t);
  return vn_task_cancel_requested(r->task) ? kCancelledResult : result;
}

VN_API int64_t proc_run(const char* command) {
  vn_command_request r{};
  r.command = command;
  return vn_proc_run_command(&r);
}

VN_API char* proc_out(const char* command) {
  vn_command_request r{};
  r.command = command;
  r.capture = 1;
  if (vn_proc_run_command(&r) == 0 && r.output != nullptr) return r.output;
  free(r.output);
  return static_cast<char*>(calloc(1, 1));
}
