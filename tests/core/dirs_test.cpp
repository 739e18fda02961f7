// Directory listings, directory changes and existence tests on a real tree.
// vn-sanitize: address
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <set>

#include "core/files_fixture.h"

using vn_test::take;
using vn_test::TempDir;

namespace {

// t/
//   B.TXT Z a.txt b.txt é  files
//   sub/x  sub/y/deep      a small tree
//   link -> sub, loop -> . symbolic links to directories
//   "bad\name", "nl\nname" names that cannot be given back to the runtime
struct Tree : TempDir {
  Tree() {
    for (const char* f : {"b.txt", "a.txt", "B.TXT", "Z", "\xc3\xa9", "sub/x", "sub/y/deep", "bad\\name", "nl\nname"})
      write(f, "x");
    symlink("sub", (*this / "link").c_str());
    symlink(".", (*this / "loop").c_str());
  }
};

std::string lines(std::initializer_list<std::string> items, const std::string& prefix = "") {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : "\n") + prefix + i;
  return out;
}

}  // namespace

TEST(Dirs, ListingIsSortedByByteValueWithoutDotEntries) {
  Tree t;
  const std::string flat = lines({"B.TXT", "Z", "a.txt", "b.txt", "link", "loop", "sub", "\xc3\xa9"});
  EXPECT_EQ(take(vn_list_dir(t.path().c_str())), flat);
  EXPECT_EQ(take(vn_list_dir((t.path() + "\\sub").c_str())), lines({"x", "y"}));
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  EXPECT_EQ(take(vn_list_dir(nullptr)), flat);
  EXPECT_EQ(take(vn_list_dir("")), flat);
  // Nothing to list: an empty text, never null.
  t.mkdir("empty");
  for (const char* d : {"empty", "missing", "a.txt", "sub/x/"}) EXPECT_EQ(take(vn_list_dir(d)), "") << d;
}

// Random names with long shared prefixes, high bytes and prefixes of each
// other, against the byte order of std::string.
TEST(Dirs, SortingIsByUnsignedBytes) {
  TempDir t;
  std::mt19937 rng(5);
  const char alphabet[] = {'a', 'b', 'A', '.', '0', '\x7f', '\x80', '\xc3', '\xff'};
  std::set<std::string> names;
  while (names.size() < 3000) {
    std::string n = rng() % 2 ? "commonprefix" : "";
    for (size_t len = 1 + rng() % 20; len; len--) n += alphabet[rng() % sizeof alphabet];
    // With a prefix of it, which must sort first.
    for (const std::string& m : {n, n.substr(0, 1 + rng() % n.size())})
      if (m != "." && m != "..") names.insert(m);
  }
  for (const auto& n : names) t.write(n, "");
  std::string expected;
  for (const auto& n : names) expected += (expected.empty() ? "" : "\n") + n;
  EXPECT_EQ(take(vn_list_dir(t.path().c_str())), expected);
}

TEST(Dirs, RecursiveListingGoesDepthFirstAndNeverEntersLinks) {
  Tree t;
  const auto expected = [](const std::string& p) {
    return lines({"B.TXT", "Z", "a.txt", "b.txt", "link", "loop", "sub", "sub\\x", "sub\\y", "sub\\y\\deep", "\xc3\xa9"}, p);
  };
  EXPECT_EQ(take(vn_list_dir_recursive(t.path().c_str())), expected(t.path() + "\\"));
  // A directory text that ends with a separator gets no second one.
  EXPECT_EQ(take(vn_list_dir_recursive((t.path() + "/").c_str())), expected(t.path() + "/"));
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  EXPECT_EQ(take(vn_list_dir_recursive(nullptr)), expected(".\\"));
  EXPECT_EQ(take(vn_list_dir_recursive("")), expected(""));
  EXPECT_EQ(take(vn_list_dir_recursive("sub\\y")), "sub\\y\\deep");
  // The directory asked for may itself be a link.
  EXPECT_EQ(take(vn_list_dir_recursive("link")), lines({"x", "y", "y\\deep"}, "link\\"));
  EXPECT_EQ(take(vn_list_dir_recursive("missing")), "");
  // A name that looks like a drive prefix still lies in its directory.
  t.write("colon/c:x", "");
  EXPECT_EQ(take(vn_list_dir_recursive("colon")), "colon\\c:x");
}

TEST(Dirs, RecursiveListingReachesDeepTreesAndStopsAtTheKernelsLimit) {
  TempDir t;
  // 30 levels of 150-byte names: about 4,500 bytes, past what a path may hold.
  const std::string name(150, 'd');
  ASSERT_EQ(chdir(t.path().c_str()), 0);
  for (int i = 0; i < 30; i++) {
    ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
    ASSERT_EQ(chdir(name.c_str()), 0);
  }
  std::string out = take(vn_list_dir_recursive(t.path().c_str()));
  // Every directory whose own path the kernel accepts is entered.
  std::string expected, path = t.path();
  while (path.size() < 4096) {
    path += "\\" + name;
    expected += (expected.empty() ? "" : "\n") + path;
  }
  EXPECT_EQ(out, expected);
}

