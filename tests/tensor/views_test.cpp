// vn-sanitize: address
// Views: reshape, reshape without copies, slices, axis exchange, shared records.
#include <gtest/gtest.h>

#include <vector>

#include "tensor/tensor.h"
#include "tensor_fixtures.h"

namespace {

using namespace vn_tensor_test;

dims strides_of(const vn_tensor* t) { return dims(t->strides, t->strides + t->ndim); }

}  // namespace

TEST(Views, ReshapeViewKeepsStridesOfContiguousGroups) {
  vn_tensor* m = iota_f32({4, 12});
  vn_tensor* every_other = vn_dyn_tensor_slice(m, 1, 0, 12, 2);  // {4, 6}, strides {12, 2}
  ASSERT_EQ(strides_of(every_other), (dims{12, 2}));
  vn_tensor* left = vn_dyn_tensor_slice(m, 1, 0, 6, 1);  // {4, 6}, strides {12, 1}
  vn_tensor* small = iota_f32({2, 3});
  vn_tensor* tr = vn_dyn_tensor_swap_axes(small, 0, 1);  // {3, 2}, strides {1, 3}
  // Neighbouring axes can be joined when the outer stride equals the inner stride times the inner
  // extent. For every_other 12 = 2 x 6, so its 24 elements form one run of stride 2 that splits
  // freely: {2, 2, 6} gets 2, then 2 x 6 = 12, then 12 x 2 = 24. For left 12 is not 1 x 6, so each
  // row can be split but not joined to the next.
  struct {
    vn_tensor* from;
    dims shape;
    bool view;
    dims strides;
  } cases[] = {
      {every_other, {2, 2, 6}, true, {24, 12, 2}},
      {every_other, {4, 3, 2}, true, {12, 4, 2}},
      {every_other, {24}, true, {2}},
      {every_other, {1, 24}, true, {48, 2}},
      {every_other, {6, 4}, true, {8, 2}},  // one uniform stride throughout
      {every_other, {3, 8}, true, {16, 2}},
      {left, {4, 2, 3}, true, {12, 3, 1}},
      {left, {8, 3}, false, {}},  // would join the rows, which have a gap
      {left, {2, 12}, false, {}},
      {tr, {6}, false, {}},              // no copy is made
      {tr, {3, 2, 1}, true, {1, 3, 3}},
      {tr, {5}, false, {}},              // another count
  };
  for (auto& c : cases) {
    vn_tensor* v = vn_dyn_tensor_reshape_view(c.from, static_cast<int64_t>(c.shape.size()), c.shape.data());
    if (!c.view) {
      EXPECT_EQ(v, nullptr);
      continue;
    }
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(strides_of(v), c.strides);
    EXPECT_EQ(v->values, c.from->values);
    EXPECT_EQ(host_values(v), host_values(c.from));  // same elements in the same order
    vn_dyn_tensor_free(v);
  }
  vn_dyn_tensor_free(every_other);
  vn_dyn_tensor_free(m);
  vn_dyn_tensor_free(tr);
  vn_dyn_tensor_free(small);
  vn_dyn_tensor_free(left);
}

TEST(Views, ReshapeFlattensContiguousAndCopiesTransposed) {
  vn_tensor* t = iota_f32({2, 3});
  // A null shape with one axis asks for a flat result. t is contiguous, so it can share storage;
  // the transposed tr below cannot, and there reshape copies where reshape_view returns null.
  vn_tensor* flat = vn_dyn_tensor_reshape(t, 1, nullptr);
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat->values, t->values);
  EXPECT_EQ(flat->shape[0], 6);
  vn_tensor* tr = vn_dyn_tensor_swap_axes(t, 0, 1);
  vn_tensor* copy = vn_dyn_tensor_reshape(tr, 1, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->values, t->values);
  EXPECT_EQ(host_values(copy), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(vn_dyn_tensor_reshape_view(tr, 1, nullptr), nullptr);
  const int64_t bad[1] = {7};
  EXPECT_EQ(vn_dyn_tensor_reshape(t, 1, bad), nullptr);
  EXPECT_EQ(vn_dyn_tensor_reshape(nullptr, 1, nullptr), nullptr);
  for (vn_tensor* x : {t, flat, tr, copy}) vn_dyn_tensor_free(x);
}

