// Descriptors and anonymous pipes.
// vn-sanitize: address thread
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "core/files_fixture.h"

namespace {

// An end of -1 is not open. A test that closes an end itself must set it to -1, or the destructor
// closes that number again, which may by then belong to another descriptor.
struct Pipe {
  int64_t r = -1, w = -1;
  Pipe() { EXPECT_EQ(vn_io_pipe_create(&r, &w), 0); }
  ~Pipe() {
    if (r >= 0) close(static_cast<int>(r));
    if (w >= 0) close(static_cast<int>(w));
  }
};

// Reads until the end of data or an error, so the write end must be closed at some point or this
// waits forever.
std::string drain(int64_t fd) {
  std::string out;
  char buf[4096];
  int64_t n;
  while ((n = vn_io_fd_read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

// Values that a 32-bit truncation would turn into a valid descriptor or
// length are refused before anything reaches the kernel.
TEST(Descriptors, ArgumentsAreCheckedWhole) {
  Pipe p;
  char buf[8];
  // Adding 2^32 leaves the low 32 bits as they were: cut to an int, high + p.r would be p.r
  // itself, a descriptor that is open.
  const int64_t high = int64_t{1} << 32;
  struct Case {
    const char* what;
    std::function<int64_t()> call;
    int err;
  };
  const Case cases[] = {
      {"read fd -1", [&] { return vn_io_fd_read(-1, buf, 1); }, EBADF},
      {"read fd 2^31", [&] { return vn_io_fd_read(2147483648, buf, 1); }, EBADF},
      {"read fd 2^32 + r", [&] { return vn_io_fd_read(high + p.r, buf, 1); }, EBADF},
      {"read fd min", [&] { return vn_io_fd_read(INT64_MIN, buf, 1); }, EBADF},
      {"read length -1", [&] { return vn_io_fd_read(p.r, buf, -1); }, EINVAL},
      {"read length 2^31", [&] { return vn_io_fd_read(p.r, buf, 2147483648); }, EINVAL},
      {"read length 2^32 + 1", [&] { return vn_io_fd_read(p.r, buf, high + 1); }, EINVAL},
      {"read null buffer", [&] { return vn_io_fd_read(p.r, nullptr, 1); }, EINVAL},
      {"write fd 2^32 + w", [&] { return vn_io_fd_write(high + p.w, "x", 1); }, EBADF},
      {"write fd -2", [&] { return vn_io_fd_write(-2, "x", 1); }, EBADF},
      {"write length -5", [&] { return vn_io_fd_write(p.w, "x", -5); }, EINVAL},
      {"write length 2^32 + 1", [&] { return vn_io_fd_write(p.w, "x", high + 1); }, EINVAL},
      {"write null buffer", [&] { return vn_io_fd_write(p.w, nullptr, 3); }, EINVAL},
      {"write closed fd", [&] { return vn_io_fd_write(2147483647, "x", 1); }, EBADF},
      {"close -1", [&] { return vn_io_fd_close(-1); }, EBADF},
      {"close 2^32 + w", [&] { return vn_io_fd_close(high + p.w); }, EBADF},
      {"close not open", [&] { return vn_io_fd_close(2147483647); }, EBADF},
  };
  for (const Case& c : cases) {
    // Clearing errno first keeps an error from the previous case from passing as this one's.
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(vn_io_err(), c.err) << c.what;
  }
  // None of them wrote, read or closed anything: the pipe still works.
  EXPECT_EQ(vn_io_fd_write(p.w, nullptr, 0), 0);
  // The pipe should hold just these two bytes. Had a refused call written its "x", the read of up
  // to 8 below would return more than 2.
  EXPECT_EQ(vn_io_fd_write(p.w, "ok", 2), 2);
  // A null buffer is accepted when the length is 0, and the call takes nothing out of the pipe.
  EXPECT_EQ(vn_io_fd_read(p.r, nullptr, 0), 0);
  EXPECT_EQ(vn_io_fd_read(p.r, buf, 8), 2);
}

// Giving the same address for both ends is refused as well, since the second number would
// overwrite the first. The 77s show that a refused call stores neither end.
TEST(Descriptors, PipeCreationChecksBothAddressesFirst) {
  int64_t a = 77, b = 77;
  struct {
    int64_t* r;
    int64_t* w;
  } cases[] = {{nullptr, &b}, {&a, nullptr}, {&a, &a}, {nullptr, nullptr}};
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(vn_io_pipe_create(c.r, c.w), -1);
    EXPECT_EQ(vn_io_err(), EINVAL);
    EXPECT_EQ(a, 77);  // nothing stored
    EXPECT_EQ(b, 77);
  }
}

TEST(Descriptors, PipeCarriesBytesAndEndsWhenTheWriterCloses) {
  Pipe p;
  EXPECT_GE(p.r, 0);
  EXPECT_GE(p.w, 0);
  for (int64_t fd : {p.r, p.w}) EXPECT_TRUE(fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(fcntl(static_cast<int>(p.w), F_GETPIPE_SZ), 4096);

  // A megabyte through a 4096-byte pipe: each write call delivers all it is given.
  std::string data(1 << 20, '\0');
  // The term i * 131 repeats every 256 bytes; adding i >> 9 shifts the pattern by one every 512,
  // so byte 0 is 0 and byte 512 is 1. Lost or swapped blocks then show up in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 131 + (i >> 9));
  // Writing needs its own thread, because the pipe fills after 4096 bytes and the call then waits
  // for the reader.
  std::thread writer([&] {
    EXPECT_EQ(vn_io_fd_write(p.w, data.data(), 700000), 700000);
    EXPECT_EQ(vn_io_fd_write(p.w, data.data() + 700000, static_cast<int64_t>(data.size()) - 700000),
              static_cast<int64_t>(data.size()) - 700000);
    // Closing the write end is what lets drain finish.
    EXPECT_EQ(vn_io_fd_close(p.w), 0);
  });
  std::string got = drain(p.r);
  writer.join();
  // Set only after the join, since the writer thread reads p.w until it ends.
  p.w = -1;
  EXPECT_EQ(got, data);
  EXPECT_EQ(vn_io_fd_close(p.r), 0);
  p.r = -1;
}

// By default SIGPIPE would end the process at this write; the call has to return -1 with EPIPE.
TEST(Descriptors, WritingToAPipeWithoutReaderFailsInsteadOfKillingTheProcess) {
  Pipe p;
  EXPECT_EQ(vn_io_fd_close(p.r), 0);
  p.r = -1;
  errno = 0;
  EXPECT_EQ(vn_io_fd_write(p.w, "x", 1), -1);
  EXPECT_EQ(vn_io_err(), EPIPE);
}

static void own_handler(int) {}

// The handler is installed before the pipe is created, so creating one must leave it in place. It
// is only compared by address and never has to run.
TEST(Descriptors, AProgramsOwnPipeSignalHandlerStays) {
  struct sigaction sa {};
  sa.sa_handler = own_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &sa, nullptr), 0);
  Pipe p;
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, own_handler);
}
