// The print builtins: straight to standard output, nothing buffered, write
// errors ignored.
#include "support/gen.h"

GEN_FN int64_t gen_print_int(int64_t value) {
  char buffer[24];
  // The magnitude as an unsigned word, so the smallest value prints too.
  const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // The digits end at the buffer's end; 24 bytes hold twenty digits and a sign.
  int64_t n = gen_digits_backward(magnitude, buffer + 24);
  // For -42 the digits sit at 22 and 23, n grows from 2 to 3, and the sign lands at 21, where the
  // write then starts.
  if (value < 0) buffer[24 - ++n] = '-';
  gen_sys_write_stdout(buffer + 24 - n, n);
  return 0;
}

GEN_FN int64_t gen_print_int_line(int64_t value) {
  gen_print_int(value);
  gen_sys_write_stdout("\n", 1);
  return 0;
}

GEN_FN int64_t gen_print_str(const char* text) {
  gen_sys_write_stdout(text, gen_str_len(text));
  return 0;
}

GEN_FN int64_t gen_print_str_line(const char* text) {
  gen_print_str(text);
  gen_sys_write_stdout("\n", 1);
  return 0;
}

GEN_FN int64_t gen_print_float(int64_t bits) {
  char buffer[128];
  // The length returned isn't needed, because the text is terminated even when formatting fails.
  // Six significant digits are kept: 0.1234567 prints as 0.123457.
  gen_sys_format_g(buffer, sizeof buffer, gen_double(bits));
  return gen_print_str(buffer);
}

GEN_FN int64_t gen_print_values(const int64_t* values, const int64_t* tags, int64_t count) {
  for (int64_t i = 0; i < count; i++) {
    // The space goes before each value but the first, so none trails; a count of zero prints just
    // the newline.
    if (i > 0) gen_sys_write_stdout(" ", 1);
    // The tag alone says how a word is read: a text tag turns it into an address, so values and
    // tags must stay in step.
    switch (tags[i]) {
      case GEN_TAG_DOUBLE: gen_print_float(values[i]); break;
      case GEN_TAG_TEXT: gen_print_str(reinterpret_cast<const char*>(values[i])); break;
      case GEN_TAG_BOOL: gen_print_str(values[i] != 0 ? "true" : "false"); break;
      default: gen_print_int(values[i]); break;
    }
  }
  gen_sys_write_stdout("\n", 1);
  return 0;
}

GEN_FN int64_t gen_print_float_line(int64_t bits) {
  const int64_t values[1] = {bits};
  const int64_t tags[1] = {GEN_TAG_DOUBLE};
  // A single value gets no separator, and the list printer supplies the newline.
  return gen_print_values(values, tags, 1);
}
