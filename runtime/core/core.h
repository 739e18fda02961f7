// What the files of the core share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/context.h"
#include "platform/clock.h"
#include "vnrt/core.h"

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequence.  `len` bytes are checked; NUL counts as a character.
bool vn_utf8_valid(const char* text, size_t len);

// Console internals: the decisions made at the first say call and line end.
int64_t vn_console_color_enabled();
int64_t vn_say_newline();
void vn_say_i64(int64_t value);
void vn_say_f64(double value);

// Builds the UTF-8 argument list once; vn_arg and vn_args_count call it.
void vn_args_parse();

// The wall clock that vn_time_now and its finer forms read; tests swap it
// for a fixed instant.
typedef vnp_wall_time (*vn_wall_clock_fn)();
extern std::atomic<vn_wall_clock_fn> vn_wall_clock;
