// vn-sanitize: address
// The paths a text/uri-list drop brings: local file URIs only, decoded, in
// order; everything else is skipped.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "desktop/desktop.h"

namespace {

// Copies each path by its reported length while the drop still exists; after vnp_drop_finish the
// paths must not be read.
std::vector<std::u16string> paths_of(const std::string& list, const char* host = "box") {
  std::vector<std::u16string> out;
  vnp_drop* d = vnp_drop_from_uri_list(list.data(), list.size(), host);
  for (int32_t i = 0; i < vnp_drop_count(d); i++) {
    int32_t n = 0;
    const char16_t* p = vnp_drop_path(d, i, &n);
    out.emplace_back(p, static_cast<size_t>(n));
  }
  vnp_drop_finish(d);
  return out;
}

// A refused item costs only itself: after a%2 and b%zz the list still yields /ok. Escapes are
// decoded once, so b%25c becomes b%c, and the host is compared without regard to case, so BOX
// matches box.
TEST(DropUriList, LocalFileUrisAreDecodedInOrderAndTheRestSkipped) {
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::u16string> paths;
  } cases[] = {
      {"three files, CR LF", "file:///a\r\nfile:///b\r\nfile:///c\r\n", {u"/a", u"/b", u"/c"}},
      {"spaces and escapes", "file:///tmp/a%20b%25c.txt", {u"/tmp/a b%c.txt"}},
      {"UTF-8 escaped", "file:///gr%C3%BC%C3%9F", {u"/grüß"}},
      {"localhost and our host", "file://localhost/x\nFILE://BOX/y\n", {u"/x", u"/y"}},
      {"another host", "file://elsewhere/x\nfile:///z", {u"/z"}},
      {"other schemes and comments", "# comment\nhttp://e/x\nsmb://s/f\nfile:///k", {u"/k"}},
      {"an escaped NUL refuses its item", "file:///a%00b\nfile:///ok", {u"/ok"}},
      {"a bad escape refuses its item", "file:///a%2\nfile:///b%zz\nfile:///ok", {u"/ok"}},
      {"invalid UTF-8 refuses its item", "file:///a%FF\nfile:///ok", {u"/ok"}},
      {"no path", "file://box", {}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_of(c.list), c.paths) << c.name;
}

TEST(DropUriList, WithoutOurHostNameOnlyLocalFormsCount) {
  EXPECT_EQ(paths_of("file://box/a\nfile:///b", nullptr), std::vector<std::u16string>{u"/b"});
}

}  // namespace
