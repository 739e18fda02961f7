// Streams, lines, whole-file helpers, remove and rename, on real files.
// vn-sanitize: address thread
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "core/files_fixture.h"

using vn_test::take;
using vn_test::TempDir;

namespace {

FILE* as_file(void* s) { return static_cast<FILE*>(s); }

// The flag belongs to the descriptor and not to the FILE, so it is read through fileno.
bool cloexec(void* stream) { return fcntl(fileno(as_file(stream)), F_GETFD) & FD_CLOEXEC; }

std::string slurp(const std::string& path) { return vn_test::read_file(path); }

}  // namespace

// Every refused argument and every failure the kernel reports, with the error
// number vn_io_err gives afterwards.
TEST(Files, RefusalsAndFailuresSetTheErrorNumber) {
  TempDir t;
  const std::string file = t.write("f.txt", "0123456789");
  const std::string dir = t.mkdir("d");
  const std::string missing = t / "missing";
  // Stays open through the whole table, so that the cases refusing some other argument hand over a
  // real stream.
  void* stream = vn_fopen(file.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  char buf[16];
  // Turns a pointer into 1 or 0, so that calls returning a pointer share the result column with
  // those returning a number.
  auto p = [](const void* ptr) { return static_cast<int64_t>(ptr != nullptr); };

  // One call that must fail, with its label, its return value and the error number it leaves. The
  // calls capture by reference, so the paths, buf and stream have to outlive the table.
  struct Case {
    const char* what;
    std::function<int64_t()> call;
    int64_t result;
    int err;
  };
  // The failure value depends on the function: null, 0 bytes for reads and writes on a stream, -1
  // for statuses, positions, sizes and vn_write_file, and 1 for vn_io_eof, so that a loop running
  // until the end stops on a null stream. Some numbers are picked to look harmless once cut or
  // wrapped: origin 2^32 is 0 in 32 bits, a valid origin, and 2^32 x 2^32 is 0 in 64 bits.
  const Case cases[] = {
      {"fopen null path", [&] { return p(vn_fopen(nullptr, "rb")); }, 0, EINVAL},
      {"fopen empty path", [&] { return p(vn_fopen("", "rb")); }, 0, EINVAL},
      {"fopen null mode", [&] { return p(vn_fopen(file.c_str(), nullptr)); }, 0, EINVAL},
      {"fopen empty mode", [&] { return p(vn_fopen(file.c_str(), "")); }, 0, EINVAL},
      {"fopen invalid byte", [&] { return p(vn_fopen((t / "\xff.txt").c_str(), "wb")); }, 0, EINVAL},
      {"fopen overlong slash", [&] { return p(vn_fopen((t / "\xc0\xaf").c_str(), "wb")); }, 0, EINVAL},
      {"fopen surrogate", [&] { return p(vn_fopen((t / "\xed\xa0\x80").c_str(), "wb")); }, 0, EINVAL},
      {"fopen truncated sequence", [&] { return p(vn_fopen((t / "a\xe2\x82").c_str(), "wb")); }, 0, EINVAL},
      {"fopen invalid mode", [&] { return p(vn_fopen(file.c_str(), "r\xff")); }, 0, EINVAL},
      {"fopen missing", [&] { return p(vn_fopen(missing.c_str(), "rb")); }, 0, ENOENT},
      {"fopen directory", [&] { return p(vn_fopen(dir.c_str(), "rb")); }, 0, EISDIR},
      {"fopen directory for writing", [&] { return p(vn_fopen(dir.c_str(), "wb")); }, 0, EISDIR},
      {"fclose null", [&] { return vn_fclose(nullptr); }, -1, EINVAL},
      {"fseek null", [&] { return vn_fseek(nullptr, 0, 0); }, -1, EINVAL},
      {"fseek origin 3", [&] { return vn_fseek(stream, 0, 3); }, -1, EINVAL},
      {"fseek origin -1", [&] { return vn_fseek(stream, 0, -1); }, -1, EINVAL},
      {"fseek origin 2^32", [&] { return vn_fseek(stream, 0, int64_t{1} << 32); }, -1, EINVAL},
      {"fseek before start", [&] { return vn_fseek(stream, -1, 0); }, -1, EINVAL},
      {"ftell null", [&] { return vn_ftell(nullptr); }, -1, EINVAL},
      {"eof null", [&] { return vn_io_eof(nullptr); }, 1, EINVAL},
      {"fread null stream", [&] { return vn_fread(buf, 1, 1, nullptr); }, 0, EINVAL},
      {"fread null buffer", [&] { return vn_fread(nullptr, 1, 1, stream); }, 0, EINVAL},
      {"fread size 0", [&] { return vn_fread(buf, 0, 1, stream); }, 0, EINVAL},
      {"fread count -1", [&] { return vn_fread(buf, 1, -1, stream); }, 0, EINVAL},
      {"fread 2^32 x 2^32", [&] { return vn_fread(buf, int64_t{1} << 32, int64_t{1} << 32, stream); }, 0, EINVAL},
      {"fwrite null stream", [&] { return vn_fwrite(buf, 1, 1, nullptr); }, 0, EINVAL},
      {"fwrite null buffer", [&] { return vn_fwrite(nullptr, 1, 1, stream); }, 0, EINVAL},
      {"fwrite size -4", [&] { return vn_fwrite(buf, -4, 1, stream); }, 0, EINVAL},
      {"fwrite product overflows", [&] { return vn_fwrite(buf, INT64_MAX, 2, stream); }, 0, EINVAL},
      {"read_bytes null stream", [&] { return vn_read_bytes(nullptr, buf, 1); }, 0, EINVAL},
      {"read_bytes null buffer", [&] { return vn_read_bytes(stream, nullptr, 1); }, 0, EINVAL},
      {"read_bytes count 0", [&] { return vn_read_bytes(stream, buf, 0); }, 0, EINVAL},
      {"read_bytes count -1", [&] { return vn_read_bytes(stream, buf, -1); }, 0, EINVAL},
      {"read_line null", [&] { return p(vn_read_line(nullptr)); }, 0, EINVAL},
      {"write_line null stream", [&] { return vn_write_line(nullptr, "x"); }, -1, EINVAL},
      {"file_size null", [&] { return vn_file_size(nullptr); }, -1, EINVAL},
      {"file_size empty", [&] { return vn_file_size(""); }, -1, EINVAL},
      {"file_size invalid", [&] { return vn_file_size("\x80"); }, -1, EINVAL},
      {"file_size missing", [&] { return vn_file_size(missing.c_str()); }, -1, ENOENT},
      {"file_size directory", [&] { return vn_file_size(dir.c_str()); }, -1, EISDIR},
      {"read_file null", [&] { return p(vn_read_file(nullptr)); }, 0, EINVAL},
      {"read_file empty", [&] { return p(vn_read_file("")); }, 0, EINVAL},
      {"read_file invalid", [&] { return p(vn_read_file("a\xf5")); }, 0, EINVAL},
      {"read_file missing", [&] { return p(vn_read_file(missing.c_str())); }, 0, ENOENT},
      {"read_file directory", [&] { return p(vn_read_file(dir.c_str())); }, 0, EISDIR},
      {"write_file null path", [&] { return vn_write_file(nullptr, "x", 1); }, -1, EINVAL},
      {"write_file empty path", [&] { return vn_write_file("", "x", 1); }, -1, EINVAL},
      {"write_file invalid path", [&] { return vn_write_file((t / "\xfe").c_str(), "x", 1); }, -1, EINVAL},
      {"write_file negative length", [&] { return vn_write_file((t / "n").c_str(), "x", -1); }, -1, EINVAL},
      {"write_file null data", [&] { return vn_write_file((t / "n").c_str(), nullptr, 5); }, -1, EINVAL},
      {"write_file no directory", [&] { return vn_write_file((t / "no/such").c_str(), "x", 1); }, -1, ENOENT},
      {"write_file full device", [&] { return vn_write_file("/dev/full", "abc", 3); }, -1, ENOSPC},
      {"remove null", [&] { return vn_remove(nullptr); }, -1, ENOENT},
      {"remove missing", [&] { return vn_remove(missing.c_str()); }, -1, ENOENT},
      {"remove directory", [&] { return vn_remove(dir.c_str()); }, -1, EISDIR},
      {"rename null", [&] { return vn_rename(nullptr, missing.c_str()); }, -1, ENOENT},
      {"rename onto itself", [&] { return vn_rename(file.c_str(), file.c_str()); }, -1, EEXIST},
  };
  for (const Case& c : cases) {
    // Cleared before each call: neighbouring cases often expect the same number, and one left by
    // the case before would pass for this one's.
    errno = 0;
    EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(vn_io_err(), c.err) << c.what;
  }
  // Nothing above touched the files.
  EXPECT_EQ(slurp(file), "0123456789");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // Both calls on "n" are refused for their length or data, and the refusal has to come before the
  // file is created.
  EXPECT_FALSE(std::filesystem::exists(t / "n"));
  EXPECT_EQ(vn_fclose(stream), 0);
}

TEST(Files, ErrorNumberBelongsToEachThread) {
  errno = 0;
  // The join makes sure that the failure has happened before this thread looks at its own number;
  // a number shared by both threads would then be EINVAL instead of 0.
  std::thread([] { EXPECT_EQ(vn_file_size(nullptr), -1); EXPECT_EQ(vn_io_err(), EINVAL); }).join();
  EXPECT_EQ(vn_io_err(), 0);
}

TEST(Files, ReadsAndWritesCountBytesNotElements) {
  TempDir t;
  std::string path = t / "ten";
  void* w = vn_fopen(path.c_str(), "wb");
  ASSERT_NE(w, nullptr);
  // The result is 4 x 3 = 12 bytes, where C's fwrite would give 3 elements.
  EXPECT_EQ(vn_fwrite("0123456789AB", 4, 3, w), 12);
  EXPECT_EQ(vn_ftell(w), 12);
  EXPECT_EQ(vn_fclose(w), 0);
  // Cut after the close, when no buffered bytes are left to be written behind the cut. The read
  // below then ends inside its third element.
  ASSERT_EQ(::truncate(path.c_str(), 10), 0);

  void* r = vn_fopen(path.c_str(), "rb");
  char buf[16] = {};
  // Ten bytes in the file: two whole elements of 4 and half of a third.
  EXPECT_EQ(vn_fread(buf, 4, 3, r), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_NE(vn_io_eof(r), 0);
  // A successful seek also clears the end-of-file mark that the short read has just set.
  EXPECT_EQ(vn_fseek(r, 3, 0), 0);
  EXPECT_EQ(vn_io_eof(r), 0);
  EXPECT_EQ(vn_read_bytes(r, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // Origin 1 counts from the current position: 4 bytes read from offset 3 lead to 7, and 7 - 2 =
  // 5.
  EXPECT_EQ(vn_fseek(r, -2, 1), 0);
  EXPECT_EQ(vn_ftell(r), 5);
  // Origin 2 counts from the end: 10 - 1 = 9, so only one of the 8 bytes asked for next is there.
  EXPECT_EQ(vn_fseek(r, -1, 2), 0);
  EXPECT_EQ(vn_read_bytes(r, buf, 8), 1);
  EXPECT_EQ(buf[0], '9');
  EXPECT_EQ(vn_fclose(r), 0);
}

TEST(Files, PositionsAndSizesAreSixtyFourBit) {
  TempDir t;
  std::string path = t / "sparse";
  // Cut to 32 bits, 5 x 2^30 would become 2^30, so a narrowed position fails the checks below.
  const int64_t far = int64_t{5} << 30;  // beyond 32 bits; the file stays sparse
  void* w = vn_fopen(path.c_str(), "wb");
  ASSERT_EQ(vn_fseek(w, far, 0), 0);
  EXPECT_EQ(vn_ftell(w), far);
  // The seek alone does not lengthen the file; this byte at offset far does, which gives the size
  // far + 1.
  EXPECT_EQ(vn_fwrite("x", 1, 1, w), 1);
  EXPECT_EQ(vn_fclose(w), 0);
  EXPECT_EQ(vn_file_size(path.c_str()), far + 1);
}

TEST(Files, ModesReachTheCLibraryAndEveryStreamIsCloseOnExec) {
  TempDir t;
  std::string path = t.write("m", "old");
  struct {
    const char* mode;
    const char* after;  // the file after writing "new" (and reading back when it can)
    const char* read;   // what a read from the start gives, or null when not readable
  } cases[] = {
      {"rb", "old", "old"}, {"r+b", "new", "new"}, {"wb", "new", nullptr}, {"w+", "new", "new"},
      {"ab", "oldnew", nullptr}, {"a+", "oldnew", "oldnew"},
  };
  for (const auto& c : cases) {
    // Each mode starts from the same three bytes, whatever the mode before it left in the file.
    vn_write_file(path.c_str(), "old", 3);
    void* s = vn_fopen(path.c_str(), c.mode);
    ASSERT_NE(s, nullptr) << c.mode;
    EXPECT_TRUE(cloexec(s)) << c.mode;
    bool writes = std::strcmp(c.mode, "rb") != 0;
    if (writes) {
      // "r+b" overwrites from offset 0, and as both words have three bytes nothing of "old"
      // remains. The "a" modes write at the end, which gives "oldnew".
      EXPECT_EQ(vn_fwrite("new", 1, 3, s), 3) << c.mode;
    }
    // C asks for a flush or a seek between writing and reading on one stream. The flush must also
    // succeed on the "rb" stream, which has nothing to write.
    EXPECT_EQ(vn_fflush(s), 0);
    if (c.read) {
      char buf[16] = {};
      vn_fseek(s, 0, 0);
      // The string is built only once its arguments are evaluated, so buf is already filled and
      // the byte count read becomes the length.
      EXPECT_EQ(std::string(buf, vn_fread(buf, 1, 16, s)), c.read) << c.mode;
    }
    EXPECT_EQ(vn_fclose(s), 0);
    EXPECT_EQ(slurp(path), c.after) << c.mode;
  }
  // A flag after the first character still counts: "x" refuses an existing file.
  errno = 0;
  EXPECT_EQ(vn_fopen(path.c_str(), "wbx"), nullptr);
  EXPECT_EQ(vn_io_err(), EEXIST);
  // The last mode in the table was "a+", hence "oldnew"; the refused open must not have emptied
  // the file on account of its "w".
  EXPECT_EQ(slurp(path), "oldnew");
}

TEST(Files, FlushOfNullFlushesEveryOutputStream) {
  TempDir t;
  std::string a = t / "a", b = t / "b";
  void* sa = vn_fopen(a.c_str(), "wb");
  void* sb = vn_fopen(b.c_str(), "wb");
  vn_write_line(sa, "one");
  vn_write_line(sb, "two");
  // The short line still sits in the stream's buffer. Without this check the test could not tell
  // the flush from a write that goes straight to the file.
  EXPECT_EQ(slurp(a), "");
  // Null is a valid argument here, unlike for the stream functions in the table of refusals. The
  // files are read before the streams are closed, since closing would flush them too.
  EXPECT_EQ(vn_fflush(nullptr), 0);
  EXPECT_EQ(slurp(a), "one\n");
  EXPECT_EQ(slurp(b), "two\n");
  vn_fclose(sa);
  vn_fclose(sb);
}

TEST(Files, ReadLineEndsLinesAtLfCrAndCrlf) {
  TempDir t;
  // Lengths on both sides of 128 and one far longer, which would show a line cut or joined where a
  // reader's buffer fills up.
  const std::string l127(127, 'a'), l128(128, 'b'), l100k(100000, 'c');
  struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},          // the byte after a lone CR is kept
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {"\r\n\r\n", {"", ""}},
      {"x\r", {"x"}},
      {std::string("a\0b\n", 4), {"a"}},  // a NUL shortens the text, not the line
      {l127 + "\n" + l128 + "\r\n" + l100k, {l127, l128, l100k}},
  };
  for (const auto& c : cases) {
    std::string path = t.write("lines", c.bytes);
    void* s = vn_fopen(path.c_str(), "rb");
    ASSERT_NE(s, nullptr);
    std::vector<std::string> got;
    while (!vn_io_eof(s)) {
      std::string line = take(vn_read_line(s));
      // The end shows only after a read has run into it, so an empty text is a line only if the
      // end is not yet reached. For "a\n\n" the second read gives "" before the end and counts,
      // the third gives "" at the end and does not. The "b" of "a\nb" meets the end too, but holds
      // text and counts.
      if (!vn_io_eof(s) || !line.empty()) got.push_back(line);
    }
    // Only the first 20 bytes go into the message, as the last case is over 100000 bytes long.
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.bytes.substr(0, 20));
    // At the end: an empty text, never null.
    EXPECT_EQ(take(vn_read_line(s)), "");
    vn_fclose(s);
  }
}

TEST(Files, WriteLineAddsOneLineFeedAndKeepsLinesWhole) {
  TempDir t;
  std::string path = t / "out";
  void* s = vn_fopen(path.c_str(), "wb");
  EXPECT_EQ(vn_write_line(s, "first"), 0);
  // A null text is written like an empty one, as a bare line feed; with the next call this gives
  // the two empty lines expected after "first".
  EXPECT_EQ(vn_write_line(s, nullptr), 0);
  EXPECT_EQ(vn_write_line(s, ""), 0);
  // Threads writing long lines to one stream: no line is split.
  const std::string line(3000, 'x');
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&, i] {
      std::string mine = line + char('0' + i);
      for (int k = 0; k < 200; k++) vn_write_line(s, mine.c_str());
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(vn_fclose(s), 0);
  std::string all = slurp(path);
  ASSERT_EQ(all.substr(0, 8), "first\n\n\n");
  size_t pos = 8, count = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    // A split line would put its line feed at another distance or a digit among the x's. If no
    // line feed follows, find gives npos and this check ends the test, so pos cannot wrap to 0 and
    // start over.
    ASSERT_EQ(end - pos, line.size() + 1);
    ASSERT_EQ(all.compare(pos, line.size(), line), 0);
    pos = end + 1;
    count++;
  }
  // Four threads with 200 lines each: none lost, none doubled.
  EXPECT_EQ(count, 800u);

  // A stream that cannot write reports the failure.
  void* r = vn_fopen(path.c_str(), "rb");
  EXPECT_EQ(vn_write_line(r, "no"), -1);
  vn_fclose(r);
}

