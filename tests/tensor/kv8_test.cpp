// vn-sanitize: address thread
// Int8 key-value caches: the row layout and its padding, the append's
// limits and quantisation (against numpy), the attention over cached rows
// on the host, across threads and through the fake device.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "attention_fixtures.h"
#include "fake_device.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// A cache [1, hkv, c, W] whose bytes all hold `fill`.
vn_tensor* cache_of(int64_t hkv, int64_t c, int64_t d, unsigned char fill = 0) {
  const int64_t w = vn_kv8_words(d);
  std::vector<unsigned char> bytes(static_cast<size_t>(hkv * c * w * 4), fill);
  return vn_dyn_tensor_create(3, 4, dims{1, hkv, c, w}.data(), bytes.data());
}

std::vector<double> wild_rows(int64_t n, uint32_t seed) {
  std::vector<double> v = wild<double>(static_cast<size_t>(n), seed);
  for (double& x : v) x = static_cast<float>(x);
  return v;
}

const unsigned char* bytes_at(const vn_tensor* cache, int64_t g, int64_t j) {
  return static_cast<const unsigned char*>(vn_dyn_data(cache)) + (g * cache->shape[2] + j) * cache->shape[3] * 4;
}

void free_all(std::initializer_list<vn_tensor*> ts) {
  for (vn_tensor* t : ts) vn_dyn_tensor_free(t);
}

}  // namespace

// D = 5 gives W = 3: the scale, five bytes, and three padding bytes that
// no append touches; rows outside pos .. pos + T - 1 stay as they were.
TEST(Kv8, RowsKeepTheirPaddingAndNeighbours) {
  EXPECT_EQ(vn_kv8_words(5), 3);
  EXPECT_EQ(vn_kv8_words(4), 2);
  EXPECT_EQ(vn_kv8_words(0), 0);
  vn_tensor* cache = cache_of(2, 4, 5, 0xAB);
  vn_tensor* rows = f32_tensor({1, 2, 2, 5}, wild_rows(20, 1));
  ASSERT_EQ(vn_dyn_tensor_kv8_append(cache, rows, 1), 0);
  for (int64_t g = 0; g < 2; g++)
    for (int64_t j = 0; j < 4; j++) {
      const unsigned char* b = bytes_at(cache, g, j);
      const bool written = j == 1 || j == 2;
      for (int i = written ? 9 : 0; i < 12; i++) EXPECT_EQ(b[i], 0xAB) << "head " << g << " row " << j << " byte " << i;
    }
  free_all({cache, rows});
}

