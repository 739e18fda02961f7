// Program arguments: the C library's own vector, and the UTF-8 list.
//
// Linux hands a program its arguments already split, so the UTF-8 list is
// argv without the program name, each text checked as strict UTF-8.  An
// argument that is not valid UTF-8 ends the list there, as does the limit of
// 65,536 arguments or a failed allocation.
#include <atomic>
#include <cstring>

#include "core/core.h"
#include "platform/process.h"

namespace {
constexpr int64_t kMaxArgs = 65536;

std::atomic<int32_t> g_state{VNP_ONCE_NONE};
char** g_list;
int64_t g_count;
}  // namespace

void vn_args_parse() {
  if (!vnp_once_begin(&g_state)) return;
  int argc = vnp_argc();
  char** argv = vnp_argv();
  int64_t wanted = argc > 1 ? argc - 1 : 0;
  if (wanted > kMaxArgs) wanted = kMaxArgs;
  char** list = wanted ? static_cast<char**>(vn_native_malloc(wanted * static_cast<int64_t>(sizeof(char*)))) : nullptr;
  int64_t n = 0;
  if (list) {
    for (; n < wanted; n++) {
      const char* a = argv[n + 1];
      if (!a) break;
      size_t len = std::strlen(a);
      if (!vn_utf8_valid(a, len)) break;
      char* copy = static_cast<char*>(vn_native_malloc(static_cast<int64_t>(len) + 1));
      if (!copy) break;
      std::memcpy(copy, a, len + 1);
      list[n] = copy;
    }
  }
  g_list = list;
  g_count = n;
  vnp_once_done(&g_state);
}

VN_API const char* vn_arg(int64_t index) {
  vn_args_parse();
  if (index < 0 || index >= g_count) return nullptr;
  return g_list[index];
}

VN_API int64_t vn_args_count() {
  vn_args_parse();
  return g_count;
}
