// Int8 key-value caches: rows quantised to one f32 scale and D signed
// bytes, appended in place and read back by a causal attention over the
// cached rows.  The attention worker also reads int8 pages (paged.cpp).
#include "tensor/attention.h"

namespace {

// The scores scratch (one row of L per query row) holds at most this many.
constexpr int64_t kMaxScores = int64_t{1} << 28;

bool f32_rows(const vn_tensor* t) {
  return t && t->dtype == VN_F32 && t->ndim == 4 && t->shape[0] == 1 && t->count > 0;
}

// The form of an int8 cache for rows of d features: its C, or -1.
int64_t cache_rows(const vn_tensor* cache, int64_t heads, int64_t d, int64_t device) {
  if (!cache || cache->ndim != 4) return -1;
  const int64_t c = cache->shape[2];
  return vn_attention_block_ok(cache, VN_F32, heads, c, vn_kv8_words(d), device) ? c : -1;
}

// One row into its cache row: false (nothing written) for a value that is
// infinite or NaN.
bool quantize_row(unsigned char* row, const float* x, int64_t d) {
  float largest = 0;
  for (int64_t c = 0; c < d; c++) {
    if (!std::isfinite(x[c])) return false;
    largest = std::fabs(x[c]) > largest ? std::fabs(x[c]) : largest;
  }
  float scale = static_cast<float>(static_cast<double>(largest) / 127.0);
  if (scale == 0) scale = 1.0f;
  std::memcpy(row, &scale, 4);
  // A division by the scale, not a product with its inverse: the two differ
  // in the last place, and with it in which way a half rounds.
  for (int64_t c = 0; c < d; c++) {
    double v = static_cast<double>(x[c]) / static_cast<double>(scale);
    v = v < -127 ? -127 : v > 127 ? 127 : v;
    row[4 + c] = static_cast<unsigned char>(static_cast<int8_t>(std::round(v)));
  }
  return true;
}

// Row j of kv head g: the scale and the bytes.
struct kv8_row {
  float scale;
  const int8_t* q;
};

kv8_row row_at(const float* cache, int64_t g, int64_t rows, int64_t w, int64_t j) {
  const float* at = cache + (g * rows + j) * w;
  return {at[0], reinterpret_cast<const int8_t*>(at + 1)};
}

kv8_row key_or_value(const vn_kv8_attention_job* job, bool value, int64_t g, int64_t j) {
  if (!job->table) return row_at(value ? job->vcache : job->kcache, g, job->block_rows, job->w, j);
  const vn_paged_page_pair& pair = job->table[(j / job->block_rows) * job->table_stride];
  const auto* page = static_cast<const float*>(vn_dyn_element_base(value ? pair.v : pair.k));
  return row_at(page, g, job->block_rows, job->w, j % job->block_rows);
}

}  // namespace

bool vn_attention_block_ok(const vn_tensor* t, int64_t dtype, int64_t heads, int64_t rows, int64_t width,
                           int64_t device) {
  return t && t->ndim == 4 && t->dtype == dtype && t->shape[0] == 1 && t->shape[1] == heads && t->shape[2] == rows &&
         t->shape[3] == width && t->offset == 0 && vn_dyn_is_contiguous(t) && vn_tensor_device_of(t) == device;
}

