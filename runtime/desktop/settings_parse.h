// Readers of the two settings formats the X server carries for desktops:
// the resource database text (RESOURCE_MANAGER) and the XSETTINGS block.
// Both come from other programs, so both take any bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// Xft.dpi of a resource database text, rounded to a whole number; 0 when it
// is missing or not a number from 1 to 9999.  A later line wins.
int32_t vnp_xft_dpi_parse(const char* text, size_t length);

// The string setting `name` of an XSETTINGS block, NUL-terminated in `out`
// (cut to fit); false when the block is malformed or has no such string.
bool vnp_xsettings_string(const uint8_t* data, size_t length, const char* name, char* out, size_t cap);
