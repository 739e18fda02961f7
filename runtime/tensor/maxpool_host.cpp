// Max pooling of strided and 16-bit tensors, and the whole host input
// gradient.  Every routine picks a window's element by the one rule of the
// contiguous kernels, so the output, the saved argmax and the gradient
// agree: 16-bit planes compare integer keys (which order every non-NaN value
// as the floats do), the others compare widened values.
#include <cstdint>
#include <cstring>

#include "tensor/conv2d.h"

namespace {

// Bounds both the saved argmax and the heap scratch plane, each 4 bytes an element, so neither
// exceeds 1 GiB.
constexpr int64_t kMaxArgmax = int64_t{1} << 28;
// Scratch planes up to this many floats, such as 64 x 64, live in 16 KiB of stack instead of a
// storage.
constexpr int64_t kLocalPlane = 4096;

// The largest magnitude below the NaNs: infinity's bits.
uint16_t inf_bits(int64_t dtype) { return dtype == VN_F16 ? 0x7C00 : 0x7F80; }
// The quiet bit a NaN copied to the output gets.
uint16_t quiet_bit(int64_t dtype) { return dtype == VN_F16 ? 0x0200 : 0x0040; }

// Maps sign and magnitude to a signed integer that orders like the float. In F16, 0x3C00 gives
// 15360 and 0xBC00 gives -15360; both zeros give 0, so they tie. A NaN gets the lowest key and can
// never beat a number.
int32_t key_of(uint16_t v, uint16_t inf) {
  const int32_t mag = v & 0x7FFF;
  if (mag > inf) return INT32_MIN;
  return (v & 0x8000) ? -mag : mag;
}

// In-plane index of the window at (r0, c0) of a contiguous 16-bit plane.
int64_t argmax_half(const vn_conv2d_geometry& g, const uint16_t* plane, int64_t r0, int64_t c0, int64_t dtype) {
  const uint16_t inf = inf_bits(dtype);
  int64_t best_i = r0 * g.w + c0;
  // Without this exit a NaN origin would carry the lowest key and lose to any number, unlike in
  // the float kernels, where nothing compares greater than NaN.
  if ((plane[best_i] & 0x7FFF) > inf) return best_i;  // a NaN origin stays
  int32_t best = key_of(plane[best_i], inf);
  for (int64_t r = r0; r < r0 + g.kh; r++)
    for (int64_t c = c0; c < c0 + g.kw; c++) {
      const int32_t k = key_of(plane[r * g.w + c], inf);
      if (k > best) {
        best = k;
        best_i = r * g.w + c;
      }
    }
  return best_i;
}

// In-plane index of the window at (r0, c0) of a contiguous plane of any dtype.
int64_t argmax_plane(const vn_conv2d_geometry& g, const void* plane, int64_t r0, int64_t c0, int64_t dtype) {
  if (dtype == VN_F16 || dtype == VN_BF16) return argmax_half(g, static_cast<const uint16_t*>(plane), r0, c0, dtype);
  // A contiguous plane is a view with row stride g.w and column stride 1; the batch and channel
  // strides are 0 because the pointer is already at the plane.
  const vn_conv2d_view v{plane, {0, 0, g.w, 1}, dtype};
  return vn_maxpool_window_argmax(g, v, 0, r0, c0);
}

// Adds g at t of a destination plane: f32 and f64 add, a 16-bit one (never
// reached twice) stores the narrowed value.
void add_at(void* dest, int64_t t, int64_t dtype, double gv) {
  switch (dtype) {
    case VN_F32: static_cast<float*>(dest)[t] = static_cast<float>(gv) + static_cast<float*>(dest)[t]; break;
    case VN_F64: static_cast<double*>(dest)[t] += gv; break;
    // Adding to +0 turns a -0 into +0, just as adding into a cleared f32 element would.
    default: vn_tensor_store_f64(dest, t, dtype, 0.0f + static_cast<float>(gv));
  }
}

// Attaches an argmax storage of the result's count to the result.
int32_t* attach_argmax(vn_tensor* result) {
  // An empty or oversized result gives null, which the callers report as failure.
  if (result->count < 1 || result->count > kMaxArgmax) return nullptr;
  vn_storage* s = vn_tensor_storage_new(result->count, 4, false);
  if (!s) return nullptr;
  result->aux[0] = s;
  return static_cast<int32_t*>(s->data);
}

// Reads four strides, so the tensor must have four dimensions. They count elements, as the base
// pointer is indexed through vn_tensor_load_f64.
vn_conv2d_view view_of(const vn_tensor* t) {
  return {vn_dyn_element_base(t), {t->strides[0], t->strides[1], t->strides[2], t->strides[3]}, t->dtype};
}

}  // namespace

