// Another program's clipboard answer on any bytes, taken as the X backend
// takes it: property values of 8, 16 or 32-bit items (each in a buffer
// exactly as long as Xlib's), either one value or an INCR announcement and
// its pieces, then turned into text as UTF-8 or Latin-1.  The answer holds
// exactly the bytes handed in, and the text is what stood before the first
// NUL: never a byte past the data read, UTF-8 taken only when well-formed
// and then giving the same bytes back.
//
// Input: a byte of options (bit 0: Latin-1, i.e. STRING; bit 1: INCR), then
// values, each a byte of format (8, 16 or 32 by its value mod 3) and a byte
// of item count, then the items' bytes (cut short at the end of the input).
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/utf.h"
#include "desktop/x11.h"

namespace {

// Adds one value from a copy exactly as long as Xlib's.
bool add(vnp_x11_answer* a, const uint8_t* bytes, size_t size, unsigned long count, int format) {
  auto* copy = static_cast<unsigned char*>(malloc(size != 0 ? size : 1));
  memcpy(copy, bytes, size);
  const bool ok = vnp_x11_answer_add(a, copy, count, format);
  free(copy);
  return ok;
}

void check_text(const std::string& bytes, bool latin1) {
  // The text is read from a copy with nothing after its data.
  char* copy = static_cast<char*>(malloc(bytes.size() != 0 ? bytes.size() : 1));
  memcpy(copy, bytes.data(), bytes.size());
  char16_t* text = nullptr;
  int32_t length = -1;
  const int got = vnp_x11_answer_text(copy, bytes.size(), latin1, &text, &length);
  free(copy);
  const std::string before_nul = bytes.substr(0, bytes.find('\0'));
  const bool valid = latin1 || vn_utf8_valid(before_nul.data(), before_nul.size());
  if (got != (valid ? VNP_CLIP_OK : VNP_CLIP_FAILED)) abort();
  if (got != VNP_CLIP_OK) return;
  if (length < 0 || text[length] != 0) abort();
  std::string back;
  for (int32_t i = 0; i < length;) {
    uint32_t cp = 0;
    const int n = vn_utf16_next(text + i, static_cast<size_t>(length - i), &cp);
    if (n <= 0 || cp == 0) abort();
    i += n;
    if (latin1) {
      if (cp > 0xFF) abort();
      back += static_cast<char>(cp);
    } else {
      char out[4];
      back.append(out, static_cast<size_t>(vn_utf8_put(cp, out)));
    }
  }
  if (back != before_nul) abort();
  free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool latin1 = (data[0] & 1) != 0, incr = (data[0] & 2) != 0;
  vnp_x11_answer answer{};
  std::string expected;
  bool first = true;
  for (size_t at = 1; at + 2 <= size;) {
    static constexpr int kFormats[] = {8, 16, 32};
    const int format = kFormats[data[at] % 3];
    const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    size_t count = data[at + 1];
    at += 2;
    if (count * unit > size - at) count = (size - at) / unit;
    const size_t bytes = count * unit;
    if (!add(&answer, data + at, bytes, count, format)) abort();
    expected.append(reinterpret_cast<const char*>(data + at), bytes);
    at += bytes;
    if (incr && first) {
      vnp_x11_answer_await_pieces(&answer);
      expected.clear();
    }
    first = false;
    // An empty piece ends an INCR answer.
    if (incr && bytes == 0) break;
  }
  if (answer.size != expected.size() || (answer.size != 0 && memcmp(answer.data, expected.data(), answer.size) != 0))
    abort();
  check_text(expected, latin1);
  free(answer.data);
  return 0;
}