TEST(Files, WholeFileRoundTrips) {
  TempDir t;
  std::string big(1 << 20, '\0');
  // The fixed seed gives the same megabyte on every run, so that a failure can be repeated.
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>('a' + rng() % 26);
  // Line ends must pass untranslated and a NUL must not end the data. Each case goes over the file
  // of the one before: the 3 bytes of "a\0b" follow 12, so a tail left standing would show in
  // content and size.
  const std::string cases[] = {"", "x", "line\r\nline\n", std::string("a\0b", 3), big};
  std::string path = t / "whole.bin";
  for (const std::string& bytes : cases) {
    EXPECT_EQ(vn_write_file(path.c_str(), bytes.data(), static_cast<int64_t>(bytes.size())),
              static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(slurp(path), bytes);
    EXPECT_EQ(vn_file_size(path.c_str()), static_cast<int64_t>(bytes.size()));
    char* back = static_cast<char*>(vn_read_file(path.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::memcmp(back, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(back[bytes.size()], '\0');  // the NUL after the bytes read
    // The buffer belongs to the caller and goes back through the runtime's own release function.
    vn_native_free(back);
  }
  // No data and no length: an empty file, also over a longer one.
  EXPECT_EQ(vn_write_file(path.c_str(), nullptr, 0), 0);
  EXPECT_EQ(vn_file_size(path.c_str()), 0);
  // take would turn null into "<null>", so this also shows that an empty file reads as an empty
  // text and not as a failure.
  EXPECT_EQ(take(vn_read_file(path.c_str())), "");
}

TEST(Files, PathsUseEitherSeparatorAndStrictPathsTakeUnicode) {
  TempDir t;
  t.mkdir("sub");
  // The name holds characters of two and of four bytes, which the UTF-8 check has to let through.
  std::string mixed = t.path() + "\\sub\\\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80.txt";
  EXPECT_EQ(vn_write_file(mixed.c_str(), "hi", 2), 2);
  // Found under "sub", so the backslashes acted as separators and did not become part of a file
  // name.
  EXPECT_EQ(slurp(t / "sub/\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80.txt"), "hi");
  EXPECT_EQ(vn_file_size(mixed.c_str()), 2);
  // A name that is not UTF-8 is refused by the strict functions but reached
  // by the ones that pass bytes.
  std::string raw = t.write("raw\xff", "r");
  EXPECT_EQ(vn_file_size(raw.c_str()), -1);
  EXPECT_EQ(vn_remove(raw.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(raw));
}

TEST(Files, RemoveDeletesFilesOnly) {
  TempDir t;
  std::string f = t.write("f", "x"), d = t.mkdir("d");
  EXPECT_EQ(vn_remove(f.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(f));
  // The directory is empty, so C's remove would have deleted it.
  EXPECT_EQ(vn_remove(d.c_str()), -1);
  EXPECT_EQ(vn_remove((t.path() + "\\d").c_str()), -1);
  EXPECT_TRUE(std::filesystem::is_directory(d));
}

TEST(Files, RenameMovesButNeverReplaces) {
  TempDir t;
  std::string a = t.write("a", "A"), b = t.write("b", "B");
  errno = 0;
  // POSIX rename would silently replace b; here both files have to keep their content.
  EXPECT_EQ(vn_rename(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(vn_io_err(), EEXIST);
  EXPECT_EQ(slurp(a), "A");
  EXPECT_EQ(slurp(b), "B");
  // Nor an empty directory by another directory.
  std::string d1 = t.mkdir("d1"), d2 = t.mkdir("d2");
  t.write("d1/inner", "I");
  // POSIX rename lets a directory take the place of an empty one, which d2 is, so this refusal has
  // to come from the runtime.
  EXPECT_EQ(vn_rename(d1.c_str(), d2.c_str()), -1);
  EXPECT_EQ(slurp(t / "d1/inner"), "I");

  EXPECT_EQ(vn_rename(a.c_str(), (t.path() + "\\d2\\moved").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(a));
  EXPECT_EQ(slurp(t / "d2/moved"), "A");
  // A directory moves with its content as long as the new name is free.
  EXPECT_EQ(vn_rename(d1.c_str(), (t / "d3").c_str()), 0);
  EXPECT_EQ(slurp(t / "d3/inner"), "I");
}
