// vn-sanitize: address
// The attention front end: what vn_dyn_tensor_sdpa refuses, the causal
// value it keeps, strided operands giving their contiguous copies' bits,
// the f64 exports' records, and the device paths through the fake backend.
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

#include "attention_fixtures.h"
#include "fake_device.h"
#include "tensor/attention.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

// A host tensor of dtype with wild values of at most 1 (queries and keys
// keep their weights spread) or of any size.
vn_tensor* wild_tensor(int64_t dtype, dims shape, uint32_t seed, bool small = true) {
  int64_t n = 1;
  for (int64_t e : shape) n *= e;
  std::vector<double> v = wild<double>(static_cast<size_t>(n), seed);
  if (small)
    for (double& x : v) x = std::ldexp(x, -12);
  std::vector<unsigned char> b = buffer_of(v, dtype);
  return vn_dyn_tensor_create(dtype, static_cast<int64_t>(shape.size()), shape.data(), b.data());
}

std::vector<unsigned char> raw(const vn_tensor* t) {
  std::vector<unsigned char> b(static_cast<size_t>(t->count * vn_tensor_dtype_size(t->dtype)));
  vn_dyn_gather_host(b.data(), t);
  return b;
}

void free_all(std::initializer_list<vn_tensor*> ts) {
  for (vn_tensor* t : ts) vn_dyn_tensor_free(t);
}

// The four ops of one problem, each result's bytes.
std::vector<std::vector<unsigned char>> all_ops(int64_t out_dtype, const vn_tensor* q, const vn_tensor* k,
                                                const vn_tensor* v, const vn_tensor* g, int64_t causal) {
  std::vector<std::vector<unsigned char>> r;
  for (int64_t op = 36; op <= 39; op++) {
    vn_tensor* t = vn_dyn_tensor_sdpa(op, out_dtype, q, k, v, op == 36 ? nullptr : g, causal);
    EXPECT_NE(t, nullptr) << op;
    if (!t) return r;
    EXPECT_EQ(vn_dyn_tensor_sdpa_causal(t), causal);
    r.push_back(raw(t));
    vn_dyn_tensor_free(t);
  }
  return r;
}

}  // namespace

