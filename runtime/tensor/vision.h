// The vision front end (convolution, its gradients, max pooling and its
// gradient) and the geometry the backward plan of a convolution or a
// pooling keeps.
#pragma once

#include "tensor/autodiff.h"
#include "tensor/conv2d.h"

// ---- Vision front end ----------------------------------------------------------

// N * OC * OH * OW positive and at most 2^28 (2^27 for f64).
bool vn_vision_output_fits(const vn_conv2d_geometry& g, bool f64);
// The geometry of a vision op from x (the upstream gradient for the bias
// gradient) and
// w: 1, or 0 when the operands or parameters make none.
int vn_dyn_vision_geometry(vn_conv2d_geometry* g, int64_t op, const vn_tensor* x, const vn_tensor* w, int64_t p1,
                           int64_t p2, int64_t p3);
// Runs an op on dense operands (x, w, third) or, with a layout, on strided
// device operands, into out (f32, or f64 for an f64 result): 0 or -1.
int64_t vn_dyn_vision_run(int64_t op, const vn_conv2d_geometry& g, vn_tensor* result, const void* const operands[3],
                          void* out, bool x_has_gradient, int64_t count, int64_t device,
                          const vn_layout_triple* layout);
// Drivers that add into existing gradients (dtype 4: f64, else f32).
int64_t vn_dyn_conv2d_grad_accumulate(const vn_conv2d_geometry& g, bool on_device, int64_t dtype, const void* go,
                                      const void* x, const void* w, void* gi, void* gw, void* gb);
int64_t vn_dyn_maxpool_forward(const vn_conv2d_geometry& g, bool on_device, int64_t dtype, const void* x, void* out,
                               int32_t* argmax);
int64_t vn_dyn_maxpool_grad_accumulate(const vn_conv2d_geometry& g, bool on_device, int64_t dtype, const void* go,
                                       const int32_t* argmax, void* gi);

// Convolution and pooling plans keep their geometry in the op fields from
// param_a on (88-175), where the backend reads it.
static_assert(offsetof(vn_tensor_op, param_a) == 88 && sizeof(vn_conv2d_geometry) == 88);
inline vn_conv2d_geometry vn_vjp_geometry(const vn_vjp_plan& plan) {
  vn_conv2d_geometry g;
  std::memcpy(&g, reinterpret_cast<const char*>(&plan.op) + offsetof(vn_tensor_op, param_a), sizeof g);
  return g;
}
