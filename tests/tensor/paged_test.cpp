// vn-sanitize: address thread
// Paged attention: the three page kinds against numpy, the table's stride,
// the page length and page count limits, the head checks that keep every
// query head inside its page, threads, and the inline and staged device
// calls.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "attention_fixtures.h"
#include "fake_device.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

void free_all(std::initializer_list<vn_tensor*> ts) {
  for (vn_tensor* t : ts) vn_dyn_tensor_free(t);
}

std::vector<double> values(int64_t n, uint32_t seed, int shift) {
  std::vector<double> v = wild<double>(static_cast<size_t>(n), seed);
  for (double& x : v) x = static_cast<float>(std::ldexp(x, shift));
  return v;
}

// A paged sequence: `pages` page pairs of one kind holding `len` rows of
// keys and values per kv head, listed every `stride` entries (the entries
// between are null), and the keys and values as the kernels read them.
struct sequence {
  int64_t kind, hkv, lp, d, len, stride;
  std::vector<vn_tensor*> owned;
  std::vector<vn_paged_page_pair> table;
  std::vector<double> k, v;  // [hkv, len, d]

  sequence(int64_t kind_, int64_t hkv_, int64_t lp_, int64_t d_, int64_t len_, int64_t pages, int64_t stride_,
           uint32_t seed)
      : kind(kind_), hkv(hkv_), lp(lp_), d(d_), len(len_), stride(stride_) {
    table.assign(static_cast<size_t>((pages - 1) * stride + 1), vn_paged_page_pair{nullptr, nullptr});
    const std::vector<double> kr = values(hkv * len * d, seed, 0), vr = values(hkv * len * d, seed + 1, 0);
    k.resize(kr.size());
    v.resize(vr.size());
    for (int64_t p = 0; p < pages; p++) table[p * stride] = {page(kr, p, k), page(vr, p, v)};
  }
  ~sequence() {
    for (vn_tensor* t : owned) vn_dyn_tensor_free(t);
  }

  // Page p of the rows in `all`; `seen` gets the values as the kernels read them.
  vn_tensor* page(const std::vector<double>& all, int64_t p, std::vector<double>& seen) {
    const int64_t width = kind == 2 ? vn_kv8_words(d) : d;
    std::vector<double> rows(static_cast<size_t>(hkv * lp * d), 0.0);
    for (int64_t g = 0; g < hkv; g++)
      for (int64_t r = 0; r < lp && p * lp + r < len; r++)
        for (int64_t c = 0; c < d; c++) rows[(g * lp + r) * d + c] = all[(g * len + p * lp + r) * d + c];
    vn_tensor* t;
    if (kind == 2) {
      std::vector<float> zero(static_cast<size_t>(hkv * lp * width), 0.0f);
      t = vn_dyn_tensor_create(3, 4, dims{1, hkv, lp, width}.data(), zero.data());
      vn_tensor* src = f32_tensor({1, hkv, lp, d}, rows);
      EXPECT_EQ(vn_dyn_tensor_kv8_append(t, src, 0), 0);
      vn_dyn_tensor_free(src);
    } else {
      std::vector<unsigned char> b = buffer_of(rows, kind == 1 ? VN_F16 : VN_F32);
      t = vn_dyn_tensor_create(kind == 1 ? 1 : 3, 4, dims{1, hkv, lp, d}.data(), b.data());
    }
    owned.push_back(t);
    for (int64_t g = 0; g < hkv; g++)
      for (int64_t r = 0; r < lp && p * lp + r < len; r++) {
        const int64_t at = (g * len + p * lp + r) * d;
        if (kind == 2) {
          const std::vector<double> dq = dequantised(t, g, r, d);
          std::copy(dq.begin(), dq.end(), seen.begin() + at);
        } else {
          for (int64_t c = 0; c < d; c++)
            seen[at + c] = kind == 1 ? vn_f16_to_f32(vn_f32_to_f16(static_cast<float>(rows[(g * lp + r) * d + c])))
                                     : rows[(g * lp + r) * d + c];
        }
      }
    return t;
  }
};

}  // namespace