TEST(Sdpa, RefusesOperandsThatDoNotMakeAProblem) {
  vn_tensor* q = wild_tensor(VN_F32, {1, 8, 4, 16}, 1);
  vn_tensor* k = wild_tensor(VN_F32, {1, 2, 6, 16}, 2);
  vn_tensor* v = wild_tensor(VN_F32, {1, 2, 6, 8}, 3);
  vn_tensor* g = wild_tensor(VN_F32, {1, 8, 4, 8}, 4);
  vn_tensor* k3 = wild_tensor(VN_F32, {1, 3, 6, 16}, 5);
  vn_tensor* v3 = wild_tensor(VN_F32, {1, 3, 6, 8}, 6);
  vn_tensor* k0 = wild_tensor(VN_F32, {1, 0, 6, 16}, 7);
  vn_tensor* v0 = wild_tensor(VN_F32, {1, 0, 6, 8}, 8);
  vn_tensor* q_empty = wild_tensor(VN_F32, {1, 8, 0, 16}, 9);
  vn_tensor* g_wrong = wild_tensor(VN_F32, {1, 8, 4, 16}, 10);
  vn_tensor* k_rank3 = wild_tensor(VN_F32, {2, 6, 16}, 11);
  vn_tensor* v_short = wild_tensor(VN_F32, {1, 2, 5, 8}, 12);
  vn_tensor* i32 = vn_dyn_tensor_create(5, 4, dims{1, 8, 4, 16}.data(), nullptr);
  struct refusal {
    const char* what;
    int64_t op, out_dtype;
    const vn_tensor *q, *k, *v, *g;
    int64_t causal;
  } cases[] = {
      {"3 kv heads for 8 query heads", 36, 3, q, k3, v3, nullptr, 0},
      {"no kv heads", 36, 3, q, k0, v0, nullptr, 0},
      {"an empty query", 36, 3, q_empty, k, v, nullptr, 0},
      {"causal -1", 36, 3, q, k, v, nullptr, -1},
      {"causal above 2^31 - 1", 36, 3, q, k, v, nullptr, int64_t{1} << 31},
      {"a grad_out of the wrong shape", 37, 3, q, k, v, g_wrong, 0},
      {"op 36 with a grad_out", 36, 3, q, k, v, g, 0},
      {"op 38 without one", 38, 3, q, k, v, nullptr, 0},
      {"ranks that differ", 36, 3, q, k_rank3, v, nullptr, 0},
      {"values for other keys", 36, 3, q, k, v_short, nullptr, 0},
      {"an integer output", 36, 5, q, k, v, nullptr, 0},
      {"integer queries", 36, 3, i32, k, v, nullptr, 0},
      {"op 35", 35, 3, q, k, v, nullptr, 0},
      {"op 40", 40, 3, q, k, v, g, 0},
      {"no keys", 36, 3, q, nullptr, v, nullptr, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vn_dyn_tensor_sdpa(c.op, c.out_dtype, c.q, c.k, c.v, c.g, c.causal), nullptr) << c.what;
  // The same operands with a matching problem run.
  vn_tensor* ok = vn_dyn_tensor_sdpa(37, 3, q, k, v, g, 2147483647);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(vn_dyn_tensor_sdpa_causal(ok), 2147483647);
  EXPECT_EQ(vn_dyn_tensor_rope_offset(ok), 2147483647);
  EXPECT_EQ(vn_dyn_tensor_sdpa_causal(nullptr), 0);
  free_all({q, k, v, g, k3, v3, k0, v0, q_empty, g_wrong, k_rank3, v_short, i32, ok});
}

// Query heads 0-3 read kv head 0 and heads 4-7 kv head 1: each group's
// result is that of a problem with its kv head alone.
TEST(Sdpa, GroupedHeadsShareTheirKvHead) {
  vn_tensor* q = wild_tensor(VN_F64, {1, 8, 3, 16}, 1);
  vn_tensor* k = wild_tensor(VN_F64, {1, 2, 5, 16}, 2);
  vn_tensor* v = wild_tensor(VN_F64, {1, 2, 5, 4}, 3, false);
  vn_tensor* out = vn_dyn_tensor_sdpa(36, 4, q, k, v, nullptr, 0);
  ASSERT_NE(out, nullptr);
  const std::vector<unsigned char> all = raw(out);
  for (int64_t h = 0; h < 8; h++) {
    vn_tensor* qh = vn_dyn_tensor_slice(q, 1, h, h + 1, 1);
    vn_tensor* kh = vn_dyn_tensor_slice(k, 1, h / 4, h / 4 + 1, 1);
    vn_tensor* vh = vn_dyn_tensor_slice(v, 1, h / 4, h / 4 + 1, 1);
    vn_tensor* one = vn_dyn_tensor_sdpa(36, 4, qh, kh, vh, nullptr, 0);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(std::memcmp(raw(one).data(), all.data() + h * 3 * 4 * 8, 3 * 4 * 8), 0) << h;
    free_all({qh, kh, vh, one});
  }
  free_all({q, k, v, out});
}

// Causal 1 with Sq = Skv: row 0 sees only key 0, so its output is value
// row 0, and the gradient of the last key comes only from the last row.
TEST(Sdpa, CausalRowsSeeTheirKeysOnly) {
  vn_tensor* q = wild_tensor(VN_F64, {4, 16}, 1);
  vn_tensor* k = wild_tensor(VN_F64, {4, 16}, 2);
  vn_tensor* v = wild_tensor(VN_F64, {4, 3}, 3, false);
  vn_tensor* g = wild_tensor(VN_F64, {4, 3}, 4, false);
  vn_tensor* out = vn_dyn_tensor_sdpa(36, 4, q, k, v, nullptr, 1);
  ASSERT_NE(out, nullptr);
  const auto* o = static_cast<const double*>(vn_dyn_data(out));
  const auto* vv = static_cast<const double*>(vn_dyn_data(v));
  for (int e = 0; e < 3; e++) EXPECT_EQ(o[e], vv[e]);
  // Zeroing the upstream gradient of rows 0-2 leaves dk of key 3 unchanged.
  vn_tensor* dk = vn_dyn_tensor_sdpa(38, 4, q, k, v, g, 1);
  std::vector<double> gl(12, 0.0);
  vn_dyn_tensor_copy_array(gl.data(), g, 4, 2, dims{4, 3}.data());
  for (int i = 0; i < 9; i++) gl[i] = 0;
  vn_tensor* g_last = vn_dyn_tensor_create(4, 2, dims{4, 3}.data(), gl.data());
  vn_tensor* dk_last = vn_dyn_tensor_sdpa(38, 4, q, k, v, g_last, 1);
  ASSERT_NE(dk, nullptr);
  ASSERT_NE(dk_last, nullptr);
  EXPECT_EQ(std::memcmp(raw(dk).data() + 3 * 16 * 8, raw(dk_last).data() + 3 * 16 * 8, 16 * 8), 0);
  // A causal value of Skv or more sees every key, as 0 does.
  vn_tensor* all = vn_dyn_tensor_sdpa(36, 4, q, k, v, nullptr, 0);
  vn_tensor* wide = vn_dyn_tensor_sdpa(36, 4, q, k, v, nullptr, 4);
  EXPECT_EQ(raw(all), raw(wide));
  free_all({q, k, v, g, out, dk, g_last, dk_last, all, wide});
}

// Every mix of float dtypes runs on the host, to every float output, and a
// strided operand gives the bits of its contiguous copy.
TEST(Sdpa, StridedOperandsGiveTheirCopiesBits) {
  for (int64_t dtype : {VN_F16, VN_BF16, VN_F32, VN_F64}) {
    vn_tensor* q = wild_tensor(dtype, {2, 2, 5, 16}, 1);
    vn_tensor* kt = wild_tensor(VN_F32, {2, 1, 16, 7}, 2);  // stored with features outermost
    vn_tensor* k = vn_dyn_tensor_swap_axes(kt, 2, 3);
    vn_tensor* k_copy = vn_dyn_tensor_apply(1, VN_F32, k, nullptr, nullptr);
    vn_tensor* vt = wild_tensor(VN_BF16, {2, 1, 20, 7}, 3, false);
    vn_tensor* vw = vn_dyn_tensor_swap_axes(vt, 2, 3);
    vn_tensor* v = vn_dyn_tensor_slice(vw, 3, 0, 20, 2);  // every other feature
    vn_tensor* v_copy = vn_dyn_tensor_apply(1, VN_BF16, v, nullptr, nullptr);
    vn_tensor* g = wild_tensor(VN_F16, {2, 2, 5, 10}, 4, false);
    ASSERT_TRUE(k && k_copy && v && v_copy);
    for (int64_t out_dtype : {VN_F16, VN_BF16, VN_F32, VN_F64}) {
      const auto strided = all_ops(out_dtype, q, k, v, g, 3);
      const auto dense = all_ops(out_dtype, q, k_copy, v_copy, g, 3);
      EXPECT_EQ(strided, dense) << "dtype " << dtype << " out " << out_dtype;
    }
    free_all({q, kt, k, k_copy, vt, vw, v, v_copy, g});
  }
}

namespace {

// A [B, H, S, D] record for queries stored [B, S, H, D] (heads interleaved)
// and dense keys and values.
vn_sdpa_desc interleaved(int64_t b, int64_t h, int64_t hkv, int64_t sq, int64_t skv, int64_t d, int64_t dv) {
  vn_sdpa_desc r{};
  r.batch = b, r.heads = h, r.kv_heads = hkv, r.q_len = sq, r.kv_len = skv, r.dim = d, r.value_dim = dv;
  const int64_t qs[4] = {sq * h * d, d, h * d, 1}, ks[4] = {hkv * skv * d, skv * d, d, 1},
                vs[4] = {hkv * skv * dv, skv * dv, dv, 1};
  std::copy(qs, qs + 4, r.q_strides);
  std::copy(ks, ks + 4, r.k_strides);
  std::copy(vs, vs + 4, r.v_strides);
  return r;
}

}  // namespace

TEST(SdpaF64, StridedRecordsGiveTheirCopiesBitsAndGradientsAdd) {
  const int64_t b = 2, h = 4, hkv = 2, sq = 3, skv = 6, d = 16, dv = 5;
  vn_sdpa_desc r = interleaved(b, h, hkv, sq, skv, d, dv);
  r.q_offset = 3;
  std::vector<double> q = wild<double>(3 + b * sq * h * d, 1), k = wild<double>(b * hkv * skv * d, 2),
                      v = wild<double>(b * hkv * skv * dv, 3), g = wild<double>(b * h * sq * dv, 4);
  for (double& x : q) x = std::ldexp(x, -12);
  for (double& x : k) x = std::ldexp(x, -12);
  // The dense copy of the queries, [B, H, Sq, D].
  std::vector<double> qd(b * h * sq * d);
  for (int64_t i = 0; i < b; i++)
    for (int64_t j = 0; j < h; j++)
      for (int64_t s = 0; s < sq; s++)
        for (int64_t f = 0; f < d; f++) qd[((i * h + j) * sq + s) * d + f] = q[3 + (i * sq + s) * h * d + j * d + f];
  vn_sdpa_desc dense = interleaved(b, h, hkv, sq, skv, d, dv);
  const int64_t dq_strides[4] = {h * sq * d, sq * d, d, 1};
  std::copy(dq_strides, dq_strides + 4, dense.q_strides);
  for (int64_t causal : {0, 1, 7}) {
    r.causal = dense.causal = causal;
    std::vector<double> o1(b * h * sq * dv), o2(o1.size());
    ASSERT_EQ(vn_tensor_sdpa_f64(o1.data(), q.data(), k.data(), v.data(), &r), 0);
    ASSERT_EQ(vn_tensor_sdpa_f64(o2.data(), qd.data(), k.data(), v.data(), &dense), 0);
    EXPECT_EQ(o1, o2);
    std::vector<double> dq1(qd.size()), dk1(k.size()), dv1(v.size()), dq2(qd.size()), dk2(k.size()), dv2(v.size());
    ASSERT_EQ(vn_tensor_sdpa_grad_f64(dq1.data(), dk1.data(), dv1.data(), q.data(), k.data(), v.data(), g.data(), &r),
              0);
    ASSERT_EQ(
        vn_tensor_sdpa_grad_f64(dq2.data(), dk2.data(), dv2.data(), qd.data(), k.data(), v.data(), g.data(), &dense),
        0);
    EXPECT_EQ(dq1, dq2);
    EXPECT_EQ(dk1, dk2);
    EXPECT_EQ(dv1, dv2);
    // A second call adds the same gradients again.
    std::vector<double> twice = dv2;
    ASSERT_EQ(vn_tensor_sdpa_grad_f64(nullptr, nullptr, twice.data(), qd.data(), k.data(), v.data(), g.data(), &dense),
              0);
    for (size_t i = 0; i < twice.size(); i++) EXPECT_DOUBLE_EQ(twice[i], 2 * dv2[i]);
  }
}

TEST(SdpaF64, RecordsWithBadStridesOrHeadsAreRefused) {
  std::vector<double> buf(4096, 0.25), out(4096);
  const vn_sdpa_desc base = interleaved(1, 2, 1, 2, 3, 4, 4);
  struct edit {
    const char* what;
    void (*apply)(vn_sdpa_desc*);
    int64_t result;
  } cases[] = {
      {"as it is", [](vn_sdpa_desc*) {}, 0},
      {"causal 7 is causal 1", [](vn_sdpa_desc* r) { r->causal = 7; }, 0},
      {"a zero stride on an extent of 1", [](vn_sdpa_desc* r) { r->q_strides[0] = 0; }, 0},
      {"a zero stride on an extent of 2", [](vn_sdpa_desc* r) { r->q_strides[1] = 0; }, -1},
      {"a negative stride", [](vn_sdpa_desc* r) { r->k_strides[2] = -4; }, -1},
      {"a negative offset", [](vn_sdpa_desc* r) { r->v_offset = -1; }, -1},
      {"heads not a multiple of the kv heads", [](vn_sdpa_desc* r) { r->heads = 3, r->kv_heads = 2; }, -1},
      {"no kv heads", [](vn_sdpa_desc* r) { r->kv_heads = 0; }, -1},
      {"no features", [](vn_sdpa_desc* r) { r->dim = 0; }, -1},
      {"a span past 2^63", [](vn_sdpa_desc* r) { r->k_strides[2] = int64_t{1} << 62; }, -1},
  };
  for (const auto& c : cases) {
    vn_sdpa_desc r = base;
    c.apply(&r);
    EXPECT_EQ(vn_tensor_sdpa_f64(out.data(), buf.data(), buf.data(), buf.data(), &r), c.result) << c.what;
    EXPECT_EQ(vn_tensor_sdpa_grad_f64(out.data(), nullptr, nullptr, buf.data(), buf.data(), buf.data(), buf.data(), &r),
              c.result)
        << c.what;
  }
  EXPECT_EQ(vn_tensor_sdpa_f64(out.data(), buf.data(), buf.data(), buf.data(), nullptr), -1);
  EXPECT_EQ(vn_tensor_sdpa_grad_f64(nullptr, nullptr, nullptr, buf.data(), buf.data(), buf.data(), buf.data(), &base),
            -1);
  // Causal 7 gives what causal 1 gives.
  vn_sdpa_desc one = base, seven = base;
  one.causal = 1;
  seven.causal = 7;
  std::vector<double> q = wild<double>(64, 5), o1(16), o7(16);
  ASSERT_EQ(vn_tensor_sdpa_f64(o1.data(), q.data(), q.data(), q.data(), &one), 0);
  ASSERT_EQ(vn_tensor_sdpa_f64(o7.data(), q.data(), q.data(), q.data(), &seven), 0);
  EXPECT_EQ(o1, o7);
}

TEST(SdpaEval, RefusesDescriptorsItCannotRun) {
  std::vector<float> buf(4096, 0.5f);
  vn_tensor_op op{};
  op.op = 36;
  op.out_dtype = op.in0_dtype = op.in1_dtype = op.in2_dtype = VN_F32;
  op.batch = 1, op.param_a.i = 2, op.param_b.i = 1, op.rows = 3, op.cols = 4, op.inner = 8, op.param_c = 8;
  op.count = 2 * 3 * 8;
  float* p = buf.data();
  EXPECT_EQ(vn_tensor_eval_sdpa(p + 2048, p, p, p, nullptr, &op), 0);
  struct edit {
    const char* what;
    void (*apply)(vn_tensor_op*);
  } cases[] = {
      {"op 35", [](vn_tensor_op* o) { o->op = 35; }},
      {"a count that is not the output's", [](vn_tensor_op* o) { o->count = 47; }},
      {"no kv heads", [](vn_tensor_op* o) { o->param_b.i = 0; }},
      {"3 heads for 2 kv heads", [](vn_tensor_op* o) { o->param_a.i = 3, o->param_b.i = 2; }},
      {"an integer operand", [](vn_tensor_op* o) { o->in1_dtype = 5; }},
      {"a negative causal value", [](vn_tensor_op* o) { o->axes[0].extent = -1; }},
      {"a gradient without its upstream dtype", [](vn_tensor_op* o) { o->op = 39, o->count = 32; }},
  };
  for (const auto& c : cases) {
    vn_tensor_op d = op;
    c.apply(&d);
    EXPECT_EQ(vn_tensor_eval_sdpa(p + 2048, p, p, p, p, &d), -1) << c.what;
  }
  EXPECT_EQ(vn_tensor_eval_sdpa(nullptr, p, p, p, nullptr, &op), -1);
  EXPECT_EQ(vn_tensor_eval_sdpa(p + 2048, p, p, p, nullptr, nullptr), -1);
}

// ---- Devices --------------------------------------------------------------------

using SdpaDevice = FakeDevice;

// An f16 result of bf16 operands: the operands widened into one pool, the
// f32 kernel into a scratch, the scratch cast into the result.
TEST_F(SdpaDevice, NarrowOutputsRunInF32AndAreCast) {
  vn_tensor* q = to_device(wild_tensor(VN_BF16, {1, 4, 2, 16}, 1), "q");
  vn_tensor* k = to_device(wild_tensor(VN_BF16, {1, 2, 3, 16}, 2), "k");
  vn_tensor* v = to_device(wild_tensor(VN_F32, {1, 2, 3, 8}, 3), "v");
  ASSERT_TRUE(q && k && v);
  start_log();
  vn_tensor* out = vn_dyn_tensor_sdpa(36, VN_F16, q, k, v, nullptr, 2);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(kernel_log(),
            "gpu_typed_cast_f32_family q dev 128 2 3\n"
            "gpu_typed_cast_f32_family k dev+512 96 2 3\n"
            "gpu_sdpa_f32 dev dev+512 v dev 0 0 0 0 {1,4,2,2,3,16,8,2} 0\n"
            "gpu_typed_cast_f32_family dev dev 64 3 1\n");
  // A failing kernel or final cast fails the call; the scratch, the widened
  // operands and the result are all freed (the fixture counts allocations).
  for (const char* entry : {"gpu_sdpa_f32", "gpu_typed_cast_f32_family"}) {
    start_log();
    fake_vlgpu_fail(entry, entry[4] == 's' ? 0 : 2, 7);
    EXPECT_EQ(vn_dyn_tensor_sdpa(36, VN_F16, q, k, v, nullptr, 2), nullptr) << entry;
  }
  free_all({q, k, v, out});
}

TEST_F(SdpaDevice, F64ResultsCallTheF64KernelWithTheirSlot) {
  vn_tensor* q = to_device(wild_tensor(VN_F64, {3, 16}, 1), "q");
  vn_tensor* k = to_device(wild_tensor(VN_F64, {5, 16}, 2), "k");
  vn_tensor* v = to_device(wild_tensor(VN_F64, {5, 4}, 3), "v");
  vn_tensor* g = to_device(wild_tensor(VN_F64, {3, 4}, 4), "g");
  ASSERT_TRUE(q && k && v && g);
  start_log();
  vn_tensor* dk = vn_dyn_tensor_sdpa(38, VN_F64, q, k, v, g, 0);
  ASSERT_NE(dk, nullptr);
  fake_vlgpu_name(vn_dyn_data(dk), "dk");
  EXPECT_EQ(vn_dyn_tensor_query(dk, 132, 0), 5);
  EXPECT_EQ(kernel_log(), "gpu_typed_sdpa_f64 q k v 0 g 0 dev 0 {1,1,1,3,5,16,4,0} 0\n");
  // Mixed widths on a device are refused before anything runs.
  vn_tensor* q32 = to_device(wild_tensor(VN_F32, {3, 16}, 1), "q32");
  start_log();
  EXPECT_EQ(vn_dyn_tensor_sdpa(36, VN_F64, q32, k, v, nullptr, 0), nullptr);
  EXPECT_EQ(vn_dyn_tensor_sdpa(36, VN_F32, q, k, v, nullptr, 0), nullptr);
  EXPECT_EQ(kernel_log(), "");
  // A failing kernel fails the call and frees what it made.
  fake_vlgpu_fail("gpu_typed_sdpa_f64", 0, 9);
  EXPECT_EQ(vn_dyn_tensor_sdpa(36, VN_F64, q, k, v, nullptr, 0), nullptr);
  free_all({q, k, v, g, dk, q32});
}

// The autodiff form adds into existing gradients on the device.
TEST_F(SdpaDevice, BackwardCallsAccumulate) {
  vn_tensor_op op{};
  op.in0_dtype = VN_F32;
  op.batch = 1, op.param_a.i = 2, op.param_b.i = 1, op.rows = 3, op.cols = 4, op.inner = 8, op.param_c = 8;
  op.axes[0].extent = 1;
  vn_tensor* t = to_device(wild_tensor(VN_F32, {64}, 1), "t");
  void* p = vn_dyn_data(t);
  start_log();
  EXPECT_EQ(vn_dyn_sdpa_device(&op, p, p, p, nullptr, p, p, nullptr, p, 1), 0);
  EXPECT_EQ(kernel_log(), "gpu_sdpa_f32 t t t 0 t t 0 t {1,2,1,3,4,8,8,1} 1\n");
  vn_dyn_tensor_free(t);
}

// ---- Against numpy ----------------------------------------------------------------

namespace {

std::vector<double> f64_of(const vn_tensor* t) {
  std::vector<double> v(static_cast<size_t>(t->count));
  const std::vector<unsigned char> b = raw(t);
  for (int64_t i = 0; i < t->count; i++) v[i] = vn_tensor_load_f64(b.data(), i, t->dtype);
  return v;
}

}  // namespace

// The forward result and the three gradients of ranks 2, 3 and 4, grouped
// heads and causal values 0, 1 and Skv - Sq + 1, within f64 rounding of
// numpy's f64 formulation.
TEST(SdpaNumpy, ForwardAndGradientsMatchNumpy) {
  struct oracle_case {
    dims q, k, v;
    int64_t causal;
  } cases[] = {
      {{5, 16}, {7, 16}, {7, 9}, 0},
      {{5, 16}, {7, 16}, {7, 9}, 3},
      {{2, 4, 8}, {2, 6, 8}, {2, 6, 5}, 1},
      {{2, 4, 8}, {2, 6, 8}, {2, 6, 5}, 3},
      {{1, 8, 3, 16}, {1, 2, 5, 16}, {1, 2, 5, 16}, 0},
      {{1, 8, 3, 16}, {1, 2, 5, 16}, {1, 2, 5, 16}, 3},
      {{2, 4, 6, 20}, {2, 4, 6, 20}, {2, 4, 6, 17}, 1},
  };
  std::vector<std::string> lines;
  // Each case's four results, with their row lengths.
  std::vector<std::vector<std::pair<std::vector<double>, int64_t>>> got;
  for (const auto& c : cases) {
    const size_t r = c.q.size();
    dims g_shape = c.q;
    g_shape[r - 1] = c.v[r - 1];
    vn_tensor* q = wild_tensor(VN_F64, c.q, 1);
    vn_tensor* k = wild_tensor(VN_F64, c.k, 2);
    vn_tensor* v = wild_tensor(VN_F64, c.v, 3, false);
    vn_tensor* g = wild_tensor(VN_F64, g_shape, 4, false);
    const int64_t b = r >= 3 ? c.q[0] : 1, h = r == 4 ? c.q[1] : 1, hkv = r == 4 ? c.k[1] : 1;
    lines.push_back("sdpa " + std::to_string(b) + " " + std::to_string(h) + " " + std::to_string(hkv) + " " +
                    std::to_string(c.q[r - 2]) + " " + std::to_string(c.k[r - 2]) + " " + std::to_string(c.q[r - 1]) +
                    " " + std::to_string(c.v[r - 1]) + " " + std::to_string(c.causal) + oracle_text(f64_of(q)) +
                    oracle_text(f64_of(k)) + oracle_text(f64_of(v)) + oracle_text(f64_of(g)));
    got.emplace_back();
    for (int64_t op = 36; op <= 39; op++) {
      vn_tensor* t = vn_dyn_tensor_sdpa(op, VN_F64, q, k, v, op == 36 ? nullptr : g, c.causal);
      ASSERT_NE(t, nullptr);
      got.back().emplace_back(f64_of(t), t->shape[r - 1]);
      vn_dyn_tensor_free(t);
    }
    free_all({q, k, v, g});
  }
  const auto want = run_oracle(lines);
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    size_t at = 0;
    for (size_t part = 0; part < 4; part++) {
      const auto& [values, row] = got[i][part];
      ASSERT_LE(at + values.size(), want[i].size());
      const std::vector<double> w(want[i].begin() + at, want[i].begin() + at + values.size());
      expect_close(values, w, row, 1e-12, "case " + std::to_string(i) + " op " + std::to_string(36 + part));
      at += values.size();
    }
    EXPECT_EQ(at, want[i].size());
  }
}

