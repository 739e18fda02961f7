// Temporary files of the platform layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/files_fixture.h"
#include "platform/fs.h"

namespace {

size_t entries(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) n++;
  return n;
}

}  // namespace

TEST(PlatformFs, TempDirectoryFollowsTmpdirWhenItIsADirectory) {
  vn_test::TempDir t;
  struct {
    std::string value;
    std::string dir;
  } cases[] = {{t.path(), t.path()}, {t / "missing", "/tmp"}, {"relative", "/tmp"}, {"", "/tmp"}};
  for (const auto& c : cases) {
    setenv("TMPDIR", c.value.c_str(), 1);
    EXPECT_EQ(std::string(vnp_temp_dir()), c.dir) << c.value;
  }
  unsetenv("TMPDIR");
  EXPECT_EQ(std::string(vnp_temp_dir()), "/tmp");
}

TEST(PlatformFs, AnonymousTempFileLeavesNoName) {
  vn_test::TempDir t;
  setenv("TMPDIR", t.path().c_str(), 1);
  int fd = vnp_temp_file_anonymous();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(entries(t.path()), 0u);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(vnp_fd_write(fd, "data", 4), 4);
  char buf[8] = {};
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "data");
  EXPECT_EQ(vnp_fd_close(fd), 0);
}

TEST(PlatformFs, NamedTempFilesAreNewPrivateAndCloseOnExec) {
  vn_test::TempDir t;
  setenv("TMPDIR", t.path().c_str(), 1);
  char a[4096], b[4096];
  int fa = vnp_temp_file_named("vnm", ".wav", a, sizeof a);
  int fb = vnp_temp_file_named("vnm", ".wav", b, sizeof b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_STRNE(a, b);
  for (const char* p : {a, b}) {
    std::string s(p);
    EXPECT_EQ(s.rfind(t.path() + "/vnm", 0), 0u) << s;
    EXPECT_EQ(s.substr(s.size() - 4), ".wav");
    struct stat st;
    ASSERT_EQ(stat(p, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(fcntl(fa, F_GETFD) & FD_CLOEXEC);
  close(fa);
  close(fb);
  char tiny[8];
  errno = 0;
  EXPECT_EQ(vnp_temp_file_named("vnm", ".wav", tiny, sizeof tiny), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}