namespace {

// Keys whose dot products run side by side: each its own sum in feature
// order, so the chains of additions overlap instead of waiting on each other.
constexpr int64_t kKeysAtOnce = 8;

// Query rows scored together: heads of one kv group at one row index,
// which share every key.
struct query_block {
  const float* q[kKv8QueriesAtOnce];
  float* scores[kKv8QueriesAtOnce];
  int64_t rows;
};

// The scores of keys [j, j + K) for each row of the block.
template <int64_t K>
void scores_of(const vn_kv8_attention_job* job, const query_block& b, int64_t g, int64_t j, double inv, bool avx2) {
  kv8_row k[K];
  double dot[kKv8QueriesAtOnce][K] = {};
  for (int64_t u = 0; u < K; u++) k[u] = key_or_value(job, false, g, j + u);
  if constexpr (K == 8) {
    if (avx2) {
      const int8_t* rows[8];
      for (int64_t u = 0; u < K; u++) rows[u] = k[u].q;
      vn_kv8_dots8_avx2(rows, b.q, b.rows, job->d, dot);
    }
  }
  if (K != 8 || !avx2)
    for (int64_t r = 0; r < b.rows; r++)
      for (int64_t c = 0; c < job->d; c++) {
        const double qc = b.q[r][c];
        for (int64_t u = 0; u < K; u++) dot[r][u] += qc * static_cast<double>(k[u].q[c]);
      }
  for (int64_t r = 0; r < b.rows; r++)
    for (int64_t u = 0; u < K; u++)
      b.scores[r][j + u] = static_cast<float>((static_cast<double>(k[u].scale) * dot[r][u]) * inv);
}

void accumulate(float* const out[], const float weight[], int64_t nq, const int8_t* v, int64_t d, bool avx2) {
  if (avx2) return vn_kv8_accumulate_avx2(out, weight, nq, v, d);
  for (int64_t r = 0; r < nq; r++)
    for (int64_t c = 0; c < d; c++) {
      const float term = static_cast<float>(v[c]) * weight[r];
      out[r][c] = term + out[r][c];
    }
}

}  // namespace

void vn_kv8_attention_worker(void* context, int64_t first, int64_t end) {
  const auto* job = static_cast<const vn_kv8_attention_job*>(context);
  const double inv = 1.0 / std::sqrt(static_cast<double>(job->d));
  const bool avx2 = vn_simd_avx2();
  for (int64_t a = first; a < end;) {
    const int64_t h = a / job->tq, i = a % job->tq, g = h / job->group, n = job->past + i + 1;
    // One new row per head (decoding): the next heads of the group in this
    // range are the next items, and share the keys' conversions.
    query_block b{};
    b.rows = 1;
    if (job->tq == 1)
      while (b.rows < kKv8QueriesAtOnce && a + b.rows < end && (h + b.rows) / job->group == g) b.rows++;
    for (int64_t r = 0; r < b.rows; r++) {
      b.q[r] = job->q + (a + r) * job->d;
      b.scores[r] = job->scores + (a + r) * job->score_stride;
    }
    int64_t j = 0;
    for (; j + kKeysAtOnce <= n; j += kKeysAtOnce) scores_of<kKeysAtOnce>(job, b, g, j, inv, avx2);
    for (; j < n; j++) scores_of<1>(job, b, g, j, inv, avx2);
    // Then the rows' weighted values, each row's terms in key order; the
    // rows share each value row's conversion.
    float* out[kKv8QueriesAtOnce];
    double max[kKv8QueriesAtOnce], sum[kKv8QueriesAtOnce];
    for (int64_t r = 0; r < b.rows; r++) {
      out[r] = job->out + (a + r) * job->d;
      for (int64_t c = 0; c < job->d; c++) out[r][c] = 0;
      max[r] = -INFINITY;
      for (j = 0; j < n; j++)
        if (b.scores[r][j] > max[r]) max[r] = b.scores[r][j];
      sum[r] = 0;
    }
    for (j = 0; j < n; j++) {
      const kv8_row v = key_or_value(job, true, g, j);
      float weight[kKv8QueriesAtOnce];
      for (int64_t r = 0; r < b.rows; r++) {
        const double e = std::exp(static_cast<double>(b.scores[r][j]) - max[r]);
        weight[r] = static_cast<float>(static_cast<double>(v.scale) * e);
        sum[r] = sum[r] + e;
      }
      accumulate(out, weight, b.rows, v.q, job->d, avx2);
    }
    for (int64_t r = 0; r < b.rows; r++)
      for (int64_t c = 0; c < job->d; c++) out[r][c] = static_cast<float>(static_cast<double>(out[r][c]) / sum[r]);
    a += b.rows;
  }
}