// The f64 gradients against central differences of the f64 forward, with
// the loss sum(out x G).
TEST(SdpaF64, GradientsMatchCentralDifferences) {
  const int64_t b = 1, h = 2, hkv = 1, sq = 3, skv = 4, d = 5, dv = 3;
  vn_sdpa_desc r = interleaved(b, h, hkv, sq, skv, d, dv);
  const int64_t dq_strides[4] = {h * sq * d, sq * d, d, 1};
  std::copy(dq_strides, dq_strides + 4, r.q_strides);
  std::vector<double> x[3] = {wild<double>(b * h * sq * d, 1), wild<double>(b * hkv * skv * d, 2),
                              wild<double>(b * hkv * skv * dv, 3)};
  for (auto& a : x)
    for (double& e : a) e = std::ldexp(e, -10);
  const std::vector<double> g = wild<double>(b * h * sq * dv, 4);
  for (int64_t causal : {0, 1}) {
    r.causal = causal;
    std::vector<double> grads[3] = {std::vector<double>(x[0].size()), std::vector<double>(x[1].size()),
                                    std::vector<double>(x[2].size())};
    ASSERT_EQ(vn_tensor_sdpa_grad_f64(grads[0].data(), grads[1].data(), grads[2].data(), x[0].data(), x[1].data(),
                                      x[2].data(), g.data(), &r),
              0);
    auto loss = [&] {
      std::vector<double> out(g.size());
      EXPECT_EQ(vn_tensor_sdpa_f64(out.data(), x[0].data(), x[1].data(), x[2].data(), &r), 0);
      double l = 0;
      for (size_t i = 0; i < out.size(); i++) l += out[i] * g[i];
      return l;
    };
    for (int which = 0; which < 3; which++)
      for (size_t i = 0; i < x[which].size(); i++) {
        const double keep = x[which][i], step = 1e-6 * std::fmax(1.0, std::fabs(keep));
        x[which][i] = keep + step;
        const double up = loss();
        x[which][i] = keep - step;
        const double down = loss();
        x[which][i] = keep;
        EXPECT_NEAR(grads[which][i], (up - down) / (2 * step), 1e-6 * (1 + std::fabs(grads[which][i])))
            << "operand " << which << " element " << i << " causal " << causal;
      }
  }
}
