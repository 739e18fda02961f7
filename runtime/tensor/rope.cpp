// Rotary position embedding on the host: the kernel of both turns (and
// of the backward pass, adding the inverse rotation), and the two f64
// exports over raw strided buffers.  Each (position, pair) angle is
// computed once, with the C library's exp, cos and sin, and applied to
// that pair in every outer row; position 0 is never rotated.
#include <cstdlib>

#include "tensor/norm.h"

namespace {

// Element indices of the f64 exports stay below 2^60, so that index times
// 8 bytes cannot overflow.
constexpr int64_t kIndexLimit = (int64_t{1} << 60) - 1;

// The angle's cosine and sine (of the negated angle for the inverse).
struct turn {
  double c, s;
};

turn turn_of(int64_t pos, int64_t k, int64_t width, double neg_ln_base, bool inverse) {
  const double theta = std::exp((static_cast<double>(2 * k) / static_cast<double>(width)) * neg_ln_base);
  const double angle = static_cast<double>(pos) * theta;
  return {std::cos(angle), std::sin(inverse ? -angle : angle)};
}

// (u, w) turned: u c - w s, w c + u s.
void rotate(double* u, double* w, const turn& t) {
  const double u0 = *u, w0 = *w;
  *u = u0 * t.c - w0 * t.s;
  *w = w0 * t.c + u0 * t.s;
}

// Adds a x (count - 1) to *acc within the index limit; false past it.
bool add_span(int64_t* acc, int64_t stride, int64_t count) {
  if (count <= 1) return true;
  if (stride > (kIndexLimit - *acc) / (count - 1)) return false;
  *acc += stride * (count - 1);
  return true;
}

bool vn_tensor_rope_layout_check(const vn_rope_layout* l, int64_t* largest) {
  const int64_t counts[4] = {l->batch, l->heads, l->positions, l->width};
  const int64_t strides[4] = {l->batch_stride, l->head_stride, l->position_stride, l->value_stride};
  if (l->offset < 0 || l->offset > kIndexLimit) return false;
  int64_t at = l->offset;
  for (int i = 0; i < 4; i++) {
    if (counts[i] <= 0 || strides[i] < 0 || (strides[i] == 0 && counts[i] != 1)) return false;
    if (!add_span(&at, strides[i], counts[i])) return false;
  }
  *largest = at;
  return true;
}

// The bytes [first, last] a layout reaches from `data`; false when they
// wrap around the address space.
bool byte_span(const double* data, int64_t offset, int64_t largest, uintptr_t* first, uintptr_t* last) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(data);
  if (__builtin_add_overflow(base, static_cast<uintptr_t>(offset) * 8, first)) return false;
  return !__builtin_add_overflow(base, static_cast<uintptr_t>(largest) * 8 + 7, last);
}

// Turns pair k of every (batch, head) vector at position p, in place.
void rotate_layout(double* data, const vn_rope_layout* l, int64_t p, int64_t k, const turn& t) {
  for (int64_t b = 0; b < l->batch; b++)
    for (int64_t h = 0; h < l->heads; h++) {
      double* v = data + l->offset + b * l->batch_stride + h * l->head_stride + p * l->position_stride +
                  2 * k * l->value_stride;
      rotate(v, v + l->value_stride, t);
    }
}

bool same_geometry(const vn_rope_layout* a, const vn_rope_layout* b) {
  return a->batch == b->batch && a->positions == b->positions && a->width == b->width &&
         a->position_offset == b->position_offset;
}

// The first nine fields: everything but the position offset.
bool same_elements(const vn_rope_layout* a, const vn_rope_layout* b) {
  return std::memcmp(a, b, 9 * sizeof(int64_t)) == 0;
}

}  // namespace

bool vn_tensor_rope_check(int64_t offset, int64_t positions, int64_t width, double base, double* neg_ln_base) {
  if (positions <= 0 || width <= 0 || width % 2 != 0) return false;
  if (offset > INT64_MAX - (positions - 1)) return false;
  if (!std::isfinite(base) || !(base > 0)) return false;
  *neg_ln_base = -std::log(base);
  if (base < 1) {
    // The angles grow with the pair index: the last pair's at the farthest
    // position must stay finite.  |offset| is taken in f64 (INT64_MIN has
    // no 64-bit magnitude).
    const double far =
        std::fmax(std::fabs(static_cast<double>(offset)), std::fabs(static_cast<double>(offset + (positions - 1))));
    if (far != 0 &&
        !std::isfinite(std::exp((static_cast<double>(width - 2) / static_cast<double>(width)) * *neg_ln_base) * far))
      return false;
  }
  return true;
}

