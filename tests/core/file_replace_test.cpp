// vn-sanitize: address
// Whole-file writes that replace the old file: never torn by a kill, never
// lost to a full disk, links and rights kept, and what cannot be replaced
// written in place.
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/files_fixture.h"
#include "platform/fs.h"
#include "support/kill_fixture.h"
#include "support/syscall_filter.h"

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

// The names in dir that a writer's new file takes for the moment.
std::set<std::string> temporaries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 3 + 16 + 4 && name.rfind(".vn", 0) == 0 && name.compare(19, 4, ".tmp") == 0) names.insert(name);
  }
  return names;
}

// A writer (file_writer hold) held at its rename, its new file named beside
// the target: alive until killed, at the latest at the end of its scope.
// With own_pid_namespace it is the first process of a PID namespace of its
// own, where its process id means nothing to this one.
class HeldWriter {
 public:
  HeldWriter(const std::string& path, bool own_pid_namespace) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    const vn_test::ExecArgs exec({vn_test::helper_path("file_writer"), "hold", path, "65536", "n"});
    pid_ = own_pid_namespace
               ? static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, 0))
               : fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      exec.exec();
    }
    close(out[1]);
    char said[6];
    size_t got = 0;
    for (ssize_t n = 1; pid_ > 0 && got < sizeof said && n > 0; got += n > 0 ? static_cast<size_t>(n) : 0)
      n = read(out[0], said + got, sizeof said - got);
    named_ = got == sizeof said && std::memcmp(said, "named\n", 6) == 0;
    close(out[0]);
  }
  ~HeldWriter() { kill_now(); }
  HeldWriter(const HeldWriter&) = delete;
  HeldWriter& operator=(const HeldWriter&) = delete;

  bool started() const { return pid_ > 0; }
  bool named() const { return named_; }
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = -1;
  bool named_ = false;
};

// A write into a directory removes what killed writers left there under
// their temporary names, and never the new file of a writer still at work:
// in another process, in another PID namespace, or in this one.  With
// nameless files such a name lives from just before the rename; without
// them, for the whole write (this process and its helpers are then kept
// from nameless files).
void leftovers_go_and_live_writers_stay(bool nameless) {
  if (!nameless) {
    ASSERT_TRUE(vn_test::install_syscall_filter({true, false}));
  }
  TempDir t;
  const std::string data = t / "data.bin";
  ASSERT_EQ(vn_write_file(data.c_str(), "old", 3), 3);
  HeldWriter killed(data, false);
  ASSERT_TRUE(killed.named()) << "the helper was never held at its rename";
  const std::set<std::string> left = temporaries(t.path());
  ASSERT_EQ(left.size(), 1u);

  HeldWriter live(t / "live.bin", false);
  ASSERT_TRUE(live.named());
  HeldWriter other_namespace(t / "other_namespace.bin", true);
  if (!other_namespace.started()) {
    std::printf("no PID namespace of its own here (%s): that writer is left out\n", std::strerror(errno));
  } else {
    ASSERT_TRUE(other_namespace.named());
  }
  vnp_replacement mine;
  ASSERT_TRUE(vnp_replace_open((t / "mine.bin").c_str(), &mine));
  ASSERT_EQ(std::fwrite("mine", 1, 4, mine.stream), 4u);
  EXPECT_EQ(mine.temp[0] == '\0', nameless);
  std::set<std::string> live_ones = temporaries(t.path());
  EXPECT_EQ(live_ones.size(), 2u + other_namespace.started() + !nameless);
  live_ones.erase(*left.begin());

  killed.kill_now();
  ASSERT_EQ(vn_write_file((t / "next.bin").c_str(), "next", 4), 4);
  EXPECT_EQ(temporaries(t.path()), live_ones) << "the killed writer's temporary stayed, or a live one went";
  EXPECT_EQ(vn_test::read_file(data), "old");
  ASSERT_EQ(vnp_replace_commit(&mine), 0);
  EXPECT_EQ(vn_test::read_file(t / "mine.bin"), "mine");

  live.kill_now();
  other_namespace.kill_now();
  ASSERT_EQ(vn_write_file((t / "next.bin").c_str(), "last", 4), 4);
  EXPECT_EQ(temporaries(t.path()), std::set<std::string>{});
  EXPECT_EQ(vn_test::entries(t.path()), 3u);
}

TEST(FileReplace, AWriteRemovesWhatKilledWritersLeftAndKeepsLiveOnes) { leftovers_go_and_live_writers_stay(true); }

TEST(FileReplace, AWriteRemovesWhatKilledWritersLeftAndKeepsLiveOnesWithoutNamelessFiles) {
  leftovers_go_and_live_writers_stay(false);
}

// A writer looks past its own slot too: a leftover above a slot that
// came free meanwhile is found by the next write all the same.
TEST(FileReplace, ALeftoverAboveAFreedSlotGoesWithTheNextWrite) {
  ASSERT_TRUE(vn_test::install_syscall_filter({true, false}));
  TempDir t;
  vnp_replacement first;
  ASSERT_TRUE(vnp_replace_open((t / "first.bin").c_str(), &first));
  HeldWriter killed(t / "second.bin", false);
  ASSERT_TRUE(killed.named());
  killed.kill_now();
  vnp_replace_abort(&first);
  EXPECT_EQ(temporaries(t.path()).size(), 1u);
  ASSERT_EQ(vn_write_file((t / "third.bin").c_str(), "3", 1), 1);
  EXPECT_EQ(temporaries(t.path()), std::set<std::string>{});
}

// Without nameless files a kill at any moment of a write leaves its new
// file, whole or torn, under its temporary name; the next write removes it,
// so that kills never pile up files beside the target.
TEST(FileReplace, WithoutNamelessFilesNoKilledWriteOutlivesTheNextWrite) {
  ASSERT_TRUE(vn_test::install_syscall_filter({true, false}));
  constexpr long long kOld = 1 << 20, kNew = 8 << 20;
  TempDir t;
  const std::string path = t / "data.bin";
  const std::string old_content(kOld, 'o');
  for (int k = 0; k < 20; k++) {
    SCOPED_TRACE("kill " + std::to_string(k));
    ASSERT_EQ(vn_write_file(path.c_str(), old_content.data(), kOld), kOld);
    EXPECT_EQ(vn_test::entries(t.path()), 1u) << "a killed write's new file outlived the next write";
    vn_test::Writer w({vn_test::helper_path("file_writer"), "write", path, std::to_string(kNew), "n"});
    ASSERT_TRUE(w.began()) << "the helper never began";
    w.wait_written(kNew * (k + 1) / 20);
    w.kill_now();
    const std::string after = vn_test::read_file(path);
    EXPECT_TRUE(after == old_content || after == std::string(kNew, 'n')) << "torn: " << after.size() << " bytes";
  }
  ASSERT_EQ(vn_write_file(path.c_str(), "end", 3), 3);
  EXPECT_EQ(vn_test::entries(t.path()), 1u);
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
