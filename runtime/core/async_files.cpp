// Reads and writes of file ranges as blocking-pool tasks.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/scheduler.h"

namespace {
struct vn_aio_request {
  char* path;
  void* buffer;
  int64_t length;
  int64_t offset;
  int32_t is_write;
};
}  // namespace

static void vn_aio_request_free(void* user, int64_t) {
  auto* r = static_cast<vn_aio_request*>(user);
  free(r->path);
  free(r);
}

static int64_t vn_aio_run(void* user) {
  auto* r = static_cast<vn_aio_request*>(user);
  if (r->path == nullptr || r->buffer == nullptr || r->length <= 0) return -1;
  // "e": the descriptor is close-on-exec, so commands started meanwhile do not inherit it.
  const char* mode = !r->is_write ? "rbe" : r->offset == 0 ? "wbe" : "r+be";
  FILE* f = fopen(r->path, mode);
  if (f == nullptr) return -1;
  if (r->offset != 0 && fseek(f, static_cast<long>(r->offset), SEEK_SET) != 0) {
    fclose(f);
    return -1;
  }
  size_t len = static_cast<size_t>(r->length);
  size_t moved = r->is_write ? fwrite(r->buffer, 1, len, f) : fread(r->buffer, 1, len, f);
  bool failed = ferror(f) != 0;
  bool closed = fclose(f) == 0;
  if (r->is_write) {
    // Buffered bytes reach the file only at the final flush: a write counts
    // as done only when every byte went out and the close succeeded.
    return closed && !failed && moved == len ? static_cast<int64_t>(moved) : -1;
  }
  if ((closed && !failed) || moved > 0) return static_cast<int64_t>(moved);
  return -1;
}

static vn_task* aio_start(const char* path, void* buffer, int64_t length, int64_t offset, bool is_write) {
  if (path == nullptr || *path == '\0' || buffer == nullptr || length <= 0 || offset < 0) return nullptr;
  auto* r = static_cast<vn_aio_request*>(calloc(1, sizeof(vn_aio_request)));
  if (r == nullptr) return nullptr;
  r->path = strdup(path);
  if (r->path == nullptr) {
    free(r);
    return nullptr;
  }
  r->buffer = buffer;
  r->length = length;
  r->offset = offset;
  r->is_write = is_write ? 1 : 0;
  return vn_async_submit(nullptr, vn_aio_run, r, vn_aio_request_free, true);
}

VN_API vn_task* vn_aio_read_start(const char* path, void* buffer, int64_t length, int64_t offset) {
  return aio_start(path, buffer, length, offset, false);
}

VN_API vn_task* vn_aio_write_start(const char* path, const void* buffer, int64_t length, int64_t offset) {
  return aio_start(path, const_cast<void*>(buffer), length, offset, true);
}
