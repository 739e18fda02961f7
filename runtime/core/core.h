// What the files of the core share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "core/utf.h"
#include "platform/clock.h"
#include "vnrt/core.h"

// Console internals: the decisions made at the first say call and line end.
int64_t vn_console_color_enabled();
int64_t vn_say_newline();
void vn_say_i64(int64_t value);
void vn_say_f64(double value);

// Builds the UTF-8 argument list once; vn_arg and vn_args_count call it.
void vn_args_parse();

// Processor levels of the vectorised paths, narrowest first.  Every family
// with vector code picks its path by vn_cpu_level(), never by the processor
// features themselves, so that one switch reaches every path.
enum vn_level : int32_t { VN_LEVEL_PORTABLE, VN_LEVEL_AVX2, VN_LEVEL_AVX512, VN_LEVEL_COUNT };

// The widest level the processor supports and the system saves the registers
// of, decided once per process; lower while a test forces it.
vn_level vn_cpu_level();
// For tests: runs every family at `level` or, when the processor lacks it, at
// the widest level it has below.  Returns the level now in force;
// VN_LEVEL_AVX512 gives back the probe's level.
vn_level vn_cpu_force_level(vn_level level);

// The wall clock that vn_time_now and its finer forms read; tests swap it
// for a fixed instant.
typedef vnp_wall_time (*vn_wall_clock_fn)();
extern std::atomic<vn_wall_clock_fn> vn_wall_clock;