namespace {

// Runs fn in a forked child that permissions bind: the superuser drops to
// nobody (65534) first.  What fn returns, or what stopped it.
std::string unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const bool dropped = geteuid() != 0 || (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                                            setresuid(65534, 65534, 65534) == 0);
    const std::string said = dropped ? fn() : "<cannot become 65534>";
    for (size_t at = 0; at < said.size();) {
      const ssize_t n = write(fds[1], said.data() + at, said.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "<the child failed>";
}

}  // namespace

TEST(Dirs, UnreadableDirectoriesAddNothing) {
  EXPECT_EQ(unprivileged([] {
              Tree t;
              if (chmod((t / "sub/y").c_str(), 0) != 0) return std::string("<chmod failed>");
              const std::string out = take(vn_list_dir_recursive((t / "sub").c_str()));
              chmod((t / "sub/y").c_str(), 0700);
              const std::string expected = lines({"x", "y"}, t / "sub\\");
              return out == expected ? std::string("as expected") : "listed\n" + out + "\nnot\n" + expected;
            }),
            "as expected");
}

TEST(Dirs, CreateRemoveAndChangeDirectories) {
  TempDir t;
  struct Case {
    const char* what;
    std::function<int64_t()> call;
    int64_t result;
    int err;  // 0: success expected
  };
  std::string a = t / "a", ab = t.path() + "\\a\\b";
  t.write("file", "x");
  const Case cases[] = {
      {"mkdir", [&] { return vn_mkdir(a.c_str()); }, 0, 0},
      {"mkdir below, backslashes", [&] { return vn_mkdir(ab.c_str()); }, 0, 0},
      {"mkdir existing", [&] { return vn_mkdir(a.c_str()); }, -1, EEXIST},
      {"mkdir without parent", [&] { return vn_mkdir((t / "no/such").c_str()); }, -1, ENOENT},
      {"mkdir null", [&] { return vn_mkdir(nullptr); }, -1, ENOENT},
      {"rmdir not empty", [&] { return vn_rmdir(a.c_str()); }, -1, ENOTEMPTY},
      {"rmdir a file", [&] { return vn_rmdir((t / "file").c_str()); }, -1, ENOTDIR},
      {"rmdir null", [&] { return vn_rmdir(nullptr); }, -1, ENOENT},
      {"chdir a file", [&] { return vn_chdir((t / "file").c_str()); }, -1, ENOTDIR},
      {"chdir null", [&] { return vn_chdir(nullptr); }, -1, ENOENT},
      {"chdir empty", [&] { return vn_chdir(""); }, -1, ENOENT},
      {"chdir", [&] { return vn_chdir(ab.c_str()); }, 0, 0},
      {"rmdir relative, backslash", [&] { return vn_rmdir("..\\b"); }, 0, 0},
      {"rmdir", [&] { return vn_rmdir(a.c_str()); }, 0, 0},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), c.result) << c.what;
    if (c.err) {
      EXPECT_EQ(vn_io_err(), c.err) << c.what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(vn_chdir(t.path().c_str()), 0);
  EXPECT_EQ(take(vn_get_cwd()), std::filesystem::current_path().string());
  // A current directory that no longer exists cannot be read: an empty text.
  ASSERT_EQ(vn_mkdir("gone"), 0);
  ASSERT_EQ(vn_chdir("gone"), 0);
  ASSERT_EQ(vn_rmdir((t / "gone").c_str()), 0);
  EXPECT_EQ(take(vn_get_cwd()), "");
}

TEST(Dirs, ExistenceAndDirectoryTests) {
  Tree t;
  symlink("nowhere", (t / "dangling").c_str());
  struct {
    std::string path;
    int64_t exists, is_dir;
  } cases[] = {
      {t / "a.txt", 1, 0},         {t / "sub", 1, 1},       {t.path() + "\\sub\\y", 1, 1},
      {t / "link", 1, 1},          {t / "dangling", 0, 0},  {t / "missing", 0, 0},
      {"", 0, 0},                  {t / "a.txt/", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vn_path_exists(c.path.c_str()), c.exists) << c.path;
    EXPECT_EQ(vn_path_is_dir(c.path.c_str()), c.is_dir) << c.path;
  }
  EXPECT_EQ(vn_path_exists(nullptr), 0);
  EXPECT_EQ(vn_path_is_dir(nullptr), 0);
}