// Every kind within 1e-6 of numpy's f64 attention, pages listed every
// other table entry.
TEST(Paged, EveryKindMatchesNumpy) {
  const int64_t hq = 4, hkv = 2, tq = 3, d = 24, past = 10, lp = 4, len = past + tq;
  std::vector<std::string> lines;
  std::vector<std::vector<double>> got;
  for (int64_t kind : {0, 1, 2}) {
    sequence s(kind, hkv, lp, d, len, 5, 2, 3 + static_cast<uint32_t>(kind));
    const std::vector<double> qv = values(hq * tq * d, 1, -12);
    vn_tensor* q = f32_tensor({1, hq, tq, d}, qv);
    vn_tensor* out = vn_dyn_tensor_paged_attention(q, s.table.data(), 5, 2, past, kind);
    ASSERT_NE(out, nullptr) << kind;
    const std::vector<float> o = host_values(out);
    got.emplace_back(o.begin(), o.end());
    lines.push_back("cached " + std::to_string(hq) + " " + std::to_string(hkv) + " " + std::to_string(tq) + " " +
                    std::to_string(d) + " " + std::to_string(past) + oracle_text(qv) + oracle_text(s.k) +
                    oracle_text(s.v));
    free_all({q, out});
  }
  const auto want = run_oracle(lines);
  ASSERT_EQ(want.size(), 3u);
  for (size_t i = 0; i < 3; i++) expect_close(got[i], want[i], d, 1e-6, "kind " + std::to_string(i));
}

// Int8 pages run the int8 cache's worker: one page holding the whole
// sequence gives the contiguous cache's bits.
TEST(Paged, OneInt8PageIsTheContiguousCache) {
  const int64_t d = 16, len = 7;
  sequence s(2, 2, 8, d, len, 1, 1, 5);
  vn_tensor* q = f32_tensor({1, 4, 2, d}, values(4 * 2 * d, 2, -12));
  vn_tensor* paged = vn_dyn_tensor_paged_attention(q, s.table.data(), 1, 1, len - 2, 2);
  vn_tensor* cached = vn_dyn_tensor_kv8_attention(q, s.table[0].k, s.table[0].v, len - 2);
  ASSERT_TRUE(paged && cached);
  EXPECT_EQ(host_values(paged), host_values(cached));
  free_all({q, paged, cached});
}

