// The support routines that the code generator puts into every compiled
// program: entry, module initialisation, printing, memory, texts, numbers
// and the wall clock.
//
// They are written as generated code is: every argument, result and local is
// one 64-bit word (signed integers, addresses, 0 or 1, doubles as their bit
// patterns), and records live zeroed in the frame of the function that owns
// them.  All heap memory comes from the runtime (vn_native_malloc), so every
// text returned here is released with gen_free.
#pragma once

#include <cstdint>
#include <cstring>

// Program code is called with the Windows x64 convention, like the runtime's
// exports, so generated code and these routines call each other directly.
#define GEN_CALL __attribute__((ms_abi))
#define GEN_FN extern "C" GEN_CALL

// The program's main function: no arguments, the exit code.
typedef int64_t(GEN_CALL* gen_main_fn)(void);

// ---- Entry and initialisation ---------------------------------------------

// Runs main and ends the process with its result; never returns.
GEN_FN __attribute__((noreturn)) void gen_entry(gen_main_fn main);
// Sets the module variables that have no constant initial value, once.
GEN_FN int64_t gen_module_init(void);

// ---- Memory -----------------------------------------------------------------

GEN_FN void* gen_alloc(int64_t size);
GEN_FN int64_t gen_free(void* block);
GEN_FN void* gen_mem_copy(void* destination, const void* source, int64_t count);
GEN_FN void* gen_mem_move(void* destination, const void* source, int64_t count);
GEN_FN int64_t gen_mem_compare(const void* first, const void* second, int64_t count);

// ---- Texts and numbers ------------------------------------------------------

GEN_FN int64_t gen_str_len(const char* text);
GEN_FN char* gen_str_alloc(int64_t n);
GEN_FN int64_t gen_str_copy_n(char* destination, const char* source, int64_t n);
GEN_FN char* gen_str_dup(const char* text);
GEN_FN char* gen_str_concat2(const char* a, const char* b);
GEN_FN char* gen_str_concat3(const char* a, const char* b, const char* c);
GEN_FN char* gen_int_to_str(int64_t value);
GEN_FN int64_t gen_f64_to_i64(int64_t bits);

// ---- Printing to standard output (unbuffered; write errors ignored) --------

// Type tags of gen_print_values; any other tag prints as an integer.
enum : int64_t { GEN_TAG_INT = 0, GEN_TAG_DOUBLE = 1, GEN_TAG_TEXT = 2, GEN_TAG_BOOL = 3 };

GEN_FN int64_t gen_print_int(int64_t value);
GEN_FN int64_t gen_print_int_line(int64_t value);
GEN_FN int64_t gen_print_str(const char* text);
GEN_FN int64_t gen_print_str_line(const char* text);
GEN_FN int64_t gen_print_float(int64_t bits);
GEN_FN int64_t gen_print_float_line(int64_t bits);
GEN_FN int64_t gen_print_values(const int64_t* values, const int64_t* tags, int64_t count);

// ---- Wall clock since 1970-01-01 UTC ----------------------------------------

GEN_FN int64_t gen_time_now_ns(void);
GEN_FN int64_t gen_time_now_ms(void);
GEN_FN int64_t gen_time_now(void);

// ---- Doubles travel as bit patterns ----------------------------------------

inline int64_t gen_bits(double d) {
  int64_t w;
  memcpy(&w, &d, sizeof w);
  return w;
}

inline double gen_double(int64_t bits) {
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

// Writes the decimal digits of a magnitude backwards, the last digit just
// before end, and returns their count (1 for zero).  Twenty places suffice.
int64_t gen_digits_backward(uint64_t magnitude, char* end);

// ---- What the support code asks of the system (system.cpp) ----------------

// Readies the process for generated code: before main.
void gen_sys_start(void);
// Writes count bytes to standard output, resuming after partial writes and
// interruptions; errors are ignored, as the console's are.
void gen_sys_write_stdout(const char* bytes, int64_t count);
int64_t gen_sys_str_len(const char* text);
// The "%g" form of a double into a buffer of capacity bytes; its length.
int64_t gen_sys_format_g(char* buffer, int64_t capacity, double value);
// The wall clock as a file time: 100-nanosecond units since 1601-01-01 UTC.
int64_t gen_sys_file_time(void);
__attribute__((noreturn)) void gen_sys_exit(int64_t code);