// Reads through the strides but returns the logical index r * g.w + c, so the result does not
// depend on the memory layout: with g.w = 5, row 2, column 3 gives 13.
int64_t vn_maxpool_window_argmax(const vn_conv2d_geometry& g, const vn_conv2d_view& v, int64_t plane_offset,
                                 int64_t row0, int64_t col0) {
  auto value = [&](int64_t r, int64_t c) {
    return vn_tensor_load_f64(v.data, plane_offset + r * v.s[2] + c * v.s[3], v.dtype);
  };
  int64_t best_r = row0, best_c = col0;
  double best = value(row0, col0);
  for (int64_t r = row0; r < row0 + g.kh; r++)
    for (int64_t c = col0; c < col0 + g.kw; c++) {
      const double x = value(r, c);
      // False for NaN on either side, so a NaN origin stays and later ones are passed over.
      if (x > best) {
        best = x;
        best_r = r;
        best_c = c;
      }
    }
  return best_r * g.w + best_c;
}

int64_t vn_maxpool_forward_strided(const vn_conv2d_geometry& g, const vn_tensor* x, vn_tensor* result) {
  int32_t* argmax = nullptr;
  // The argmax is saved only if x takes part in a gradient, and it is attached before any output
  // is written.
  if (x->gradient && !(argmax = attach_argmax(result))) return -1;
  const vn_conv2d_view v = view_of(x);
  const int64_t size = vn_tensor_dtype_size(x->dtype);
  const bool half = size == 2;
  auto* out = static_cast<unsigned char*>(vn_dyn_element_base(result));
  int64_t i = 0;
  for (int64_t n = 0; n < g.n; n++)
    for (int64_t c = 0; c < g.c; c++) {
      const int64_t plane = n * v.s[0] + c * v.s[1];
      for (int64_t oh = 0; oh < g.oh; oh++)
        for (int64_t ow = 0; ow < g.ow; ow++, i++) {
          const int64_t t = vn_maxpool_window_argmax(g, v, plane, oh * g.stride, ow * g.stride);
          // Splits the logical index back into row and column to find the element in memory: 13
          // with g.w = 5 is row 2, column 3.
          const int64_t at = plane + (t / g.w) * v.s[2] + (t % g.w) * v.s[3];
          // Copies the bits instead of converting, so the output is exactly the chosen element,
          // including the sign of a zero.
          std::memcpy(out + i * size, static_cast<const unsigned char*>(v.data) + at * size, static_cast<size_t>(size));
          if (half) {
            uint16_t& h = reinterpret_cast<uint16_t*>(out)[i];
            // A signaling NaN becomes quiet with its other bits kept; F16 0x7D00 becomes 0x7F00.
            if ((h & 0x7FFF) > inf_bits(x->dtype)) h |= quiet_bit(x->dtype);
          }
          if (argmax) argmax[i] = static_cast<int32_t>(t);
        }
    }
  return 0;
}

int64_t vn_maxpool_forward_half(const vn_conv2d_geometry& g, const void* x, vn_tensor* result, bool x_has_gradient) {
  int32_t* argmax = nullptr;
  // The plane size is tested first, so no storage is attached for a plane whose indices would not
  // fit 32 bits.
  if (x_has_gradient && (g.h * g.w > INT32_MAX || !(argmax = attach_argmax(result)))) return -1;
  const auto* in = static_cast<const uint16_t*>(x);
  auto* out = static_cast<uint16_t*>(vn_dyn_element_base(result));
  const int64_t dtype = result->dtype;
  int64_t i = 0;
  for (int64_t p = 0; p < g.n * g.c; p++) {
    const uint16_t* plane = in + p * g.h * g.w;
    for (int64_t oh = 0; oh < g.oh; oh++)
      for (int64_t ow = 0; ow < g.ow; ow++, i++) {
        const int64_t t = argmax_half(g, plane, oh * g.stride, ow * g.stride, dtype);
        uint16_t v = plane[t];
        if ((v & 0x7FFF) > inf_bits(dtype)) v |= quiet_bit(dtype);
        out[i] = v;
        if (argmax) argmax[i] = static_cast<int32_t>(t);
      }
  }
  return 0;
}

// Handles one contiguous plane whose input, upstream and destination dtypes may differ. It adds
// into dest for f32 and f64, so dest must be cleared beforehand.
void vn_maxpool_backward_plane_mixed(const vn_conv2d_geometry& g, const void* x, const void* up, void* dest,
                                     int64_t x_dtype, int64_t up_dtype, int64_t dest_dtype) {
  for (int64_t oh = 0; oh < g.oh; oh++)
    for (int64_t ow = 0; ow < g.ow; ow++) {
      const int64_t t = argmax_plane(g, x, oh * g.stride, ow * g.stride, x_dtype);
      add_at(dest, t, dest_dtype, vn_tensor_load_f64(up, oh * g.ow + ow, up_dtype));
    }
}

