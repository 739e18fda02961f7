// The device bracket: work that must run on one GPU device switches the
// backend's current device to it and back.  A failed switch back fails the
// call even when the work succeeded.
#include "tensor/tensor.h"

bool vn_device_enter(vn_device_bracket* b, int64_t device) {
  b->previous = vn_native_vl_cuda_current_device();
  b->switched = false;
  if (b->previous < 0) return false;
  if (b->previous != device) {
    if (vn_native_vl_cuda_set_device(device) != 0) return false;
    b->switched = true;
  }
  return true;
}

bool vn_device_leave(vn_device_bracket* b) {
  if (!b->switched) return true;
  b->switched = false;
  return vn_native_vl_cuda_set_device(b->previous) == 0;
}
