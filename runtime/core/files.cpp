// Files: C library streams, lines, whole-file helpers, remove and rename.
//
// Streams are the C library's own FILE records, handed to programs as opaque
// pointers.  Every refused argument sets error number 22 (EINVAL) so that
// vn_io_err always explains a failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/files.h"
#include "platform/fs.h"

namespace {

FILE* as_file(void* stream) { return static_cast<FILE*>(stream); }

int64_t refuse(int64_t result) {
  errno = EINVAL;
  return result;
}

// Size and count as one byte count; false for non-positive values or a
// product beyond 64 bits.
bool byte_count(int64_t size, int64_t count, size_t* bytes) {
  int64_t total;
  if (size <= 0 || count <= 0 || __builtin_mul_overflow(size, count, &total)) return false;
  *bytes = static_cast<size_t>(total);
  return true;
}

}  // namespace

bool vn_strict_path_ok(const char* path) {
  if (!path || !path[0] || !vn_utf8_valid(path, std::strlen(path))) {
    errno = EINVAL;
    return false;
  }
  return true;
}

VN_API int64_t vn_io_err() { return errno; }

VN_API void* vn_fopen(const char* path, const char* mode) {
  if (!vn_strict_path_ok(path) || !vn_strict_path_ok(mode)) return nullptr;
  return vnp_fopen(path, mode);
}

VN_API int64_t vn_fclose(void* stream) {
  if (!stream) return refuse(-1);
  return std::fclose(as_file(stream));
}

VN_API int64_t vn_fflush(void* stream) { return std::fflush(as_file(stream)); }

VN_API int64_t vn_fread(void* buf, int64_t size, int64_t count, void* stream) {
  size_t bytes;
  if (!buf || !stream || !byte_count(size, count, &bytes)) return refuse(0);
  // Bytes, not elements: a short read keeps the part of an element it got.
  return static_cast<int64_t>(std::fread(buf, 1, bytes, as_file(stream)));
}

VN_API int64_t vn_fwrite(const void* buf, int64_t size, int64_t count, void* stream) {
  size_t bytes;
  if (!buf || !stream || !byte_count(size, count, &bytes)) return refuse(0);
  return static_cast<int64_t>(std::fwrite(buf, 1, bytes, as_file(stream)));
}

VN_API int64_t vn_fseek(void* stream, int64_t offset, int64_t origin) {
  // The origin is checked whole: its low bits alone could name a valid one.
  if (!stream || origin < 0 || origin > 2) return refuse(-1);
  static constexpr int kOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  static_assert(sizeof(long) == sizeof(int64_t), "64-bit stream positions");
  return std::fseek(as_file(stream), static_cast<long>(offset), kOrigins[origin]);
}

VN_API int64_t vn_ftell(void* stream) {
  if (!stream) return refuse(-1);
  return std::ftell(as_file(stream));
}

VN_API int64_t vn_io_eof(void* stream) {
  if (!stream) return refuse(1);
  return std::feof(as_file(stream)) ? 1 : 0;
}

VN_API int64_t vn_read_bytes(void* stream, void* buf, int64_t count) {
  if (!stream || !buf || count <= 0) return refuse(0);
  return static_cast<int64_t>(std::fread(buf, 1, static_cast<size_t>(count), as_file(stream)));
}

VN_API char* vn_read_line(void* stream) {
  if (!stream) {
    errno = EINVAL;
    return nullptr;
  }
  FILE* f = as_file(stream);
  size_t cap = 128, n = 0;
  char* buf = static_cast<char*>(std::malloc(cap));
  if (!buf) return nullptr;
  flockfile(f);
  for (;;) {
    int c = getc_unlocked(f);
    if (c == EOF || c == '\n') break;
    if (c == '\r') {
      // CR, LF and CRLF all end a line; the LF of a CRLF is consumed.
      int next = getc_unlocked(f);
      if (next != '\n' && next != EOF) ungetc(next, f);
      break;
    }
    if (n + 1 >= cap) {
      char* bigger = cap <= SIZE_MAX / 2 ? static_cast<char*>(std::realloc(buf, cap * 2)) : nullptr;
      if (!bigger) {
        funlockfile(f);
        std::free(buf);
        errno = ENOMEM;
        return nullptr;
      }
      buf = bigger;
      cap *= 2;
    }
    buf[n++] = static_cast<char>(c);
  }
  funlockfile(f);
  buf[n] = '\0';
  return buf;
}

VN_API int64_t vn_write_line(void* stream, const char* text) {
  if (!stream) return refuse(-1);
  if (!text) text = "";
  FILE* f = as_file(stream);
  size_t n = std::strlen(text);
  // One lock around text and line end, so lines of two threads never mix.
  flockfile(f);
  bool ok = fwrite_unlocked(text, 1, n, f) == n && fwrite_unlocked("\n", 1, 1, f) == 1;
  funlockfile(f);
  return ok ? 0 : -1;
}

namespace {

// Opens a strict path for reading and takes its size from the end position.
int open_sized(const char* path, int64_t* size) {
  if (!vn_strict_path_ok(path)) return -1;
  int fd = vnp_open_read(path);
  if (fd < 0) return -1;
  *size = vnp_fd_seek(fd, 0, 2);
  return fd;
}

void close_keep_errno(int fd) {
  int saved = errno;
  vnp_fd_close(fd);
  errno = saved;
}

}  // namespace

VN_API int64_t vn_file_size(const char* path) {
  int64_t size = -1;
  int fd = open_sized(path, &size);
  if (fd < 0) return -1;
  close_keep_errno(fd);
  return size;
}

VN_API void* vn_read_file(const char* path) {
  int64_t size = -1;
  int fd = open_sized(path, &size);
  if (fd < 0) return nullptr;
  char* buf = nullptr;
  if (size >= 0 && vnp_fd_seek(fd, 0, 0) == 0) {
    buf = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (!buf) errno = ENOMEM;
  }
  // The size fixes the buffer; what the reads deliver fills it (a file that
  // shrank meanwhile gives fewer bytes, one that grew no more than the size).
  int64_t got = 0;
  while (buf && got < size) {
    int64_t r = vnp_fd_read(fd, buf + got, static_cast<size_t>(size - got));
    if (r < 0) {
      std::free(buf);
      buf = nullptr;
    } else if (r == 0) {
      break;
    } else {
      got += r;
    }
  }
  if (buf) buf[got] = '\0';
  close_keep_errno(fd);
  return buf;
}

// The new content replaces the old file only once it is whole and on disk
// (see vnp_replacement for what is written in place instead).
VN_API int64_t vn_write_file(const char* path, const void* data, int64_t length) {
  if (length < 0 || (!data && length > 0)) return refuse(-1);
  if (!vn_strict_path_ok(path)) return -1;
  vnp_replacement out;
  if (!vnp_replace_open(path, &out)) return -1;
  const auto n = static_cast<size_t>(length);
  if (n > 0 && fwrite(data, 1, n, out.stream) != n) {
    int saved = errno;
    vnp_replace_abort(&out);
    errno = saved;
    return -1;
  }
  // A failed close can be the first report of a failed write (quota, NFS).
  return vnp_replace_commit(&out) == 0 ? length : -1;
}

VN_API int64_t vn_remove(const char* path) { return vnp_remove_file(path ? path : ""); }

VN_API int64_t vn_rename(const char* from, const char* to) {
  return vnp_rename_noreplace(from ? from : "", to ? to : "");
}
