// The floating-point mode a speech rendering runs in, whatever the caller
// set: round to nearest with every exception masked, so the same input gives
// the same samples on every thread.  The caller's mode and flags come back
// when the guard goes out of scope.
#pragma once

#include <xmmintrin.h>

class vn_fp_mode {
 public:
  // flush_subnormals: results and inputs below the normal range read as 0.
  explicit vn_fp_mode(bool flush_subnormals) : saved_(_mm_getcsr()) {
    _mm_setcsr(flush_subnormals ? kMaskAll | kFlushToZero | kDenormalsAreZero : kMaskAll);
  }
  ~vn_fp_mode() { _mm_setcsr(saved_); }
  vn_fp_mode(const vn_fp_mode&) = delete;
  vn_fp_mode& operator=(const vn_fp_mode&) = delete;

 private:
  static constexpr unsigned kMaskAll = 0x1F80, kFlushToZero = 0x8000, kDenormalsAreZero = 0x0040;
  unsigned saved_;
};
