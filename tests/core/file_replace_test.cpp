// vn-sanitize: address
// Whole-file writes that replace the old file: never torn by a kill, never
// lost to a full disk, links and rights kept, and what cannot be replaced
// written in place.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/files_fixture.h"

namespace {

using vn_test::TempDir;

size_t entries(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) n++;
  return n;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes the process has written so far (its write calls), or -1 once it
// is gone.
long long written_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

// The helper writing `bytes` of `fill` over path, killed once it has
// written `kill_at` bytes of it (or when it ends first).
void write_and_kill(const std::string& path, long long bytes, char fill, long long kill_at) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string helper = vn_test::helper_path("file_writer");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    const std::string n = std::to_string(bytes), c(1, fill);
    execl(helper.c_str(), helper.c_str(), "write", path.c_str(), n.c_str(), c.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char said[8] = {};
  ASSERT_EQ(read(out[0], said, 8), 8) << "the helper never began";  // "writing\n"
  const long long base = written_by(pid);
  for (;;) {
    long long w = written_by(pid);
    if (w < 0 || w - base >= kill_at) break;
    sched_yield();
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
}

// A kill anywhere in a write leaves the old file or the new one, whole,
// and nothing beside it.
TEST(FileReplace, AKilledWriteLeavesTheOldFileOrTheNewOneAndNothingElse) {
  constexpr long long kOld = 3 << 20, kNew = 16 << 20;
  TempDir t;
  const std::string path = t / "data.bin";
  int olds = 0, news = 0;
  for (int k = 0; k < 20; k++) {
    SCOPED_TRACE("kill " + std::to_string(k));
    ASSERT_EQ(vn_write_file(path.c_str(), std::string(kOld, 'o').data(), kOld), kOld);
    write_and_kill(path, kNew, 'n', kNew * (k + 1) / 20);
    const std::string after = slurp(path);
    const bool is_old = after == std::string(kOld, 'o');
    const bool is_new = after == std::string(kNew, 'n');
    EXPECT_TRUE(is_old || is_new) << "torn: " << after.size() << " bytes";
    olds += is_old;
    news += is_new;
    EXPECT_EQ(entries(t.path()), 1u) << "a temporary was left behind";
  }
  std::printf("kills: %d left the old file, %d the new one\n", olds, news);
}

TEST(FileReplace, AFullDiskKeepsTheOldFileAndGivesMinusOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs in a mount namespace of its own";
  TempDir t;
  std::vector<std::string> args = {vn_test::helper_path("file_writer"), "full-disk", t.path()};
  vn_test::ChildResult r = vn_test::run_child(args, {});
  if (r.exit_code == 77) GTEST_SKIP() << "cannot mount a small tmpfs here: " << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// A link keeps leading to its file, which gets the new content; the file
// keeps its rights; a file with a second hard link is written in place so
// that both names see the new content.
TEST(FileReplace, LinksRightsAndHardLinksAreKept) {
  TempDir t;
  const std::string real = t / "real.bin", link = t / "link.bin", other = t / "other.bin";
  ASSERT_EQ(vn_write_file(real.c_str(), "old", 3), 3);
  ASSERT_EQ(chmod(real.c_str(), 0604), 0);
  ASSERT_EQ(symlink("real.bin", link.c_str()), 0);
  ASSERT_EQ(vn_write_file(link.c_str(), "newer", 5), 5);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(real), "newer");
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(entries(t.path()), 2u);

  ASSERT_EQ(::link(real.c_str(), other.c_str()), 0);
  ASSERT_EQ(vn_write_file(other.c_str(), "both", 4), 4);
  EXPECT_EQ(slurp(real), "both");
  EXPECT_EQ(slurp(other), "both");
}

}  // namespace