TEST(Views, Slices) {
  vn_tensor* t = iota_f32({10, 2});
  // n is the step count rounded up: rows 2 to 9 by 3 give 2, 5 and 8, so n = 3. The offset is
  // start times the row stride of 2, hence 4, and the first column of row r holds 2r, hence 4, 10,
  // 16.
  struct {
    int64_t start, stop, step;
    int64_t n;
    std::vector<float> first_column;
    int64_t offset, recorded_step;
  } cases[] = {
      {2, 9, 3, 3, {4, 10, 16}, 4, 3},
      {4, 4, 1, 0, {}, 0, 1},  // empty: offset unchanged
      {7, 8, 5, 1, {14}, 14, 1},  // one element records step 1
      {0, 10, 1, 10, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18}, 0, 1},
  };
  for (auto& c : cases) {
    vn_tensor* s = vn_dyn_tensor_slice(t, 0, c.start, c.stop, c.step);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->shape[0], c.n);
    EXPECT_EQ(s->count, 2 * c.n);
    EXPECT_EQ(s->offset, c.offset);
    EXPECT_EQ(s->slice_axis, 0);
    EXPECT_EQ(s->slice_start, c.start);
    EXPECT_EQ(s->slice_step, c.recorded_step);
    std::vector<float> all = host_values(s), col;
    for (size_t i = 0; i < all.size(); i += 2) col.push_back(all[i]);
    EXPECT_EQ(col, c.first_column);
    vn_dyn_tensor_free(s);
  }
  // One bound broken per row: axis below 0, axis past the last, start below 0, start after stop,
  // stop past the 10 rows, step 0.
  struct {
    int64_t axis, start, stop, step;
  } bad[] = {{-1, 0, 1, 1}, {2, 0, 1, 1}, {0, -1, 1, 1}, {0, 3, 2, 1}, {0, 0, 11, 1}, {0, 0, 1, 0}};
  for (auto& b : bad) EXPECT_EQ(vn_dyn_tensor_slice(t, b.axis, b.start, b.stop, b.step), nullptr);
  vn_dyn_tensor_free(t);
}

TEST(Views, SpanAndOverlap) {
  vn_tensor* t = iota_f32({3, 2});
  // The span is one plus the sum of (extent - 1) x stride, here 2 x 2 + 1 x 1 + 1 = 6. A second
  // argument of 1 also demands that no two elements share a place and gives 0 when they do.
  EXPECT_EQ(vn_dyn_view_span(t, 1), 6);
  // Now 2 x 1 + 1 x 2 + 1 = 5 places for 6 elements: indices (2, 0) and (0, 1) both land on 2.
  t->strides[0] = 1;  // extents {3, 2} over strides {1, 2}: elements coincide
  t->strides[1] = 2;
  EXPECT_EQ(vn_dyn_view_span(t, 0), 5);
  EXPECT_EQ(vn_dyn_view_span(t, 1), 0);
  t->strides[1] = 3;  // a transposed {2, 3}: no overlap
  EXPECT_EQ(vn_dyn_view_span(t, 1), 6);
  t->strides[0] = 0;  // broadcast along the first axis
  EXPECT_EQ(vn_dyn_view_span(t, 1), 0);
  vn_dyn_tensor_free(t);
}

TEST(Views, RetainSharesTheGradientDetachDoesNot) {
  vn_tensor* t = iota_f32({4});
  vn_storage* g = vn_tensor_storage_alloc_f32(4);
  t->gradient = g;
  vn_tensor* r = vn_dyn_tensor_retain(t);
  vn_tensor* d = vn_dyn_tensor_detach(t);
  EXPECT_EQ(r->gradient, g);
  EXPECT_EQ(d->gradient, nullptr);
  EXPECT_EQ(g->refcount.load(), 2);
  EXPECT_EQ(t->values->refcount.load(), 3);
  g->refcount.store(-1);  // a storage being destroyed refuses the reference
  EXPECT_EQ(vn_dyn_tensor_retain(t), nullptr);
  // The true count goes back before the frees, which drop these two references.
  g->refcount.store(2);
  for (vn_tensor* x : {t, r, d}) vn_dyn_tensor_free(x);
  // An integer tensor never carries a gradient: retaining one that does fails.
  const int64_t shape[1] = {2};
  vn_tensor* ints = vn_dyn_tensor_create(5, 1, shape, nullptr);
  // A made-up address that must not be followed; it is cleared again below so that the free does
  // not meet it.
  ints->gradient = reinterpret_cast<void*>(0x10);
  EXPECT_EQ(vn_dyn_tensor_retain(ints), nullptr);
  ints->gradient = nullptr;
  vn_dyn_tensor_free(ints);
}

