// Paged attention: keys and values in fixed-size pages listed in a page
// table, f32, f16 or int8 rows.  The f32 and f16 worker makes one pass over
// the pages with a running maximum, rescaling what it has summed when the
// maximum grows; int8 pages go through the int8 cache's worker.
#include <cstdlib>

#include "tensor/attention.h"

namespace {

// Computes causal attention for a single batch, with the keys and values spread over a table of
// page pairs. The entry point takes the page geometry from the first pair, holds every used page
// to it, then allocates the output and stages q. Device calls go on to a helper that passes the
// page addresses inline or through device scratch; host calls split the work into one item per
// query head and query row. Each item of the worker here writes only its own output row, so ranges
// need no locking.
constexpr int64_t kMaxPages = 1048576, kMaxStride = 4096, kMaxPast = 1048576;
constexpr int64_t kMaxPageRows = 256, kMaxDevicePageRows = 2048;
constexpr int64_t kMaxScores = int64_t{1} << 28;  // int8 pages: the scores scratch
// The inline device call takes at most this many page pairs by value.
constexpr int64_t kInlinePages = 32, kInlineRows = 2048;
// Shares its value with the general failure code, so a -1 from the inline call leads to a second
// try through scratch memory.
constexpr int64_t kBackendDeclined = -1;
constexpr int64_t kHostToDevice = 1;

enum : int64_t { kPageF32 = 0, kPageF16 = 1, kPageInt8 = 2 };

// Each page kind: the dtype of its tensors and the width of a row.
struct page_kind {
  int64_t dtype;
  bool int8_rows;
};

// Indexed by the page kind, so the order must follow the enum. Int8 pages travel in tensors of
// dtype f32, which is why the flag, not the dtype, tells them apart.
constexpr page_kind kKinds[] = {{VN_F32, false}, {VN_F16, false}, {VN_F32, true}};

double key_at(const vn_paged_attention_job* job, const void* row, int64_t c) {
  return job->page_dtype == VN_F16 ? vn_f16_to_f32(static_cast<const uint16_t*>(row)[c])
                                   : static_cast<const float*>(row)[c];
}

// Row `row` of kv head g in a page, by the page's element size.
const void* page_row(const vn_paged_attention_job* job, const vn_tensor* page, int64_t g, int64_t row) {
  // Rows of one kv head lie together, head after head. With 16 rows a page, d 64 and f32, head 2
  // row 3 starts at (2 * 16 + 3) * 64 * 4 = 8960 bytes.
  const int64_t size = job->page_dtype == VN_F16 ? 2 : 4;
  return static_cast<const char*>(vn_dyn_element_base(page)) + (g * job->page_rows + row) * job->d * size;
}

// The element bases of the used pages' K and V tensors, pair by pair.
void fill_pairs(const void** pairs, const vn_paged_page_pair* table, int64_t pages, int64_t stride) {
  for (int64_t p = 0; p < pages; p++) {
    pairs[2 * p] = vn_dyn_element_base(table[p * stride].k);
    pairs[2 * p + 1] = vn_dyn_element_base(table[p * stride].v);
  }
}

int64_t paged_device(vn_tensor* out, const void* q, const vn_paged_page_pair* table, int64_t pages, int64_t stride,
                     int64_t hkv, int64_t lp, int64_t past, int64_t kind, int64_t device) {
  const int64_t hq = out->shape[1], tq = out->shape[2], d = out->shape[3], len = past + tq;
  if (kind != kPageInt8 && pages <= kInlinePages && len <= kInlineRows) {
    const void* pairs[2 * kInlinePages];
    fill_pairs(pairs, table, pages, stride);
    const int64_t r =
        vn_native_vl_gpu_paged_attention_inline(q, pairs, vn_dyn_data(out), hq, hkv, tq, lp, d, past, kind);
    if (r != kBackendDeclined) return r;
  }
  // Chooses how many query rows get scratch space at once: about 262144 entries' worth, held
  // between 1 and 128 and never above the number of query rows. A len of 4096 gives 64, a len of
  // 1000 is cut from 262 to 128, and a len above 262144 still gets one row.
  int64_t rows = 262144 / len;
  rows = rows < 1 ? 1 : rows > 128 ? 128 : rows;
  if (rows > hq * tq) rows = hq * tq;
  auto* pairs = static_cast<const void**>(std::calloc(static_cast<size_t>(2 * pages), sizeof(void*)));
  if (!pairs) return -1;
  fill_pairs(pairs, table, pages, stride);
  const int64_t pair_bytes = 16 * pages;
  // One allocation holds both the address table, two 8-byte pointers per page, and the working
  // rows behind it; base + pair_bytes below relies on that layout.
  vn_storage* scratch = vn_dyn_device_alloc(pair_bytes + rows * len * (kind == kPageInt8 ? 4 : 8), device);
  int64_t r = -1;
  if (scratch) {
    char* base = static_cast<char*>(scratch->data);
    if (vn_native_vl_cuda_memcpy(base, pairs, pair_bytes, kHostToDevice) == 0)
      r = vn_native_vl_gpu_paged_attention(q, base, vn_dyn_data(out), base + pair_bytes, hq, hkv, tq, lp, d, past, kind,
                                           rows);
    if (vn_storage_drop(scratch) != 0) r = -1;
  }
  std::free(pairs);
  return r;
}

}  // namespace