// Lp = 16, past = 20, Tq = 1 needs two pages: a table of one is refused.
// Page lengths above 256 are refused on the host.
TEST(Paged, PageLengthsAndCountsHaveLimits) {
  const int64_t d = 8;
  sequence two(0, 1, 16, d, 21, 2, 1, 7);
  sequence long_page(0, 1, 300, d, 4, 1, 1, 8);
  sequence longest(0, 1, 256, d, 4, 1, 1, 9);
  vn_tensor* q = f32_tensor({1, 2, 1, d}, values(2 * d, 3, -12));
  vn_tensor* r = vn_dyn_tensor_paged_attention(q, two.table.data(), 2, 1, 20, 0);
  EXPECT_NE(r, nullptr);
  struct refusal {
    const char* what;
    const vn_paged_page_pair* table;
    int64_t pages, stride, past, kind;
  } cases[] = {
      {"one page for 21 rows of 16", two.table.data(), 1, 1, 20, 0},
      {"a page length of 300", long_page.table.data(), 1, 1, 0, 0},
      {"no pages", two.table.data(), 0, 1, 0, 0},
      {"more than 2^20 pages", two.table.data(), 1048577, 1, 0, 0},
      {"a stride of 0", two.table.data(), 2, 0, 0, 0},
      {"a stride above 4096", two.table.data(), 2, 4097, 0, 0},
      {"past above 2^20", two.table.data(), 2, 1, 1048577, 0},
      {"kind 3", two.table.data(), 2, 1, 0, 3},
      {"f32 pages read as f16", two.table.data(), 2, 1, 0, 1},
      {"f32 pages read as int8 rows", two.table.data(), 2, 1, 0, 2},
      {"no table", nullptr, 2, 1, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vn_dyn_tensor_paged_attention(q, c.table, c.pages, c.stride, c.past, c.kind), nullptr) << c.what;
  vn_tensor* at_limit = vn_dyn_tensor_paged_attention(q, longest.table.data(), 1, 1, 3, 0);
  EXPECT_NE(at_limit, nullptr) << "a page length of 256";
  // A used page that is missing or of another form is refused.
  std::vector<vn_paged_page_pair> holed = two.table;
  holed[1].v = nullptr;
  EXPECT_EQ(vn_dyn_tensor_paged_attention(q, holed.data(), 2, 1, 20, 0), nullptr);
  holed[1].v = long_page.table[0].v;
  EXPECT_EQ(vn_dyn_tensor_paged_attention(q, holed.data(), 2, 1, 20, 0), nullptr);
  // ... but pages past the rows the queries see are never read.
  vn_tensor* short_sequence = vn_dyn_tensor_paged_attention(q, holed.data(), 2, 1, 10, 0);
  EXPECT_NE(short_sequence, nullptr);
  free_all({q, r, at_limit, short_sequence});
}

// The mended checks: kv heads come from page 0, and every query head must
// map onto a kv block inside the page.  Without them no kv heads divided
// by zero, and 3 query heads over 2 kv heads read past the page.
TEST(Paged, QueryHeadsMustFitTheKvHeads) {
  const int64_t d = 8;
  vn_tensor* empty = vn_dyn_tensor_create(3, 4, dims{1, 0, 4, d}.data(), nullptr);
  std::vector<vn_paged_page_pair> none = {{empty, empty}};
  sequence two_heads(0, 2, 4, d, 4, 1, 1, 11);
  vn_tensor* q2 = f32_tensor({1, 2, 1, d}, values(2 * d, 1, -12));
  vn_tensor* q3 = f32_tensor({1, 3, 1, d}, values(3 * d, 1, -12));
  vn_tensor* q4 = f32_tensor({1, 4, 1, d}, values(4 * d, 1, -12));
  for (int64_t kind : {0, 2}) {
    EXPECT_EQ(vn_dyn_tensor_paged_attention(q2, none.data(), 1, 1, 0, kind), nullptr) << "no kv heads";
  }
  EXPECT_EQ(vn_dyn_tensor_paged_attention(q3, two_heads.table.data(), 1, 1, 0, 0), nullptr) << "3 over 2";
  vn_tensor* ok = vn_dyn_tensor_paged_attention(q4, two_heads.table.data(), 1, 1, 0, 0);
  EXPECT_NE(ok, nullptr) << "4 over 2";
  free_all({empty, q2, q3, q4, ok});
}

TEST(Paged, ThreadsGiveTheSameBits) {
  const int64_t hq = 8, hkv = 2, tq = 8, d = 64, past = 600, len = past + tq;
  for (int64_t kind : {0, 1, 2}) {
    sequence s(kind, hkv, 64, d, len, 10, 3, 13);
    vn_tensor* q = f32_tensor({1, hq, tq, d}, values(hq * tq * d, 17, -12));
    std::vector<float> one, eight;
    with_threads(1, [&] {
      vn_tensor* out = vn_dyn_tensor_paged_attention(q, s.table.data(), 10, 3, past, kind);
      ASSERT_NE(out, nullptr);
      one = host_values(out);
      vn_dyn_tensor_free(out);
    });
    with_threads(8, [&] {
      vn_tensor* out = vn_dyn_tensor_paged_attention(q, s.table.data(), 10, 3, past, kind);
      ASSERT_NE(out, nullptr);
      eight = host_values(out);
      EXPECT_GT(vn_tensor_budget_cpu_peak(), 1) << "the loop ran on several threads";
      vn_dyn_tensor_free(out);
    });
    EXPECT_EQ(std::memcmp(one.data(), eight.data(), one.size() * 4), 0) << "kind " << kind;
    vn_dyn_tensor_free(q);
  }
}

using PagedDevice = FakeDevice;

namespace {

// Device pages of one kind: [1, hkv, lp, width], named k0, v0, k1, v1 ...
std::vector<vn_paged_page_pair> device_pages(int64_t pages, int64_t hkv, int64_t lp, int64_t width, int64_t dtype) {
  static const char* names[] = {"k0", "v0", "k1", "v1", "k2", "v2"};
  std::vector<vn_paged_page_pair> t;
  for (int64_t p = 0; p < pages; p++) {
    vn_tensor* k = vn_dyn_tensor_create(dtype, 4, dims{1, hkv, lp, width}.data(), nullptr);
    vn_tensor* v = vn_dyn_tensor_create(dtype, 4, dims{1, hkv, lp, width}.data(), nullptr);
    t.push_back({to_device(k, names[2 * p]), to_device(v, names[2 * p + 1])});
  }
  return t;
}

void free_pages(std::vector<vn_paged_page_pair>& t) {
  for (auto& p : t) free_all({p.k, p.v});
}

}  // namespace

// Short sequences pass their page addresses by value; a backend that
// declines (-1) gets the staged call with the pairs copied to the device.
TEST_F(PagedDevice, InlineCallFallsBackToTheStagedOne) {
  std::vector<vn_paged_page_pair> t = device_pages(2, 2, 4, 8, VN_F32);
  vn_tensor* q = to_device(f32_tensor({1, 4, 2, 8}, values(64, 1, -12)), "q");
  start_log();
  vn_tensor* out = vn_dyn_tensor_paged_attention(q, t.data(), 2, 1, 5, 0);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(kernel_log(), "gpu_paged_attention_inline q [ k0 v0 k1 v1 ] dev 4 2 2 4 8 5 0\n");
  vn_dyn_tensor_free(out);
  start_log();
  fake_vlgpu_fail("gpu_paged_attention_inline", 0, -1);
  out = vn_dyn_tensor_paged_attention(q, t.data(), 2, 1, 5, 0);
  ASSERT_NE(out, nullptr);
  // R = min(Hq Tq, 262144 / L clamped to 1 .. 128) = 8.
  EXPECT_EQ(kernel_log(),
            "gpu_paged_attention_inline q [ k0 v0 k1 v1 ] dev 4 2 2 4 8 5 0\n"
            "gpu_paged_attention q dev dev dev+32 4 2 2 4 8 5 0 8\n");
  EXPECT_EQ(fake_vlgpu_calls("cuda_memcpy"), 1);
  vn_dyn_tensor_free(out);
  // Any other result of the inline call is final.
  start_log();
  fake_vlgpu_fail("gpu_paged_attention_inline", 0, 4);
  EXPECT_EQ(vn_dyn_tensor_paged_attention(q, t.data(), 2, 1, 5, 0), nullptr);
  EXPECT_EQ(fake_vlgpu_calls("gpu_paged_attention"), 0);
  free_pages(t);
  vn_dyn_tensor_free(q);
}

// Int8 pages always take the staged call, whose scores hold 4 bytes each.
TEST_F(PagedDevice, Int8PagesAndLongPagesOnTheDevice) {
  std::vector<vn_paged_page_pair> t = device_pages(1, 1, 8, vn_kv8_words(8), VN_F32);
  vn_tensor* q = to_device(f32_tensor({1, 2, 1, 8}, values(16, 1, -12)), "q");
  start_log();
  vn_tensor* out = vn_dyn_tensor_paged_attention(q, t.data(), 1, 1, 3, 2);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(kernel_log(), "gpu_paged_attention q dev dev dev+16 2 1 1 8 8 3 2 2\n");
  free_pages(t);
  // One f32 page may be 2048 rows long on a device, not an int8 one.
  std::vector<vn_paged_page_pair> one = device_pages(1, 1, 2048, 8, VN_F32);
  vn_tensor* long_out = vn_dyn_tensor_paged_attention(q, one.data(), 1, 1, 2000, 0);
  EXPECT_NE(long_out, nullptr);
  std::vector<vn_paged_page_pair> wide = device_pages(1, 1, 2048, vn_kv8_words(8), VN_F32);
  EXPECT_EQ(vn_dyn_tensor_paged_attention(q, wide.data(), 1, 1, 2000, 2), nullptr);
  // Host pages for device queries are refused.
  sequence host(0, 1, 4, 8, 4, 1, 1, 3);
  EXPECT_EQ(vn_dyn_tensor_paged_attention(q, host.table.data(), 1, 1, 0, 0), nullptr);
  free_pages(one);
  free_pages(wide);
  free_all({q, out, long_out});
}
