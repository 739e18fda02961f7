// Binding the HTTP provider, seen from programs: each case runs a fresh
// process on a copy of the runtime placed in a temporary directory, beside
// a fake provider with one thing wrong or beside none.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <gtest/gtest.h>
#include <string>

#include "support/vn_test.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUnavailable[] = "The HTTP/2 and HTTP/3 server provider is unavailable.";
constexpr char kNoStreaming[] = "The HTTP server provider does not support streaming requests.";

// What the probe prints when nothing could be bound: every open names the
// missing provider, the request calls give -1 and the stream calls -3.
std::string unbound() {
  std::string none = std::string("=none \"") + kUnavailable + "\"\n";
  return "protocols=0\nopen" + none + "stream_open" + none + "websocket_open" + none +
         "port=-1\nrespond=-1\nstream_begin=-3\nstream_read=-3\nis_websocket=0\nrelease=-1\nclose=-1\n";
}

// A fake that binds: its entries answer, and the port is the TLS minimum
// word its open received (the probe sets a TLS 1.3 policy).
std::string bound(bool streaming) {
  std::string stream = streaming ? "=ok \"\"\n" : std::string("=none \"") + kNoStreaming + "\"\n";
  return std::string("protocols=7\nopen=ok \"\"\n") + "stream_open" + stream + "websocket_open" + stream +
         "port=13\nrespond=0\nstream_begin=0\nstream_read=" + (streaming ? "0" : "-3") +
         "\nis_websocket=1\nrelease=0\nclose=0\n";
}

struct BindingCase {
  const char* name;
  const char* fake;  // fake provider library, or null for none at all
  std::string expected;
};

void PrintTo(const BindingCase& c, std::ostream* os) { *os << c.name; }

class Binding : public testing::TestWithParam<BindingCase> {};

// A directory holding a copy of the runtime and, when given, the fake as
// libvelthttp.so; removed with the object.
struct RuntimeCopy {
  explicit RuntimeCopy(const char* fake) {
    char pattern[] = "/tmp/vn-http-binding-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    fs::copy_file(vn_test::bin_path("libvnrt.so"), dir / "libvnrt.so");
    if (fake != nullptr) fs::copy_file(fs::path(VN_HELPER_DIR) / fake, dir / "libvelthttp.so");
  }
  ~RuntimeCopy() {
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
  fs::path dir;
};

TEST_P(Binding, ProgramsSeeWhatTheProviderBesideThemOffers) {
  RuntimeCopy copy(GetParam().fake);
  ASSERT_FALSE(copy.dir.empty());
  auto r = vn_test::run_child({vn_test::helper_path("http_provider_probe"), (copy.dir / "libvnrt.so").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, Binding,
    testing::Values(BindingCase{"Absent", nullptr, unbound()},
                    BindingCase{"AbiThree", "libvn_fake_velthttp_abi3.so", unbound()},
                    BindingCase{"RequiredEntryMissing", "libvn_fake_velthttp_no_close.so", unbound()},
                    BindingCase{"NoInputSocket", "libvn_fake_velthttp_no_input_socket.so", bound(false)},
                    BindingCase{"NoWebSocketClient", "libvn_fake_velthttp_no_ws_client.so", bound(true)},
                    BindingCase{"Complete", "libvn_fake_velthttp_full.so", bound(true)}),
    [](const testing::TestParamInfo<BindingCase>& info) { return std::string(info.param.name); });

}  // namespace
