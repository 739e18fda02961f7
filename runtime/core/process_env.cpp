// What a program reads from its environment, and how it ends.
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/text.h"

VN_API char* vn_getenv_str(const char* name) {
  if (!name) return nullptr;
  const char* value = std::getenv(name);
  return value ? vn_text_dup_n(value, std::strlen(value)) : nullptr;
}

VN_API char* vn_os_name(void) { return vn_text_dup_n("linux", 5); }

// The C library's exit: handlers run and streams are flushed.
VN_API void vn_sys_exit(int64_t code) { std::exit(static_cast<int>(code)); }
