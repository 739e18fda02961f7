// Number text that no locale of the process can change: a "C" numeric locale
// created once per process and used for every conversion the runtime does
// with the C library's number parser and printf.
#pragma once

#include <cstddef>

// True when the locale exists; the first call creates it.  A failure to
// create it is final for the process.
bool vnp_c_locale_ready();

// strtod in the "C" locale (correctly rounded, "." as the decimal point).
// Returns 0 with *end = text when the locale is unavailable.
double vnp_c_strtod(const char* text, char** end);

// snprintf in the "C" locale; -1 when the locale is unavailable.
int vnp_c_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
