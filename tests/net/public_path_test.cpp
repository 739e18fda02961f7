// vn-sanitize: address
// The public path check on a small tree of its own: what lies below the root
// and is not hidden comes back as its canonical path; everything else,
// including a sibling that differs from the root only in case, is refused.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "net/net.h"
#include "vnrt/core.h"

namespace {

namespace fs = std::filesystem;

class PublicPath : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vnrt-public-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    top = fs::canonical(tmpl).string();
    root = top + "/pub";
    for (const char* dir : {"/pub/sub", "/pub/.hidden", "/private", "/PUB", "/pubx"}) fs::create_directories(top + dir);
    for (const char* file : {"/pub/index.html", "/pub/sub/page.txt", "/pub/.hidden/secret.txt", "/pub/.env",
                             "/private/key.txt", "/PUB/secret", "/pubx/file"})
      std::ofstream(top + file) << "x";
    fs::create_directory_symlink("sub", root + "/inlink");
    fs::create_directory_symlink("../private", root + "/outlink");
    fs::create_symlink(top + "/pub/index.html", root + "/absolute-inside");
  }
  void TearDown() override {
    std::error_code ec;
    if (!top.empty()) fs::remove_all(top, ec);
  }

  static std::string check(const std::string& r, const std::string& rel) {
    char* p = vn_security_public_path(r.c_str(), rel.c_str());
    if (!p) return "(null)";
    std::string s(p);
    vn_native_free(p);
    return s;
  }

  std::string top, root;
};

}  // namespace

TEST_F(PublicPath, InsideTheRootOnly) {
  struct Case {
    std::string rel;
    std::string result;  // below the root, or "(null)"
  } cases[] = {
      {"index.html", "/index.html"},
      {"sub/page.txt", "/sub/page.txt"},
      {"sub\\page.txt", "/sub/page.txt"},
      {"sub/../index.html", "/index.html"},
      {"sub/", "/sub"},
      {".", ""},
      {"sub/..", ""},
      {"inlink/page.txt", "/sub/page.txt"},
      {"absolute-inside", "/index.html"},
      {"../private/key.txt", "(null)"},
      {"sub/../../private/key.txt", "(null)"},
      {"outlink/key.txt", "(null)"},
      {".hidden/secret.txt", "(null)"},
      {".env", "(null)"},
      {"../PUB/secret", "(null)"},
      {"../pubx/file", "(null)"},
      {"missing.html", "(null)"},
      {"/etc/passwd", "(null)"},
      {"\\etc\\passwd", "(null)"},
      {"", "(null)"},
      {std::string(4097, 'a'), "(null)"},
  };
  for (const Case& c : cases) {
    std::string expected = c.result == "(null)" ? c.result : root + c.result;
    EXPECT_EQ(check(root, c.rel), expected) << c.rel;
  }
}

TEST_F(PublicPath, RootIsCanonicalisedAndMustExist) {
  EXPECT_EQ(check(root + "/", "index.html"), root + "/index.html");
  EXPECT_EQ(check(root + "/sub/..", "."), root);
  EXPECT_EQ(check(top + "\\pub", "index.html"), root + "/index.html");
  EXPECT_EQ(check(top + "/missing", "."), "(null)");
  EXPECT_EQ(check("", "."), "(null)");
  EXPECT_EQ(vn_security_public_path(nullptr, "."), nullptr);
  EXPECT_EQ(vn_security_public_path(root.c_str(), nullptr), nullptr);
}

// The root "/" contains every absolute path (but still no hidden component).
TEST_F(PublicPath, FileSystemRootHoldsEverything) {
  EXPECT_EQ(check("/", root.substr(1) + "/index.html"), root + "/index.html");
  EXPECT_EQ(check("/", root.substr(1) + "/.env"), "(null)");
  EXPECT_EQ(check("/", "."), "/");
}
