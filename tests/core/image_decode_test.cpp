// Decoding JPEG and PNG files.  The fixtures are written by
// tools/make_image_fixtures.py from the pixel formulas repeated below.
// vn-sanitize: address thread
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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
