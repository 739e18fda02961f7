// An input method's composition as it is drawn piece by piece: the text
// replaced from a character on, and the caret, both in characters, while
// the window layer counts UTF-16 units.
#pragma once

#include <cstdint>

constexpr int kVnpPreeditMax = 256;  // characters kept; the rest is cut

struct vnp_preedit {
  uint32_t text[kVnpPreeditMax];
  int32_t count;
  int32_t caret;  // characters
  bool active;
};

// Replaces `length` characters from `first` with the n given ones and moves
// the caret; out-of-range pieces are cut to the text.
void vnp_preedit_change(vnp_preedit* p, int32_t first, int32_t length, const uint32_t* text, int32_t n, int32_t caret);
// The composition's length and caret in UTF-16 units.
int32_t vnp_preedit_units(const vnp_preedit* p);
int32_t vnp_preedit_caret_units(const vnp_preedit* p);
