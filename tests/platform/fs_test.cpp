// vn-sanitize: address
// Temporary files, temporary mappings and file replacement of the platform
// layer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/files_fixture.h"
#include "platform/fs.h"

namespace {

// Counts direct entries only. The iterator skips "." and "..", so an empty directory gives 0 and a
// leftover temporary file gives at least 1.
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
    // The final 1 overwrites the previous case's value. The answers differ within one process, so
    // vnp_temp_dir has to look at the variable on each call and cannot keep its first result.
    setenv("TMPDIR", c.value.c_str(), 1);
    EXPECT_EQ(std::string(vnp_temp_dir()), c.dir) << c.value;
  }
  // Unset is a separate case from the empty string in the table: getenv then returns null, not "".
  unsetenv("TMPDIR");
  EXPECT_EQ(std::string(vnp_temp_dir()), "/tmp");
}

TEST(PlatformFs, AnonymousTempFileLeavesNoName) {
  vn_test::TempDir t;
  setenv("TMPDIR", t.path().c_str(), 1);
  int fd = vnp_temp_file_anonymous();
  ASSERT_GE(fd, 0);
  // The descriptor is still open here, so the file has already lost its name while in use, not
  // merely on close.
  EXPECT_EQ(entries(t.path()), 0u);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(vnp_fd_write(fd, "data", 4), 4);
  char buf[8] = {};
  // pread reads at offset 0 without a rewind, although the write moved the file position to 4. The
  // zeroed buffer supplies the terminator for the string comparison.
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 4);
  EXPECT_STREQ(buf, "data");
  EXPECT_EQ(vnp_fd_close(fd), 0);
}

TEST(PlatformFs, NamedTempFilesAreNewPrivateAndCloseOnExec) {
  vn_test::TempDir t;
  setenv("TMPDIR", t.path().c_str(), 1);
  char a[kPathMax], b[kPathMax];
  int fa = vnp_temp_file_named("vnm", ".wav", a, sizeof a);
  int fb = vnp_temp_file_named("vnm", ".wav", b, sizeof b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_STRNE(a, b);
  for (const char* p : {a, b}) {
    std::string s(p);
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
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
  // "vnm.wav" and its terminator alone fill the 8 bytes, so no room is left for the directory.
  // Clearing errno first ties the value checked next to this call.
  EXPECT_EQ(vnp_temp_file_named("vnm", ".wav", tiny, sizeof tiny), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(PlatformFs, TempMappingIsNamelessZeroedAndWritable) {
  vn_test::TempDir t;
  setenv("TMPDIR", t.path().c_str(), 1);
  constexpr size_t kBytes = 1 << 20;
  auto* view = static_cast<unsigned char*>(vnp_temp_mapping_create(kBytes));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(entries(t.path()), 0u);
  // The OR is 0 only if the first, middle and last bytes are all 0.
  EXPECT_EQ(view[0] | view[kBytes / 2] | view[kBytes - 1], 0);
  view[kBytes - 1] = 7;
  EXPECT_EQ(view[kBytes - 1], 7);
  EXPECT_EQ(vnp_unmap(view, kBytes), 0);
  EXPECT_EQ(vnp_temp_mapping_create(0), nullptr);
  EXPECT_EQ(vnp_temp_mapping_create(-1), nullptr);
}

TEST(PlatformFs, ReplacementTakesTheTargetsPlaceOnlyOnCommit) {
  struct {
    bool exists, commit;
    const char* after;  // the target's bytes afterwards; null: no target
  } cases[] = {
      {true, true, "new"},
      {true, false, "old"},
      {false, true, "new"},
      {false, false, nullptr},
  };
  for (const auto& c : cases) {
    vn_test::TempDir t;
    const std::string target = t / "model.bin";
    if (c.exists) {
      t.write("model.bin", "old");
      // 0640 is neither the 0600 of a private temporary file nor the common 0644 default, so
      // finding it after the commit shows that it came from the old target.
      chmod(target.c_str(), 0640);
    }
    vnp_replacement r;
    ASSERT_TRUE(vnp_replace_open(target.c_str(), &r));
    EXPECT_TRUE(fcntl(fileno(r.stream), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(fwrite("new", 1, 3, r.stream), 3u);
    // Pushes the bytes out of the stdio buffer, so a stream that wrote straight into the target
    // would show up in the checks below.
    fflush(r.stream);
    // Until the commit, whoever reads the target sees what was there.
    EXPECT_EQ(std::filesystem::exists(target), c.exists);
    if (c.exists) {
      EXPECT_EQ(vn_test::read_file(target), "old");
    }
    if (c.commit) {
      EXPECT_EQ(vnp_replace_commit(&r), 0);
    } else {
      vnp_replace_abort(&r);
    }
    EXPECT_EQ(entries(t.path()), c.after ? 1u : 0u) << "nothing is left beside the target";
    if (c.after) {
      EXPECT_EQ(vn_test::read_file(target), c.after);
      struct stat st;
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      if (c.exists) {
        EXPECT_EQ(st.st_mode & 07777, 0640u) << "the replacing file takes the old one's rights";
      }
    }
  }
}

TEST(PlatformFs, ReplacementWritesThroughALinkInPlace) {
  vn_test::TempDir t;
  const std::string real = t.write("real.bin", "old");
  const std::string link = t / "link.bin";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  // Backslashes separate directories on the way in.
  std::string windows_style = link;
  // The index just past the directory's path is the separator before "link.bin"; only that
  // character changes.
  windows_style[t.path().size()] = '\\';
  vnp_replacement r;
  ASSERT_TRUE(vnp_replace_open(windows_style.c_str(), &r));
  ASSERT_EQ(fwrite("new", 1, 3, r.stream), 3u);
  EXPECT_EQ(vnp_replace_commit(&r), 0);
  // A rename onto the link's own path would have left a regular file here and kept "old" in
  // real.bin.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(vn_test::read_file(real), "new");
  EXPECT_EQ(entries(t.path()), 2u);
}

TEST(PlatformFs, ReplacementRefusesPathsTheKernelCannotTake) {
  vn_test::TempDir t;
  // The directory, one slash and the filler add up to exactly kPathMax characters, which leaves no
  // room for the terminator in a buffer of that size.
  const std::string too_long = t.path() + "/" + std::string(kPathMax - t.path().size() - 1, 'a');
  for (const char* path : {static_cast<const char*>(nullptr), "", too_long.c_str()}) {
    vnp_replacement r;
    EXPECT_FALSE(vnp_replace_open(path, &r));
    // r is not initialised by the test, so the null stream must have been set by the refused open
    // itself.
    EXPECT_EQ(r.stream, nullptr);
  }
  EXPECT_EQ(entries(t.path()), 0u);
}
