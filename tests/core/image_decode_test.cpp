// Decoding JPEG and PNG files.  The fixtures are written by
// tools/make_image_fixtures.py from the pixel formulas repeated below.
// vn-sanitize: address thread
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/files_fixture.h"
#include "support/vn_test.h"
#include "vnrt/core.h"

namespace {

int sample8(int x, int y, int c) { return (x * 37 + y * 71 + c * 101 + 13) & 255; }
int jpeg_rgb(int x, int y, int c) { return c == 0 ? x * 10 : c == 1 ? y * 15 : 200 - x * 4; }
int jpeg_grey(int x, int y, int) { return x * 8 + y * 4; }

std::string fixture(const char* name) { return std::string(VN_TEST_DATA_DIR) + "/image/" + name; }

struct decoded {
  unsigned char* pixels = nullptr;
  int64_t width = 99, height = 99, channels = 99;

  decoded(const std::string& path, int64_t wanted) {
    pixels = vn_vlimage_decode_file(path.c_str(), wanted, &width, &height, &channels);
  }
  ~decoded() { EXPECT_EQ(vn_vlimage_free(pixels), 0); }
  int at(int x, int y, int c) const { return pixels[(y * width + x) * channels + c]; }
};

// A temporary file holding the given bytes.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string& bytes) {
    char name[] = "/tmp/vn_image_XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path = name;
  }
  ~temp_file() { unlink(path.c_str()); }
};

}  // namespace

// Lossless files give back every sample exactly; 16-bit samples keep their
// upper byte.  The file's own channel count is kept unless one is asked for.
TEST(ImageDecode, PngVariantsGiveExactPixels) {
  struct {
    const char* file;
    int64_t wanted;
    int64_t channels;
  } cases[] = {
      {"rgb8.png", 0, 3},         {"rgb8_interlaced.png", 0, 3}, {"grey_alpha8.png", 0, 2},
      {"rgba16.png", 0, 4},       {"grey16_interlaced.png", 0, 1}, {"rgba8_iphone.png", 0, 4},
      {"rgb8.png", 5, 3},
      {"rgb8.png", -1, 3},        {"grey_alpha8.png", 2, 2},   {"rgba16.png", 4, 4},
  };
  for (const auto& c : cases) {
    decoded d(fixture(c.file), c.wanted);
    ASSERT_NE(d.pixels, nullptr) << c.file;
    EXPECT_EQ(d.width, 13) << c.file;
    EXPECT_EQ(d.height, 7) << c.file;
    ASSERT_EQ(d.channels, c.channels) << c.file;
    for (int y = 0; y < 7; y++)
      for (int x = 0; x < 13; x++)
        for (int k = 0; k < c.channels; k++) ASSERT_EQ(d.at(x, y, k), sample8(x, y, k)) << c.file << " " << x << "," << y;
  }
}

TEST(ImageDecode, RequestedChannelCountsConvert) {
  decoded rgba(fixture("rgb8.png"), 4);
  ASSERT_NE(rgba.pixels, nullptr);
  ASSERT_EQ(rgba.channels, 4);
  decoded grey(fixture("rgb8.png"), 1);
  ASSERT_NE(grey.pixels, nullptr);
  ASSERT_EQ(grey.channels, 1);
  decoded ga(fixture("grey_alpha8.png"), 3);
  ASSERT_NE(ga.pixels, nullptr);
  ASSERT_EQ(ga.channels, 3);
  for (int y = 0; y < 7; y++) {
    for (int x = 0; x < 13; x++) {
      for (int k = 0; k < 3; k++) EXPECT_EQ(rgba.at(x, y, k), sample8(x, y, k));
      EXPECT_EQ(rgba.at(x, y, 3), 255);  // opaque where the file has no alpha
      int luma = (sample8(x, y, 0) * 77 + sample8(x, y, 1) * 150 + sample8(x, y, 2) * 29) >> 8;
      EXPECT_EQ(grey.at(x, y, 0), luma);
      for (int k = 0; k < 3; k++) EXPECT_EQ(ga.at(x, y, k), sample8(x, y, 0));  // grey spread, alpha dropped
    }
  }
}

