// Half-precision and bfloat16 conversions shared by the text conversions and
// the tensor engine.  All round to nearest, ties to even; NaNs stay NaN and
// come out quiet when narrowed.
#pragma once

#include <cstdint>

#include "core/core.h"

// Right shift of v by n with rounding half to even (n >= 32 gives 0, n <= 0 gives v).
uint32_t vn_round_shift_even(uint32_t v, int32_t n);

// IEEE binary16 to binary32, exact (a NaN keeps its payload).
float vn_f16_to_f32(uint16_t h);
// binary32 to binary16: round to nearest even, overflow to infinity.
uint16_t vn_f32_to_f16(float x);

// bfloat16 is the upper half of a binary32.
float vn_bf16_to_f32(uint16_t b);
uint16_t vn_f32_to_bf16(float x);
