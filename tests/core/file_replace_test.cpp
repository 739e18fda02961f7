// vn-sanitize: address
// Whole-file writes that replace the old file: never torn by a kill, never
// lost to a full disk, links and rights kept, and what cannot be replaced
// written in place.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/files_fixture.h"
#include "support/kill_fixture.h"

namespace {

using vn_test::TempDir;

// A kill anywhere in a write leaves the old file or the new one, whole,
// and nothing beside it.
TEST(FileReplace, AKilledWriteLeavesTheOldFileOrTheNewOneAndNothingElse) {
  constexpr long long kOld = 3 << 20, kNew = 16 << 20;
  TempDir t;
  const std::string path = t / "data.bin";
  vn_test::KillTally tally(std::string(kOld, 'o'), std::string(kNew, 'n'));
  for (int k = 0; k < 20; k++) {
    SCOPED_TRACE("kill " + std::to_string(k));
    ASSERT_EQ(vn_write_file(path.c_str(), std::string(kOld, 'o').data(), kOld), kOld);
    vn_test::Writer w({vn_test::helper_path("file_writer"), "write", path, std::to_string(kNew), "n"});
    ASSERT_TRUE(w.began()) << "the helper never began";
    w.wait_written(kNew * (k + 1) / 20);
    w.kill_now();
    tally.check(path, t.path(), 1);
  }
  tally.report("writes");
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
  EXPECT_EQ(vn_test::read_file(real), "newer");
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(vn_test::entries(t.path()), 2u);

  ASSERT_EQ(::link(real.c_str(), other.c_str()), 0);
  ASSERT_EQ(vn_write_file(other.c_str(), "both", 4), 4);
  EXPECT_EQ(vn_test::read_file(real), "both");
  EXPECT_EQ(vn_test::read_file(other), "both");
}

}  // namespace