// JPEG is lossy: each sample lands close to its source value.
TEST(ImageDecode, BaselineAndProgressiveJpeg) {
  struct {
    const char* file;
    int64_t wanted;
    int64_t channels;
    int (*source)(int, int, int);
  } cases[] = {
      {"baseline.jpg", 0, 3, jpeg_rgb},
      {"progressive.jpg", 0, 3, jpeg_rgb},
      {"progressive.jpg", 3, 3, jpeg_rgb},
      {"grey.jpg", 0, 1, jpeg_grey},
  };
  for (const auto& c : cases) {
    decoded d(fixture(c.file), c.wanted);
    ASSERT_NE(d.pixels, nullptr) << c.file;
    EXPECT_EQ(d.width, 24);
    EXPECT_EQ(d.height, 16);
    ASSERT_EQ(d.channels, c.channels);
    int worst = 0;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 24; x++)
        for (int k = 0; k < c.channels; k++) worst = std::max(worst, std::abs(d.at(x, y, k) - c.source(x, y, k)));
    EXPECT_LE(worst, 8) << c.file;
  }
  // Both JPEG codings of one picture decode alike.
  decoded a(fixture("baseline.jpg"), 3), b(fixture("progressive.jpg"), 3);
  ASSERT_TRUE(a.pixels && b.pixels);
  for (int i = 0; i < 24 * 16 * 3; i++) ASSERT_LE(std::abs(a.pixels[i] - b.pixels[i]), 6) << i;
}

TEST(ImageDecode, SideLimit) {
  decoded ok(fixture("wide_16384.png"), 0);
  ASSERT_NE(ok.pixels, nullptr);
  EXPECT_EQ(ok.width, 16384);
  EXPECT_EQ(ok.at(300, 0, 0), 300 & 255);
  decoded refused(fixture("wide_16385.png"), 0);
  EXPECT_EQ(refused.pixels, nullptr);
  EXPECT_EQ(refused.width, 0);
}

TEST(ImageDecode, FailuresGiveNullAndZeroOutputs) {
  std::string png = vn_test::read_file(fixture("rgb8.png"));
  std::string jpg = vn_test::read_file(fixture("progressive.jpg"));
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(jpg.empty());
  std::string garbage;
  for (int i = 0; i < 4096; i++) garbage.push_back(static_cast<char>((i * 7919) >> 3));
  temp_file text("just some text, not an image\n"), empty(""), half_png(png.substr(0, png.size() / 2)),
      half_jpg(jpg.substr(0, jpg.size() / 2)), noise(garbage), header_only(png.substr(0, 33)),
      png_magic_jpeg_body("\x89PNG\r\n\x1a\n" + jpg.substr(2));
  const std::string paths[] = {"", "/nonexistent/vn/image.png", "/tmp", text.path, empty.path, half_png.path,
                               half_jpg.path, noise.path, header_only.path, png_magic_jpeg_body.path,
                               // found by fuzzing: a Huffman table declaring more than 256 codes,
                               fixture("too_many_huffman_codes.jpg"),
                               // a progressive scan using a table the file never defined
                               fixture("undefined_huffman_table.jpg"),
                               // and a PNG chunk claiming more bytes than the file holds
                               fixture("chunk_beyond_end.png")};
  for (const auto& p : paths) {
    for (int64_t wanted : {0, 3}) {
      decoded d(p, wanted);
      EXPECT_EQ(d.pixels, nullptr) << p;
      EXPECT_EQ(d.width, 0) << p;
      EXPECT_EQ(d.height, 0) << p;
      EXPECT_EQ(d.channels, 0) << p;
    }
  }
  int64_t w = 99;
  EXPECT_EQ(vn_vlimage_decode_file(nullptr, 0, &w, nullptr, nullptr), nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(vn_vlimage_free(nullptr), 0);
}

TEST(ImageDecode, OutputsMayBeNullAndBackslashesSeparate) {
  unsigned char* p = vn_vlimage_decode_file(fixture("rgb8.png").c_str(), 0, nullptr, nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], sample8(0, 0, 0));
  vn_native_free(p);  // the runtime's heap, like every buffer it hands out

  std::string windows_style = fixture("rgb8.png");
  windows_style[windows_style.rfind('/')] = '\\';
  int64_t w = 0, h = 0, c = 0;
  p = vn_vlimage_decode_file(windows_style.c_str(), 0, &w, &h, &c);
  ASSERT_NE(p, nullptr) << windows_style;
  EXPECT_EQ(w * h * c, 13 * 7 * 3);
  vn_vlimage_free(p);
}

TEST(ImageDecode, ThreadsDecodeAtTheSameTime) {
  std::vector<std::thread> threads;
  const char* files[] = {"rgb8.png", "progressive.jpg", "rgba16.png", "baseline.jpg"};
  for (const char* f : files) {
    threads.emplace_back([f] {
      for (int i = 0; i < 20; i++) {
        decoded d(fixture(f), 0);
        EXPECT_NE(d.pixels, nullptr) << f;
      }
    });
  }
  for (auto& t : threads) t.join();
}