void vn_maxpool_backward_strided_plane(const vn_conv2d_geometry& g, const vn_conv2d_view& x, const vn_conv2d_view& up,
                                       void* dest, int64_t dest_dtype, int64_t plane) {
  // Planes are numbered channel first within each batch entry: with g.c = 3, plane 7 is entry 2,
  // channel 1.
  const int64_t n = plane / g.c, c = plane % g.c;
  const int64_t xo = n * x.s[0] + c * x.s[1], uo = n * up.s[0] + c * up.s[1];
  for (int64_t oh = 0; oh < g.oh; oh++)
    for (int64_t ow = 0; ow < g.ow; ow++) {
      const int64_t t = vn_maxpool_window_argmax(g, x, xo, oh * g.stride, ow * g.stride);
      // Only the reads follow strides; dest is one dense plane indexed by t.
      add_at(dest, t, dest_dtype, vn_tensor_load_f64(up.data, uo + oh * up.s[2] + ow * up.s[3], up.dtype));
    }
}

// staged, when present, holds contiguous data for x and upstream; when null, both are read in
// place through their strides. The result is written densely, one plane at a time.
int64_t vn_maxpool_backward_host(const vn_conv2d_geometry& g, const vn_staged* staged, vn_tensor* result,
                                 const vn_tensor* x, const vn_tensor* upstream) {
  const int64_t hw = g.h * g.w, rd = result->dtype;
  // Overlapping windows add several values to one element: in f32, then
  // rounded once, for a 16-bit result.
  const bool overlap = (g.oh > 1 && g.stride < g.kh) || (g.ow > 1 && g.stride < g.kw);
  // Kernel 3 with stride 2 and two output rows covers input rows 0 to 2 and 2 to 4, so row 2 can
  // be reached twice. Without overlap each element is hit at most once and add_at may store
  // straight into the 16-bit result.
  const bool use_scratch = (rd == VN_F16 || rd == VN_BF16) && overlap;
  float local[kLocalPlane];
  float* scratch = nullptr;
  vn_storage* big = nullptr;
  if (use_scratch) {
    if (hw <= kLocalPlane) {
      scratch = local;
    } else {
      // This failure returns before any of the result is written.
      if (hw > kMaxArgmax || !(big = vn_tensor_storage_new(hw, 4, false))) return -1;
      scratch = static_cast<float*>(big->data);
    }
  }
  // The dtype the plane kernels add in: f32 when going through scratch, otherwise the result's
  // own.
  const int64_t dd = use_scratch ? int64_t{VN_F32} : rd, dsize = vn_tensor_dtype_size(dd);
  const int64_t xd = x->dtype, ud = upstream->dtype, pooled = g.oh * g.ow;
  const vn_conv2d_view xv = view_of(x), uv = view_of(upstream);
  auto* out = static_cast<unsigned char*>(vn_dyn_element_base(result));
  for (int64_t p = 0; p < g.n * g.c; p++) {
    void* dest = use_scratch ? static_cast<void*>(scratch) : out + p * hw * dsize;
    // The kernels only add, and scratch is reused, so each plane must start from zero or it would
    // inherit the previous plane's values.
    std::memset(dest, 0, static_cast<size_t>(hw * dsize));
    if (staged) {
      const void* xp = static_cast<const char*>(staged->data[0]) + p * hw * vn_tensor_dtype_size(xd);
      const void* up = static_cast<const char*>(staged->data[1]) + p * pooled * vn_tensor_dtype_size(ud);
      // This branch tests only x's dtype, yet reads upstream and writes dest as f64, so both must
      // be f64 whenever x is.
      if (xd == VN_F64)
        vn_maxpool2d_backward_plane_f64(g, static_cast<const double*>(xp), static_cast<const double*>(up),
                                        static_cast<double*>(dest));
      else if (xd == VN_F32 && ud == VN_F32)
        vn_maxpool2d_backward_plane_f32(g, static_cast<const float*>(xp), static_cast<const float*>(up),
                                        static_cast<float*>(dest));
      else
        vn_maxpool_backward_plane_mixed(g, xp, up, dest, xd, ud, dd);
    } else {
      vn_maxpool_backward_strided_plane(g, xv, uv, dest, dd, p);
    }
    // Narrows the finished plane in one step, so an element that collected several values is
    // rounded to 16 bits only once.
    if (use_scratch) vn_f32_row_to_half(reinterpret_cast<uint16_t*>(out) + p * hw, scratch, hw, rd);
  }
  vn_storage_drop(big);
  return 0;
}
