// Descriptors and anonymous pipes: the C library's small integers, passed by
// programs as 64-bit values.  Arguments are checked before anything reaches
// the kernel, so a value that would be truncated to a valid descriptor or
// length never does.
#include <cerrno>

#include "core/files.h"
#include "core/scheduler.h"
#include "platform/fs.h"
#include "platform/socket.h"

namespace {

constexpr int64_t kIntMax = 2147483647;

// -1 with the error number of the refused argument, or 0 when all are fine.
int64_t check_io(int64_t fd, const void* buf, int64_t len) {
  if (fd < 0 || fd > kIntMax) {
    errno = EBADF;
    return -1;
  }
  if (len < 0 || len > kIntMax || (!buf && len > 0)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

}  // namespace

VN_API int64_t vn_io_fd_read(int64_t fd, void* buf, int64_t len) {
  if (check_io(fd, buf, len) != 0) return -1;
  return vnp_fd_read(static_cast<int>(fd), buf, static_cast<size_t>(len));
}

VN_API int64_t vn_io_fd_write(int64_t fd, const void* buf, int64_t len) {
  if (check_io(fd, buf, len) != 0) return -1;
  return vnp_fd_write(static_cast<int>(fd), buf, static_cast<size_t>(len));
}

// A descriptor may be a socket that tasks wait on: the reactor ends those
// waits and closes it, as it does for networking's sockets.
VN_API int64_t vn_io_fd_close(int64_t fd) {
  if (check_io(fd, nullptr, 0) != 0) return -1;
  return vn_reactor_close(fd, vnp_sock_close);
}

VN_API int64_t vn_io_pipe_create(int64_t* read_fd, int64_t* write_fd) {
  if (!read_fd || !write_fd || read_fd == write_fd) {
    errno = EINVAL;
    return -1;
  }
  *read_fd = -1;
  *write_fd = -1;
  int fds[2];
  if (vnp_pipe(fds, 4096) != 0) return -1;
  *read_fd = fds[0];
  *write_fd = fds[1];
  return 0;
}