namespace {

// The bytes of crafted_jpeg around its scan data: the headers and the end marker.
constexpr size_t kCraftedFrame = 150;

// A baseline JPEG of w x h with three components, each 8x8 block coded as
// "DC unchanged, end of block" (two bits) by one-symbol Huffman tables,
// followed by `scan` bytes of coded data (zero bits: grey blocks) and, when
// asked, the end marker.
std::string crafted_jpeg(int w, int h, size_t scan, bool end_marker) {
  std::string j = "\xFF\xD8";
  j += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  j += std::string("\xFF\xC0\x00\x11\x08", 5);
  j += {static_cast<char>(h >> 8), static_cast<char>(h), static_cast<char>(w >> 8), static_cast<char>(w), '\x03'};
  j += std::string("\x01\x11\x00\x02\x11\x00\x03\x11\x00", 9);
  for (char table_class : {'\x00', '\x10'})  // DC 0 and AC 0: one code of one bit, symbol 0
    j += std::string("\xFF\xC4\x00\x14", 4) + table_class + '\x01' + std::string(15, '\0') + '\0';
  j += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 14);
  j += std::string(scan, '\0');
  if (end_marker) j += "\xFF\xD9";
  return j;
}

// Whether decoding the file gives pixels, in a child whose address space is
// capped: a decode that reserves what the header claims fails there
// instead of swapping.  (Sanitizer builds reserve far more up front, so
// they run it without the cap.)
int decodes_in_small_child(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    rlimit cap{256u << 20, 256u << 20};
    setrlimit(RLIMIT_AS, &cap);
#endif
    int64_t w, h, c;
    unsigned char* p = vn_vlimage_decode_file(path.c_str(), 3, &w, &h, &c);
    _exit(p != nullptr ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// The cost follows the file, not its header: a few bytes declaring a huge
// image, or a scan that stops short, give no pixels (a truncated JPEG
// fails) without decoding what the header claims; a complete one decodes.
TEST(ImageDecode, ACrampedOrTruncatedJpegFailsWithoutDecodingItsClaim) {
  vn_test::TempDir t;
  struct {
    const char* name;
    std::string bytes;
    int decodes;
  } cases[] = {
      {"799 bytes declaring 7704x12545", crafted_jpeg(7704, 12545, 799 - kCraftedFrame, true), 0},
      {"a 4000x4000 scan cut short", crafted_jpeg(4000, 4000, 80000, false), 0},
      {"a 4000x4000 scan ended early by its marker", crafted_jpeg(4000, 4000, 80000, true), 0},
      {"a whole 64x64 image", crafted_jpeg(64, 64, 48, true), 1},
  };
  for (const auto& c : cases) {
    const std::string path = t.write("crafted.jpg", c.bytes);
    EXPECT_EQ(decodes_in_small_child(path), c.decodes) << c.name;
  }
}

// An 8x8 grey baseline JPEG whose scan data ends, at its end marker, in the
// middle of a coefficient: the 32 zero bits before the marker hold the DC
// code (1 bit) and its 15 magnitude bits, then a 16-bit AC code whose 15
// magnitude bits lie past the marker.  Bits past a scan's end read as
// zeros; the decoder once took them from an empty bit buffer and shifted
// by 39 at its next refill (the sanitizer builds stop there).
TEST(ImageDecode, AScanEndingInsideACoefficientReadsZeroBits) {
  std::string j = "\xFF\xD8";
  j += std::string("\xFF\xDB\x00\x43\x00", 5) + std::string(64, '\x01');
  j += std::string("\xFF\xC0\x00\x0B\x08\x00\x08\x00\x08\x01\x01\x11\x00", 13);
  // DC: one code of 1 bit for size 15; AC: one code of 16 bits for run 0, size 15.
  j += std::string("\xFF\xC4\x00\x14\x00\x01", 6) + std::string(15, '\0') + '\x0F';
  j += std::string("\xFF\xC4\x00\x14\x10", 5) + std::string(15, '\0') + '\x01' + '\x0F';
  j += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  j += std::string(4, '\0') + "\xFF\xD9";
  vn_test::TempDir t;
  decoded d(t.write("marker_in_refill.jpg", j), 0);
  ASSERT_NE(d.pixels, nullptr);
  EXPECT_EQ(d.width, 8);
  EXPECT_EQ(d.height, 8);
  EXPECT_EQ(d.channels, 1);
}
