#include "platform/speech_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/clock.h"
#include "platform/fs.h"

namespace {

bool local_path(const char* path, char* local, size_t cap) {
  if (!path) return false;
  const size_t n = strnlen(path, cap);
  if (n == 0 || n == cap) return false;
  for (size_t i = 0; i <= n; i++) local[i] = path[i] == '\\' ? '/' : path[i];
  return true;
}

std::atomic<uint64_t> g_temp_serial{0};

}  // namespace

FILE* vnp_speech_fopen(const char* path) {
  if (!path || !*path || strnlen(path, 4097) > 4096) return nullptr;
  return vnp_fopen(path, "rb");
}

bool vnp_speech_create(const char* path, vnp_speech_out* out) {
  out->stream = nullptr;
  out->temp[0] = '\0';
  if (!local_path(path, out->target, sizeof out->target)) return false;
  // Only a regular file is replaced whole; a device, a pipe or a link is
  // written in place, as the caller named it.
  struct stat st;
  const bool exists = lstat(out->target, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    out->stream = vnp_fopen(out->target, "wb");
    return out->stream != nullptr;
  }
  // The new file gets a short name of its own in the target's directory:
  // the target's name with a suffix could pass the 255 bytes a name may have.
  const char* slash = std::strrchr(out->target, '/');
  const int dir_length = slash ? static_cast<int>(slash - out->target + 1) : 0;
  for (int attempt = 0; attempt < 16; attempt++) {
    uint64_t tag = (static_cast<uint64_t>(vnp_monotonic_ns()) << 8) ^ g_temp_serial.fetch_add(1) ^
                   (static_cast<uint64_t>(getpid()) << 40);
    std::snprintf(out->temp, sizeof out->temp, "%.*s.vn%016llx.tmp", dir_length, out->target,
                  static_cast<unsigned long long>(tag));
    int fd = open(out->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      if (errno != EACCES) return false;
      // A directory that takes no new names may still hold a file the
      // caller can write: that file is written in place.
      out->temp[0] = '\0';
      out->stream = vnp_fopen(out->target, "wb");
      return out->stream != nullptr;
    }
    // The file it replaces keeps its access rights: a private model stays private.
    if (exists) (void)fchmod(fd, st.st_mode & 07777);
    out->stream = fdopen(fd, "wb");
    if (!out->stream) {
      close(fd);
      unlink(out->temp);
      return false;
    }
    return true;
  }
  return false;
}

int vnp_speech_commit(vnp_speech_out* out, bool ok) {
  if (!out->stream) return -1;
  bool closed = std::fclose(out->stream) == 0;
  out->stream = nullptr;
  if (!out->temp[0]) return ok && closed ? 0 : -1;
  if (ok && closed && rename(out->temp, out->target) == 0) return 0;
  unlink(out->temp);
  return -1;
}