void vn_paged_attention_worker(void* context, int64_t first, int64_t end) {
  const auto* job = static_cast<const vn_paged_attention_job*>(context);
  const double inv = 1.0 / std::sqrt(static_cast<double>(job->d));
  // Holds one page of scores, so host pages must not exceed kMaxPageRows; the entry point enforces
  // this before the worker runs.
  float scores[kMaxPageRows];
  for (int64_t a = first; a < end; a++) {
    // Query row i sees the past rows and the new ones up to itself, hence the + 1. With 8 query
    // heads on 2 kv heads, group is 4 and heads 4 to 7 read kv head 1.
    const int64_t h = a / job->tq, i = a % job->tq, g = h / job->group, n = job->past + i + 1;
    const float* q = job->q + a * job->d;
    float* out = job->out + a * job->d;
    for (int64_t c = 0; c < job->d; c++) out[c] = 0;
    double max = -INFINITY, sum = 0;
    for (int64_t p = 0, done = 0; done < n; p++, done += job->page_rows) {
      const vn_paged_page_pair& pair = job->table[p * job->stride];
      // The last page may be partly visible: 20 rows over pages of 16 are read as 16 and then 4.
      const int64_t rows = n - done < job->page_rows ? n - done : job->page_rows;
      double next = max;
      for (int64_t j = 0; j < rows; j++) {
        const void* k = page_row(job, pair.k, g, j);
        double dot = 0;
        for (int64_t c = 0; c < job->d; c++) dot += static_cast<double>(q[c]) * key_at(job, k, c);
        scores[j] = static_cast<float>(dot * inv);
        if (scores[j] > next) next = scores[j];
      }
      // Earlier terms were weighted relative to the old maximum, so both the sum and the output
      // must shrink before terms relative to the new one join them. If the maximum goes from 2 to
      // 5, both are multiplied by exp(-3), about 0.05. Nothing has been summed on the first page.
      if (p > 0 && next > max) {
        const double f = std::exp(max - next);
        sum = sum * f;
        for (int64_t c = 0; c < job->d; c++) out[c] = static_cast<float>(static_cast<double>(out[c]) * f);
      }
      max = next;
      for (int64_t j = 0; j < rows; j++) {
        const void* v = page_row(job, pair.v, g, j);
        // Subtracting the maximum keeps the exponent at or below zero for finite scores, so large
        // scores cannot overflow exp.
        const double e = std::exp(static_cast<double>(scores[j]) - max);
        sum = sum + e;
        for (int64_t c = 0; c < job->d; c++) out[c] = static_cast<float>(key_at(job, v, c) * e) + out[c];
      }
    }
    for (int64_t c = 0; c < job->d; c++) out[c] = static_cast<float>(static_cast<double>(out[c]) / sum);
  }
}

