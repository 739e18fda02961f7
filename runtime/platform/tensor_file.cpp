/*
 * Reserves space in a temporary file and maps it, handing back only the view; the caller must keep
 * the byte count, which release needs for the unmapping.
 */
#include "platform/tensor_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

void* vnp_temp_mapping_create(int64_t bytes) {
  if (bytes <= 0) return nullptr;
  const char* dir = getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  char name[4096];
  int n = std::snprintf(name, sizeof name, "%s/vnmXXXXXX", dir);
  // A path cut short would lose the XXXXXX ending that mkostemp fills in.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof name) return nullptr;
  int fd = mkostemp(name, O_CLOEXEC);
  if (fd < 0) return nullptr;
  unlink(name);
  int err;
  // posix_fallocate returns its error instead of setting errno, so the result itself is tested.
  do err = posix_fallocate(fd, 0, bytes);
  while (err == EINTR);
  void* view = MAP_FAILED;
  if (err == 0) view = mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);  // the mapping keeps the file alive
  return view == MAP_FAILED ? nullptr : view;
}

void vnp_temp_mapping_release(void* view, int64_t bytes) {
  if (view && bytes > 0) munmap(view, static_cast<size_t>(bytes));
}