TEST(Views, SharedF32Records) {
  vn_storage* s = vn_tensor_storage_alloc_f32(6);
  vn_storage* g = vn_tensor_storage_alloc_f32(6);
  // big needs 8 elements of a storage of 6, and empty needs none; both are refused, as are the
  // storage used as its own gradient and zero axes.
  const int64_t shape[2] = {2, 3}, big[2] = {2, 4}, empty[2] = {2, 0};
  vn_tensor* t = vn_dyn_tensor_share_f32(2, shape, s, g);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->gradient, g);
  EXPECT_EQ(vn_dyn_tensor_f32_storage(t, 0), s);
  EXPECT_EQ(vn_dyn_tensor_f32_storage(t, 1), g);
  EXPECT_EQ(vn_dyn_tensor_share_f32(2, big, s, nullptr), nullptr);
  EXPECT_EQ(vn_dyn_tensor_share_f32(2, empty, s, nullptr), nullptr);
  EXPECT_EQ(vn_dyn_tensor_share_f32(2, shape, s, s), nullptr);
  EXPECT_EQ(vn_dyn_tensor_share_f32(0, shape, s, nullptr), nullptr);
  vn_tensor* v = vn_dyn_tensor_share_f32_view(t, nullptr);
  EXPECT_EQ(v->gradient, nullptr);
  vn_tensor* sl = vn_dyn_tensor_slice(t, 1, 1, 3, 1);
  // sl starts at element 1, and a bare storage pointer could not say so.
  EXPECT_EQ(vn_dyn_tensor_f32_storage(sl, 0), nullptr);  // offset view
  vn_tensor* vg = vn_dyn_tensor_share_f32_view(sl, g);
  EXPECT_EQ(vg->gradient, g);
  EXPECT_EQ(vn_dyn_tensor_share_f32_view(sl, s), nullptr);
  for (vn_tensor* x : {t, v, sl, vg}) vn_dyn_tensor_free(x);
  // The records took references of their own, so the test still has to drop the two it got from
  // the allocations.
  vn_tensor_storage_release(s);
  vn_tensor_storage_release(g);
}

TEST(Views, SharedF64Records) {
  vn_storage* s = vn_tensor_storage_alloc(6);
  const int64_t shape[2] = {2, 3};
  EXPECT_EQ(vn_dyn_tensor_share_f64(2, shape, s, nullptr, nullptr), nullptr);  // data must match
  void* block = vn_tensor_gradient_new(48, s);
  vn_tensor* t = vn_dyn_tensor_share_f64(2, shape, s, s->data, block);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->gradient, block);
  vn_tensor_gradient_release(block);  // the record keeps its own reference
  const int64_t seven[1] = {7};
  EXPECT_EQ(vn_dyn_tensor_share_f64(1, seven, s, s->data, nullptr), nullptr);

  // A layout passes when offset plus the sum of (extent - 1) x stride stays below 6: {2, 2} with
  // strides {3, 1} from 1 ends at 1 + 3 + 1 = 5. A negative stride is refused even where, as here,
  // it would touch only elements 2 and 1. With a stride of 2^62 and extent 3 the product is 2^63,
  // which wraps, so the check cannot rely on the plain sum.
  struct {
    dims shape;
    std::vector<int64_t> strides;  // empty: row-major
    int64_t offset;
    bool ok;
  } layouts[] = {
      {{3, 2}, {1, 3}, 0, true},   // transposed view
      {{2, 2}, {3, 1}, 1, true},   // reaches element 5 exactly
      {{2, 2}, {3, 1}, 2, false},  // would reach element 6
      {{5}, {}, 1, true},
      {{6}, {}, 1, false},
      {{0}, {}, 6, true},  // empty view at the end
      {{1}, {}, 6, false},
      {{2}, {-1}, 2, false},
      {{3}, {int64_t{1} << 62}, 0, false},  // (extent - 1) x stride wraps to a negative number
      {{5, 2}, {1, INT64_MAX / 2 + 1}, 0, false},
      {{2}, {}, -1, false},
  };
  for (auto& c : layouts) {
    vn_tensor* v = vn_dyn_tensor_share_f64_layout(static_cast<int64_t>(c.shape.size()), c.shape.data(),
                                                  c.strides.empty() ? nullptr : c.strides.data(), c.offset, s,
                                                  s->data, nullptr);
    EXPECT_EQ(v != nullptr, c.ok) << c.offset;
    if (v) {
      EXPECT_EQ(v->offset, c.offset);
      if (!c.strides.empty()) {
        EXPECT_EQ(strides_of(v), c.strides);
      }
      vn_dyn_tensor_free(v);
    }
  }
  vn_dyn_tensor_free(t);
  vn_tensor_storage_release(s);
}