VN_API int64_t vn_dyn_tensor_kv8_append(vn_tensor* cache, const vn_tensor* rows, int64_t pos) {
  if (!f32_rows(rows)) return -1;
  const int64_t hkv = rows->shape[1], t = rows->shape[2], d = rows->shape[3], device = vn_tensor_device_of(rows);
  const int64_t c = cache_rows(cache, hkv, d, device);
  if (c < 0 || pos < 0 || t > c || pos > c - t || (cache->values && cache->values == rows->values)) return -1;
  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return -1;
  vn_staged s;
  int64_t r = vn_dyn_stage_operands(&s, rows, nullptr, nullptr, nullptr) ? 0 : -1;
  if (r == 0) {
    if (device >= 0) {
      r = vn_native_vl_gpu_kv8_append(vn_dyn_data(cache), s.data[0], hkv, c, t, d, pos) == 0 ? 0 : -1;
    } else {
      const int64_t w = vn_kv8_words(d);
      auto* base = static_cast<unsigned char*>(vn_dyn_data(cache));
      const auto* x = static_cast<const float*>(s.data[0]);
      for (int64_t i = 0; i < hkv * t && r == 0; i++)
        if (!quantize_row(base + ((i / t) * c + pos + i % t) * w * 4, x + i * d, d)) r = -1;
    }
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  return r;
}

VN_API vn_tensor* vn_dyn_tensor_kv8_attention(const vn_tensor* q, const vn_tensor* kcache, const vn_tensor* vcache,
                                              int64_t pos) {
  if (!f32_rows(q) || !kcache || !vcache || kcache->ndim != 4) return nullptr;
  const int64_t hq = q->shape[1], tq = q->shape[2], d = q->shape[3], device = vn_tensor_device_of(q);
  const int64_t hkv = kcache->shape[1];
  // Without a kv head the group size would divide by zero.
  if (hkv < 1 || hq % hkv != 0) return nullptr;
  const int64_t c = cache_rows(kcache, hkv, d, device);
  if (c < 0 || cache_rows(vcache, hkv, d, device) != c) return nullptr;
  if (pos < 0 || tq > c || pos > c - tq) return nullptr;
  const int64_t len = pos + tq;
  if (hq * tq > kMaxScores / len) return nullptr;

  vn_device_bracket bracket;
  if (device >= 0 && !vn_device_enter(&bracket, device)) return nullptr;
  vn_tensor* out = vn_dyn_new_tensor(VN_F32, 4, q->shape, q->count, nullptr, device);
  const int64_t n_scores = hq * tq * len;
  vn_storage* scores = !out          ? nullptr
                       : device >= 0 ? vn_dyn_device_alloc(4 * n_scores, device)
                                     : vn_tensor_storage_new(n_scores, 4, true);
  vn_staged s;
  int64_t r = scores && vn_dyn_stage_operands(&s, q, nullptr, nullptr, nullptr) ? 0 : -1;
  if (r == 0) {
    if (device >= 0) {
      r = vn_native_vl_gpu_kv8_attention(s.data[0], vn_dyn_data(kcache), vn_dyn_data(vcache), vn_dyn_data(out),
                                         scores->data, hq, hkv, tq, c, d, pos) == 0
              ? 0
              : -1;
    } else {
      vn_kv8_attention_job job{static_cast<const float*>(s.data[0]),
                               static_cast<const float*>(vn_dyn_data(kcache)),
                               static_cast<const float*>(vn_dyn_data(vcache)),
                               static_cast<float*>(scores->data),
                               static_cast<float*>(vn_dyn_data(out)),
                               tq,
                               hq / hkv,
                               c,
                               d,
                               vn_kv8_words(d),
                               pos,
                               len,
                               nullptr,
                               0};
      vn_tensor_parallel_for(hq * tq, d * hq * tq * len, vn_kv8_attention_worker, &job);
    }
    if (vn_dyn_release_staged(&s) != 0) r = -1;
  }
  if (vn_storage_drop(scores) != 0) r = -1;
  if (device >= 0 && !vn_device_leave(&bracket)) r = -1;
  if (r == 0) return out;
  vn_dyn_tensor_free(out);
  return nullptr;
}
