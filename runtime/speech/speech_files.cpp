// Files by UTF-8 path for speech programs: open for reading or create a new
// file exclusively, delete, and replace durably.  Paths are checked as
// strict UTF-8 and passed on as they are.
#include <cstring>

#include "core/core.h"
#include "platform/fs.h"
#include "speech/speech.h"

namespace {

constexpr size_t kMaxPathBytes = 4100;

}  // namespace

bool vn_speech_path_check(const char* path) {
  if (!path) return false;
  const size_t n = strnlen(path, kMaxPathBytes + 1);
  return n >= 1 && n <= kMaxPathBytes && vn_utf8_valid(path, n);
}

VN_API void* vn_speech_file_open(const char* path, int64_t mode) {
  if (!vn_speech_path_check(path)) return nullptr;
  if (mode == 0) return vnp_fopen(path, "rb");
  if (mode == 1) return vnp_fopen_new(path);
  return nullptr;
}

VN_API int64_t vn_speech_file_remove(const char* path) {
  if (!vn_speech_path_check(path)) return -1;
  return vnp_remove_file(path) == 0 ? 0 : -1;
}

VN_API int64_t vn_speech_file_replace(const char* existing, const char* replaced) {
  if (!vn_speech_path_check(existing) || !vn_speech_path_check(replaced)) return -1;
  return vnp_replace_file(existing, replaced) == 0 ? 0 : -1;
}