VN_API vn_tensor* vn_dyn_tensor_paged_attention(const vn_tensor* q, const vn_paged_page_pair* table, int64_t pages,
                                                int64_t stride, int64_t past, int64_t kind) {
  if (!q || q->dtype != VN_F32 || q->ndim != 4 || q->shape[0] != 1 || q->count <= 0 || !table) return nullptr;
  if (pages < 1 || pages > kMaxPages || stride < 1 || stride > kMaxStride || past < 0 || past > kMaxPast)
    return nullptr;
  if (kind < kPageF32 || kind > kPageInt8 || !table[0].k || table[0].k->ndim != 4) return nullptr;
  const int64_t hq = q->shape[1], tq = q->shape[2], d = q->shape[3], device = vn_tensor_device_of(q);
  const int64_t hkv = table[0].k->shape[1], lp = table[0].k->shape[2];
  // Every query head must map onto a kv block inside the page.
  if (hkv < 1 || hq % hkv != 0) return nullptr;
  // A single f32 or f16 page on a device may be longer than the host's score array allows. Its
  // limit equals kInlineRows, so such a call meets the size conditions of the inline route.
  const bool long_pages = device >= 0 && pages == 1 && kind != kPageInt8;
  if (lp < 1 || lp > (long_pages ? kMaxDevicePageRows : kMaxPageRows)) return nullptr;
  if (tq > kMaxPast - past || pages * lp < past + tq) return nullptr;
  // Rounds up to whole pages: 20 rows with lp 16 use two. Table entries past these are neither
  // checked nor read.
  const int64_t len = past + tq, used = (len + lp - 1) / lp;
  const page_kind& pk = kKinds[kind];
  const int64_t width = pk.int8_rows ? vn_kv8_words(d) : d;
  for (int64_t p = 0; p < used; p++) {
    const vn_paged_page_pair& pair = table[p * stride];
    if (!vn_attention_block_ok(pair.k, pk.dtype, hkv, lp, width, device) ||
        !vn_attention_block_ok(pair.v, pk.dtype, hkv, lp, width, device))
      return nullptr;
  }
  // The host int8 path keeps a score for every query row and key row together. Dividing the limit
  // by len avoids forming a product that could overflow.
  if (device < 0 && pk.int8_rows && hq * tq > kMaxScores / len) return nullptr;

  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(VN_F32, 4, q->shape, q->count, nullptr, device);
  vn_staged s;
  int64_t r = out && vn_dyn_stage_operands(&s, q, nullptr, nullptr, nullptr) ? 0 : -1;
  // After the device has been entered, failures are carried in r instead of returning, so that the
  // bracket is still left and the output freed.
  if (r == 0) {
    const auto* qd = static_cast<const float*>(s.data[0]);
    float* od = static_cast<float*>(vn_dyn_data(out));
    if (device >= 0) {
      r = paged_device(out, qd, table, used, stride, hkv, lp, past, kind, device) == 0 ? 0 : -1;
    } else if (pk.int8_rows) {
      vn_storage* scores = vn_tensor_storage_new(hq * tq * len, 4, true);
      if (scores) {
        vn_kv8_attention_job job{
            qd,  nullptr, nullptr, static_cast<float*>(scores->data), od, tq, hq / hkv, lp, d, width, past,
            len, table,   stride};
        vn_tensor_parallel_for(hq * tq, len * q->count, vn_kv8_attention_worker, &job);
      }
      if (!scores || vn_storage_drop(scores) != 0) r = -1;
    } else {
      vn_paged_attention_job job{qd, table, od, stride, hq / hkv, tq, past, d, lp, pk.dtype};
      vn_tensor_parallel_for(hq * tq, len * q->count, vn_paged_attention_worker, &job);
    }
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}