int64_t vn_tensor_rope_apply(void* out, const void* x, const vn_tensor_op* op, bool inverse, bool add) {
  const int64_t dtype = op->in0_dtype, count = op->count, positions = op->rows, width = op->cols;
  const int64_t offset = op->param_a.i;
  double neg_ln;
  if (op->out_dtype != dtype || !vn_tensor_count_ok(dtype, count)) return -1;
  if (!vn_tensor_rope_check(offset, positions, width, op->param_b.f, &neg_ln)) return -1;
  if (count / width < positions || count % (positions * width) != 0) return -1;
  const int64_t outer = count / (positions * width), size = vn_tensor_dtype_size(dtype);
  for (int64_t p = 0; p < positions; p++) {
    const int64_t pos = offset + p;
    for (int64_t k = 0; k < width / 2; k++) {
      const turn t = pos != 0 ? turn_of(pos, k, width, neg_ln, inverse) : turn{1, 0};
      for (int64_t o = 0; o < outer; o++) {
        const int64_t e = (o * positions + p) * width + 2 * k;
        if (pos == 0 && !add) {  // copied bit for bit
          if (out != x)
            std::memcpy(static_cast<char*>(out) + e * size, static_cast<const char*>(x) + e * size,
                        static_cast<size_t>(2 * size));
          continue;
        }
        double u = vn_tensor_load_f64(x, e, dtype), w = vn_tensor_load_f64(x, e + 1, dtype);
        if (pos != 0) rotate(&u, &w, t);
        if (add) {
          u = vn_tensor_load_f64(out, e, dtype) + u;
          w = vn_tensor_load_f64(out, e + 1, dtype) + w;
        }
        vn_tensor_store_f64(out, e, dtype, u);
        vn_tensor_store_f64(out, e + 1, dtype, w);
      }
    }
  }
  return 0;
}

VN_API int64_t vn_tensor_rope_f64(double* data1, double* data2, const vn_rope_layout* layout1,
                                  const vn_rope_layout* layout2, const double* base) {
  int64_t largest1, largest2;
  double neg_ln;
  if (!data1 || !layout1 || !base || !vn_tensor_rope_layout_check(layout1, &largest1)) return -1;
  if (!vn_tensor_rope_check(layout1->position_offset, layout1->positions, layout1->width, *base, &neg_ln)) return -1;
  if (data2) {
    if (!layout2 || !vn_tensor_rope_layout_check(layout2, &largest2) || !same_geometry(layout1, layout2)) return -1;
    if (data2 == data1 && same_elements(layout1, layout2)) {
      data2 = nullptr;  // the same elements: rotated once
    } else {
      uintptr_t first1, last1, first2, last2;
      if (!byte_span(data1, layout1->offset, largest1, &first1, &last1) ||
          !byte_span(data2, layout2->offset, largest2, &first2, &last2))
        return -1;
      if (first1 <= last2 && first2 <= last1) return -1;
    }
  }
  for (int64_t p = 0; p < layout1->positions; p++) {
    const int64_t pos = layout1->position_offset + p;
    if (pos == 0) continue;
    for (int64_t k = 0; k < layout1->width / 2; k++) {
      const turn t = turn_of(pos, k, layout1->width, neg_ln, false);
      rotate_layout(data1, layout1, p, k, t);
      if (data2) rotate_layout(data2, layout2, p, k, t);
    }
  }
  return 0;
}

VN_API int64_t vn_tensor_rope_transform_f64(double* out, const double* x, const vn_rope_transform_desc* desc,
                                            const double* base, int64_t mode) {
  if (!out || !x || !desc || !base || (mode != 0 && mode != 1)) return -1;
  const int64_t ndim = desc->ndim, count = desc->count;
  if (ndim < 2 || ndim > kMaxDims || count < 1 || count > kIndexLimit || desc->offset < 0 || desc->offset > kIndexLimit)
    return -1;
  const int64_t positions = desc->shape[ndim - 2], width = desc->shape[ndim - 1];
  double neg_ln;
  if (!vn_tensor_rope_check(desc->position_offset, positions, width, *base, &neg_ln)) return -1;
  int64_t product = 1, largest = desc->offset;
  for (int64_t i = ndim - 1; i >= 0; i--) {
    const int64_t e = desc->shape[i], s = desc->strides[i];
    if (e <= 0 || s < 0 || e > count / product) return -1;
    product *= e;
    if (e > 1 && (s == 0 || !add_span(&largest, s, e))) return -1;
  }
  if (product != count) return -1;
  const int64_t outer = count / (positions * width), vs = desc->strides[ndim - 1];
  for (int64_t p = 0; p < positions; p++) {
    const int64_t pos = desc->position_offset + p;
    for (int64_t k = 0; k < width / 2; k++) {
      const turn t = pos != 0 ? turn_of(pos, k, width, neg_ln, mode == 1) : turn{1, 0};
      // The outer axes walked like an odometer, the last one fastest.
      int64_t index[kMaxDims] = {}, at = desc->offset;
      for (int64_t o = 0; o < outer; o++) {
        const double* v = x + at + p * desc->strides[ndim - 2] + 2 * k * vs;
        double u = v[0], w = v[vs];
        if (pos != 0) rotate(&u, &w, t);
        double* d = out + (o * positions + p) * width + 2 * k;
        if (mode == 1) {
          d[0] = d[0] + u;
          d[1] = d[1] + w;
        } else {
          d[0] = u;
          d[1] = w;
        }
        for (int64_t i = ndim - 3; i >= 0; i--) {
          if (++index[i] < desc->shape[i]) {
            at += desc->strides[i];
            break;
          }
          index[i] = 0;
          at -= desc->strides[i] * (desc->shape[i] - 1);
        }
      }
    }
  }
  return 0;
}
