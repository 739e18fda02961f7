// Kill tests of exports that replace a file: a helper program (vn_helper_*)
// says "writing" on its standard output just before the call, the test
// picks the moment, kills it with SIGKILL and then finds the old file or
// the new one, whole, and nothing beside it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/vn_test.h"

namespace vn_test {

// Bytes the process has written so far (its write calls), or -1 once it
// is gone.
inline long long written_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}

// How far the process has got with what it writes: the bytes of its write
// calls so far, or the size of the largest regular file it holds open,
// whichever is more.  A single large write shows only in the file's size
// until it returns.  -1 once the process is gone.
inline long long write_progress(pid_t pid, long long written_before) {
  const long long w = written_by(pid);
  if (w < 0) return -1;
  long long most = w - written_before;
  std::error_code ec;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (stat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > most) most = st.st_size;
  }
  return most;
}

inline size_t entries(const std::string& dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) n++;
  return n;
}

// A helper started with its standard output on a pipe, once it said
// "writing"; killed and reaped at the end of its scope at the latest.
class Writer {
 public:
  explicit Writer(const std::vector<std::string>& args) {
    int out[2];
    if (pipe(out) != 0) return;
    const vn_test::ExecArgs exec(args);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      exec.exec();
    }
    close(out[1]);
    out_ = out[0];
    char said[8] = {};
    began_ = pid_ > 0 && read(out_, said, 8) == 8 && std::string(said, 8) == "writing\n";
    base_ = began_ ? written_by(pid_) : -1;
  }
  ~Writer() { kill_now(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool began() const { return began_; }
  // Returns once the helper has got `bytes` into what it writes (see
  // write_progress), or has ended (reaped then, so that its figures are not
  // read stale).
  void wait_written(long long bytes) {
    while (pid_ > 0) {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -pid_;
        return;
      }
      const long long done = write_progress(pid_, base_);
      if (done < 0 || done >= bytes) return;
      sched_yield();
    }
  }
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
    pid_ = 0;
  }
  // The wait status once ended, for messages.
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  bool began_ = false;
  long long base_ = -1;
};

// What a run of kills left: each time the old content or the new one,
// whole, and the directory holding as many entries as before.  The one
// exception is a kill between the new file's naming and its rename: the old
// file is still in place, and the new one, whole, beside it under its
// temporary name (".vn<hex>.tmp"); it is counted, and removed so that the
// next kill starts as the first did.
class KillTally {
 public:
  KillTally(std::string old_content, std::string new_content)
      : old_(std::move(old_content)), new_(std::move(new_content)) {}
  void check(const std::string& path, const std::string& dir, size_t expected_entries) {
    const std::string after = read_file(path);
    const bool is_old = after == old_, is_new = after == new_;
    EXPECT_TRUE(is_old || is_new) << "torn: " << after.size() << " bytes";
    olds_ += is_old;
    news_ += is_new;
    if (entries(dir) == expected_entries + 1) {
      const std::string temp = only_temporary(dir);
      EXPECT_FALSE(temp.empty()) << "an entry that is no temporary of the new file";
      if (temp.empty()) return;
      EXPECT_TRUE(is_old) << "the rename was done, yet its temporary stayed";
      const bool whole = read_file(temp) == new_;
      EXPECT_TRUE(whole) << "a temporary left before the new file was whole";
      named_ += whole;
      std::filesystem::remove(temp);
    }
    EXPECT_EQ(entries(dir), expected_entries) << "a temporary was left behind";
  }
  void report(const char* what) const {
    std::printf("%s: %d kills left the old file, %d the new one, %d the whole new one named beside the old\n", what,
                olds_, news_, named_);
  }

 private:
  // The directory's one entry named as the new file's temporary, or "".
  static std::string only_temporary(const std::string& dir) {
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.size() == 3 + 16 + 4 && name.rfind(".vn", 0) == 0 && name.compare(19, 4, ".tmp") == 0) {
        if (!found.empty()) return "";
        found = e.path().string();
      }
    }
    return found;
  }
  std::string old_, new_;
  int olds_ = 0, news_ = 0, named_ = 0;
};

}  // namespace vn_test
