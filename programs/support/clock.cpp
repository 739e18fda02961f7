// The wall-clock builtins: one reading of the clock each, as a file time,
// turned into nanoseconds, milliseconds or seconds since 1970.
#include "support/gen.h"

GEN_FN int64_t gen_time_now_ns(void) { return (gen_sys_file_time() - 116444736000000000) * 100; }

GEN_FN int64_t gen_time_now_ms(void) { return gen_time_now_ns() / 1000000; }

GEN_FN int64_t gen_time_now(void) { return gen_time_now_ns() / 1000000000; }
