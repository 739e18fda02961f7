// The libraries export exactly their interface: every exported symbol is in
// the library's manifest, and every function the public headers declare is
// exported (so a misspelt definition or a forgotten one fails here).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/vn_test.h"

namespace {

std::set<std::string> read_manifest(const std::string& path) {
  std::set<std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) names.insert(line);
  return names;
}

// Names declared with VN_API in the public headers.
std::set<std::string> declared_exports() {
  std::set<std::string> names;
  const std::string dir = std::string(VN_SOURCE_DIR) + "/runtime/include/";
  const char* headers[] = {"vnrt.h", "vnrt/core.h", "vnrt/window.h", "vnrt/net.h", "vnrt/tensor.h", "vnrt/speech.h"};
  const std::regex decl(R"(VN_API\s+[^;(]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  for (const char* h : headers) {
    std::string text = vn_test::read_file(dir + h);
    EXPECT_FALSE(text.empty()) << h;
    for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

std::string join(const std::set<std::string>& s) {
  std::ostringstream o;
  for (const auto& n : s) o << n << ' ';
  return o.str();
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> r;
  for (const auto& n : a)
    if (!b.count(n)) r.insert(n);
  return r;
}

}  // namespace

TEST(Exports, ManifestsHoldTheFullInterface) {
  EXPECT_EQ(read_manifest(std::string(VN_SOURCE_DIR) + "/runtime/vnrt.exports").size(), 788u);
  EXPECT_EQ(read_manifest(std::string(VN_SOURCE_DIR) + "/args/vnargs.exports"),
            (std::set<std::string>{"vn_arg", "vn_args_count", "vn_native_malloc", "vn_native_free"}));
}

TEST(Exports, RuntimeExportsExactlyItsDeclaredFunctions) {
  auto manifest = read_manifest(std::string(VN_SOURCE_DIR) + "/runtime/vnrt.exports");
  auto exported = vn_test::dynamic_symbols(vn_test::bin_path("libvnrt.so"));
  auto declared = declared_exports();
  ASSERT_FALSE(exported.empty());
  EXPECT_TRUE(minus(exported, manifest).empty()) << "exported but not in the manifest: " << join(minus(exported, manifest));
  EXPECT_TRUE(minus(declared, manifest).empty()) << "declared but not in the manifest: " << join(minus(declared, manifest));
  EXPECT_TRUE(minus(declared, exported).empty()) << "declared but not exported: " << join(minus(declared, exported));
  EXPECT_TRUE(minus(exported, declared).empty()) << "exported but not declared: " << join(minus(exported, declared));
}

TEST(Exports, ArgumentLibraryExportsItsFourFunctions) {
  auto exported = vn_test::dynamic_symbols(vn_test::bin_path("libvnargs.so"));
  EXPECT_EQ(exported, (std::set<std::string>{"vn_arg", "vn_args_count", "vn_native_malloc", "vn_native_free"}));
}

// The provider exports names of its manifest only.
TEST(Exports, ProviderExportsOnlyItsManifestNames) {
  auto manifest = read_manifest(std::string(VN_SOURCE_DIR) + "/provider/velthttp.exports");
  auto exported = vn_test::dynamic_symbols(vn_test::bin_path("libvelthttp.so"));
  EXPECT_EQ(manifest.size(), 23u);
  ASSERT_TRUE(exported.count("vnh_abi_version"));
  EXPECT_TRUE(minus(exported, manifest).empty()) << "exported but not in the manifest: " << join(minus(exported, manifest));
}

// GCC 12 can lose an outgoing argument of an ms_abi function across a
// __tls_get_addr call, so the libraries must reach thread-locals directly.
TEST(Exports, LibrariesNeverReachThreadLocalsThroughACall) {
  for (const char* lib : {"libvnrt.so", "libvnargs.so"}) {
    auto imported = vn_test::imported_symbols(vn_test::bin_path(lib));
    EXPECT_FALSE(imported.empty()) << lib;
    EXPECT_EQ(imported.count("__tls_get_addr"), 0u) << lib;
  }
}

// Nothing of the runtime runs when a program loads it or exits: no global has
// a dynamic initialiser or a destructor registered at exit (exit may run while
// workers still use those globals).  The one exit hook is registered at run
// time, when a thread first owns the clipboard, so that copied text outlives
// the program: only libvnrt.so may import the registration.
TEST(Exports, NothingRunsAtLoadOrExit) {
  const struct {
    const char* lib;
    bool registers_at_run_time;
  } libs[] = {{"libvnrt.so", true}, {"libvnargs.so", false}, {"libvelthttp.so", false}};
  for (const auto& l : libs) {
    auto defined = vn_test::defined_symbols(vn_test::bin_path(l.lib));
    ASSERT_FALSE(defined.empty()) << l.lib << " has no symbol table";
    for (const auto& name : defined) {
      EXPECT_NE(name.rfind("_GLOBAL__sub_I", 0), 0u) << l.lib << ": dynamic initialiser " << name;
      EXPECT_NE(name.rfind("_GLOBAL__sub_D", 0), 0u) << l.lib << ": static destructor " << name;
    }
    if (!l.registers_at_run_time) {
      EXPECT_EQ(vn_test::imported_symbols(vn_test::bin_path(l.lib)).count("__cxa_atexit"), 0u) << l.lib;
    }
  }
}