TEST(Kv8, AppendChecksItsRowsAndLimits) {
  vn_tensor* cache = cache_of(2, 4, 8);
  vn_tensor* two = f32_tensor({1, 2, 2, 8}, wild_rows(32, 2));
  vn_tensor* five = f32_tensor({1, 2, 5, 8}, wild_rows(80, 3));
  vn_tensor* other_d = f32_tensor({1, 2, 2, 12}, wild_rows(48, 4));  // W 4, not 3
  vn_tensor* one_head = f32_tensor({1, 1, 2, 8}, wild_rows(16, 5));
  vn_tensor* as_f64 = vn_dyn_tensor_apply(1, 4, two, nullptr, nullptr);
  vn_tensor* sliced = vn_dyn_tensor_slice(cache, 2, 0, 4, 2);  // not contiguous
  vn_tensor* self_rows = vn_dyn_tensor_reshape_view(cache, 4, dims{1, 2, 4, 4}.data());
  struct refusal {
    const char* what;
    vn_tensor* cache;
    const vn_tensor* rows;
    int64_t pos;
  } cases[] = {
      {"pos + T = C + 1", cache, two, 3},
      {"T above C", cache, five, 0},
      {"a negative pos", cache, two, -1},
      {"rows of another D", cache, other_d, 0},
      {"rows of another head count", cache, one_head, 0},
      {"f64 rows", cache, as_f64, 0},
      {"a cache that is not contiguous", sliced, two, 0},
      {"rows in the cache's own storage", cache, self_rows, 0},
      {"no cache", nullptr, two, 0},
      {"no rows", cache, nullptr, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vn_dyn_tensor_kv8_append(c.cache, c.rows, c.pos), -1) << c.what;
  EXPECT_EQ(vn_dyn_tensor_kv8_append(cache, two, 2), 0) << "pos + T = C fills the cache exactly";
  // Strided rows are read through their strides.
  vn_tensor* swapped = vn_dyn_tensor_swap_axes(two, 1, 2);
  vn_tensor* strided = vn_dyn_tensor_swap_axes(swapped, 1, 2);
  vn_tensor* c2 = cache_of(2, 4, 8);
  ASSERT_EQ(vn_dyn_tensor_kv8_append(c2, strided, 2), 0);
  EXPECT_EQ(std::memcmp(vn_dyn_data(c2), vn_dyn_data(cache), 2 * 4 * 3 * 4), 0);
  free_all({cache, two, five, other_d, one_head, as_f64, sliced, self_rows, swapped, strided, c2});
}

// A zero row gets scale 1.0 and zero bytes; an infinite or NaN value stops
// the append there, the rows before it written.
TEST(Kv8, ZeroRowsAndNonFiniteValues) {
  vn_tensor* cache = cache_of(1, 3, 4, 0x11);
  std::vector<double> v = {0, 0, -0.0, 0, 1, 2, 3, 4, 1, INFINITY, 0, 0};
  vn_tensor* rows = f32_tensor({1, 1, 3, 4}, v);
  EXPECT_EQ(vn_dyn_tensor_kv8_append(cache, rows, 0), -1);
  float scale;
  std::memcpy(&scale, bytes_at(cache, 0, 0), 4);
  EXPECT_EQ(scale, 1.0f);
  for (int i = 4; i < 8; i++) EXPECT_EQ(bytes_at(cache, 0, 0)[i], 0);
  EXPECT_EQ(static_cast<int8_t>(bytes_at(cache, 0, 1)[7]), 127);
  for (int i = 0; i < 8; i++) EXPECT_EQ(bytes_at(cache, 0, 2)[i], 0x11) << "the refused row is left alone";
  free_all({cache, rows});
}

// Scales and bytes as numpy computes them, halves away from zero.
TEST(Kv8, QuantisedBytesMatchNumpy) {
  const int64_t d = 9, rows = 6;
  std::vector<double> v = wild_rows(rows * d, 6);
  // A row with largest magnitude 127 has scale 1: its halves are exact.
  const double halves[9] = {127, 2.5, -2.5, 0.5, -0.5, 126.5, -126.5, 1.5, -0.0};
  std::copy(halves, halves + 9, v.begin());
  vn_tensor* t = f32_tensor({1, 2, 3, d}, v);
  vn_tensor* cache = cache_of(2, 3, d);
  ASSERT_EQ(vn_dyn_tensor_kv8_append(cache, t, 0), 0);
  const auto want = run_oracle({"quantize " + std::to_string(rows) + " " + std::to_string(d) + oracle_text(v)});
  ASSERT_EQ(want.size(), 1u);
  ASSERT_EQ(want[0].size(), static_cast<size_t>(rows * (d + 1)));
  for (int64_t r = 0; r < rows; r++) {
    const unsigned char* b = bytes_at(cache, r / 3, r % 3);
    float scale;
    std::memcpy(&scale, b, 4);
    EXPECT_EQ(scale, want[0][r * (d + 1)]) << "row " << r;
    for (int64_t c = 0; c < d; c++)
      EXPECT_EQ(static_cast<int8_t>(b[4 + c]), want[0][r * (d + 1) + 1 + c]) << "row " << r << " value " << c;
  }
  const auto* first = reinterpret_cast<const int8_t*>(bytes_at(cache, 0, 0) + 4);
  EXPECT_EQ(first[1], 3);
  EXPECT_EQ(first[2], -3);
  EXPECT_EQ(first[5], 127);
  free_all({t, cache});
}

namespace {

// Keys and values of `len` rows per kv head appended to fresh caches.
struct caches {
  vn_tensor *k, *v;
  caches(int64_t hkv, int64_t c, int64_t d, int64_t len, uint32_t seed) {
    k = cache_of(hkv, c, d);
    v = cache_of(hkv, c, d);
    vn_tensor* kr = f32_tensor({1, hkv, len, d}, wild_rows(hkv * len * d, seed));
    vn_tensor* vr = f32_tensor({1, hkv, len, d}, wild_rows(hkv * len * d, seed + 1));
    EXPECT_EQ(vn_dyn_tensor_kv8_append(k, kr, 0), 0);
    EXPECT_EQ(vn_dyn_tensor_kv8_append(v, vr, 0), 0);
    free_all({kr, vr});
  }
  ~caches() { free_all({k, v}); }
};

std::vector<double> queries(int64_t n, uint32_t seed) {
  std::vector<double> v = wild_rows(n, seed);
  for (double& x : v) x = static_cast<float>(std::ldexp(x, -12));
  return v;
}

}  // namespace

// With nothing cached before it, query row 0 sees key 0 alone: its output
// is value row 0 dequantised, exactly.
TEST(Kv8, FirstRowAttendsToTheFirstKeyAlone) {
  const int64_t d = 12;
  caches c(2, 8, d, 3, 7);
  vn_tensor* q = f32_tensor({1, 4, 3, d}, queries(4 * 3 * d, 9));
  vn_tensor* out = vn_dyn_tensor_kv8_attention(q, c.k, c.v, 0);
  ASSERT_NE(out, nullptr);
  const std::vector<float> o = host_values(out);
  for (int64_t h = 0; h < 4; h++) {
    const std::vector<double> v0 = dequantised(c.v, h / 2, 0, d);
    for (int64_t e = 0; e < d; e++) EXPECT_EQ(o[(h * 3) * d + e], v0[e]) << "head " << h;
  }
  free_all({q, out});
}

// Several new rows, and one new row per head (decoding), where the three
// heads of each kv group are scored together.
TEST(Kv8, AttentionMatchesNumpy) {
  const int64_t hq = 6, hkv = 2, d = 20;
  for (int64_t tq : {3, 1}) {
    const int64_t past = 9, len = past + tq;
    caches c(hkv, 16, d, len, 11);
    const std::vector<double> qv = queries(hq * tq * d, 13);
    vn_tensor* q = f32_tensor({1, hq, tq, d}, qv);
    vn_tensor* out = vn_dyn_tensor_kv8_attention(q, c.k, c.v, past);
    ASSERT_NE(out, nullptr);
    std::vector<double> k, v;
    for (int64_t g = 0; g < hkv; g++)
      for (int64_t j = 0; j < len; j++) {
        const auto kr = dequantised(c.k, g, j, d), vr = dequantised(c.v, g, j, d);
        k.insert(k.end(), kr.begin(), kr.end());
        v.insert(v.end(), vr.begin(), vr.end());
      }
    const auto want = run_oracle({"cached " + std::to_string(hq) + " " + std::to_string(hkv) + " " +
                                  std::to_string(tq) + " " + std::to_string(d) + " " + std::to_string(past) +
                                  oracle_text(qv) + oracle_text(k) + oracle_text(v)});
    ASSERT_EQ(want.size(), 1u);
    const std::vector<float> o = host_values(out);
    expect_close(std::vector<double>(o.begin(), o.end()), want[0], d, 1e-6, "kv8 attention, Tq " + std::to_string(tq));
    free_all({q, out});
  }
}

// Hkv is tested before it divides anything; the caches must agree.
TEST(Kv8, AttentionRefusesWhatItCannotRead) {
  const int64_t d = 8;
  caches c(2, 4, d, 4, 15);
  vn_tensor* q = f32_tensor({1, 4, 2, d}, queries(64, 1));
  vn_tensor* q3 = f32_tensor({1, 3, 2, d}, queries(48, 1));
  vn_tensor* no_heads = cache_of(0, 4, d);
  vn_tensor* other_c = cache_of(2, 5, d);
  vn_tensor* other_d = cache_of(2, 4, d + 4);
  struct refusal {
    const char* what;
    const vn_tensor *q, *k, *v;
    int64_t pos;
  } cases[] = {
      {"caches without kv heads", q, no_heads, no_heads, 0},
      {"3 query heads for 2 kv heads", q3, c.k, c.v, 0},
      {"pos + Tq above C", q, c.k, c.v, 3},
      {"a negative pos", q, c.k, c.v, -1},
      {"caches of other capacities", q, c.k, other_c, 0},
      {"caches for another D", q, other_d, other_d, 0},
      {"no values", q, c.k, nullptr, 0},
  };
  for (const auto& r : cases) EXPECT_EQ(vn_dyn_tensor_kv8_attention(r.q, r.k, r.v, r.pos), nullptr) << r.what;
  vn_tensor* ok = vn_dyn_tensor_kv8_attention(q, c.k, c.v, 2);
  EXPECT_NE(ok, nullptr) << "pos + Tq = C";
  free_all({q, q3, no_heads, other_c, other_d, ok});
}

// Each item owns one output row and one score row: neither the thread
// count nor the processor level changes a bit.  D = 61 leaves a tail of
// features after the vector steps, odd key counts a tail of keys; one new
// row per head (decoding) scores the heads of a group together.
TEST(Kv8, ThreadsAndProcessorLevelsGiveTheSameBits) {
  const int64_t hkv = 2, d = 61;
  struct shape {
    int64_t hq, tq, past;
  } shapes[] = {{8, 16, 301}, {32, 1, 5001}};
  for (const shape& sh : shapes) {
    caches c(hkv, sh.past + sh.tq, d, sh.past + sh.tq, 17);
    vn_tensor* q = f32_tensor({1, sh.hq, sh.tq, d}, queries(sh.hq * sh.tq * d, 19));
    std::vector<float> portable;
    {
      at_level portable_level(VN_LEVEL_PORTABLE);
      vn_tensor* out = vn_dyn_tensor_kv8_attention(q, c.k, c.v, sh.past);
      ASSERT_NE(out, nullptr);
      portable = host_values(out);
      vn_dyn_tensor_free(out);
    }
    for (vn_level level : levels())
      for (int64_t threads : {1, 8})
        with_threads(threads, [&] {
          at_level at(level);
          vn_tensor* out = vn_dyn_tensor_kv8_attention(q, c.k, c.v, sh.past);
          ASSERT_NE(out, nullptr);
          if (threads > 1) {
            EXPECT_GT(vn_tensor_budget_cpu_peak(), 1) << "the loop ran on several threads";
          }
          EXPECT_EQ(std::memcmp(host_values(out).data(), portable.data(), portable.size() * 4), 0)
              << "level " << level << ", " << threads << " threads, Tq " << sh.tq;
          vn_dyn_tensor_free(out);
        });
    vn_dyn_tensor_free(q);
  }
}

using Kv8Device = FakeDevice;

TEST_F(Kv8Device, AppendAndAttentionAreOneBackendCallEach) {
  vn_tensor* k = to_device(cache_of(2, 8, 5), "k");
  vn_tensor* v = to_device(cache_of(2, 8, 5), "v");
  vn_tensor* rows = to_device(f32_tensor({1, 2, 3, 5}, wild_rows(30, 1)), "rows");
  vn_tensor* q = to_device(f32_tensor({1, 4, 2, 5}, queries(40, 2)), "q");
  ASSERT_TRUE(k && v && rows && q);
  start_log();
  EXPECT_EQ(vn_dyn_tensor_kv8_append(k, rows, 5), 0);
  vn_tensor* out = vn_dyn_tensor_kv8_attention(q, k, v, 6);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(kernel_log(),
            "gpu_kv8_append k rows 2 8 3 5 5\n"
            "gpu_kv8_attention q k v dev dev 4 2 2 8 5 6\n");
  // A failing backend call fails the call and frees the output and scores.
  fake_vlgpu_fail("gpu_kv8_attention", 0, 3);
  EXPECT_EQ(vn_dyn_tensor_kv8_attention(q, k, v, 6), nullptr);
  fake_vlgpu_fail("gpu_kv8_append", 0, 3);
  EXPECT_EQ(vn_dyn_tensor_kv8_append(k, rows, 0), -1);
  // A host query with device caches is refused.
  vn_tensor* host_q = f32_tensor({1, 4, 2, 5}, queries(40, 2));
  EXPECT_EQ(vn_dyn_tensor_kv8_attention(host_q, k, v, 6), nullptr);
  free_all({k, v, rows, q, out, host_q});
}
