// The C library's argument vector, as the `arg` builtins see it.
#include "core/core.h"
#include "platform/process.h"

VN_API const char* arg(int64_t index) {
  if (index < 0 || index >= vnp_argc()) return nullptr;
  return vnp_argv()[index];
}

VN_API int64_t args_count() { return vnp_argc(); }
