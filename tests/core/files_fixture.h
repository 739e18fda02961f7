// Fixtures of the file, directory and path tests: a temporary directory and
// the taking of runtime texts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/vn_test.h"
#include "vnrt.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace vn_test {

// A text the runtime returned, released; "<null>" for null.
inline std::string take(char* text) {
  if (!text) return "<null>";
  std::string s(text);
  vn_native_free(text);
  return s;
}
inline std::string take(void* text) { return take(static_cast<char*>(text)); }

// A fresh directory under the system's temporary directory for one test,
// removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vnrt-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Permissions a test took away would stop the removal.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file below the directory (parents created) and returns its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string mkdir(const std::string& name) const {
    std::string p = *this / name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace vn_test
