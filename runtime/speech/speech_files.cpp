// Files by UTF-8 path for speech programs: open for reading or create a new
// file exclusively, delete, and replace durably.  Paths are checked as
// strict UTF-8 and passed on as they are.  The model files' paths follow a
// rule of their own: any bytes, as long as the kernel takes them.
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

bool vn_speech_model_path_ok(const char* path) {
  if (!path) return false;
  const size_t n = strnlen(path, kPathMax);
  return n >= 1 && n < kPathMax;
}

int vn_speech_model_save(const char* path, const void* model, int (*write)(FILE*, const void*)) {
  vnp_replacement out;
  if (!vnp_replace_open(path, &out)) return -1;
  if (write(out.stream, model) != 0) {
    vnp_replace_abort(&out);
    return -1;
  }
  return vnp_replace_commit(&out);
}

void* vn_speech_model_load(const char* path, void* (*read)(FILE*)) {
  if (!vn_speech_model_path_ok(path)) return nullptr;
  FILE* f = vnp_fopen(path, "rb");
  if (!f) return nullptr;
  void* model = read(f);
  std::fclose(f);
  return model;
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
