// The rich edit's streams: text or RTF in from the caller's callback, which
// replaces the document only once all of it was read and understood, and
// RTF out to it in pieces.
#include <cstdlib>
#include <cstring>

#include "desktop/controls_rich.h"

namespace {

constexpr int32_t kPiece = 4096;
constexpr int64_t kMaxStream = INT32_MAX - kPiece;  // bytes a stream may bring
constexpr uint32_t kStreamFailed = UINT32_MAX;      // unreadable or unsupported data

// Everything the callback hands over; null (error set) when it stopped the
// stream, memory ran out or the stream runs past what we take.
char* read_all(vnp_editstream* s, int64_t* size) {
  char* data = nullptr;
  int64_t n = 0, cap = 0;
  for (;;) {
    if (n + kPiece > cap) {
      const int64_t grown = cap == 0 ? 64 * 1024 : cap * 2;
      auto* p = grown <= kMaxStream + kPiece ? static_cast<char*>(realloc(data, static_cast<size_t>(grown))) : nullptr;
      if (p == nullptr) {
        free(data);
        s->error = kStreamFailed;
        return nullptr;
      }
      data = p;
      cap = grown;
    }
    int32_t done = 0;
    const uint32_t stop = s->callback(s->cookie, reinterpret_cast<uint8_t*>(data + n), kPiece, &done);
    if (stop != 0) {
      free(data);
      s->error = stop;
      return nullptr;
    }
    if (done <= 0) break;
    n += done > kPiece ? kPiece : done;
  }
  *size = n;
  return data;
}

}  // namespace

int64_t vnp_rich_stream_in(vnp_hwnd h, vnp_edit_state* e, uint32_t format, vnp_editstream* s) {
  if (s == nullptr || s->callback == nullptr) return 0;
  s->error = 0;
  const uint32_t kind = format & 0xF;
  const bool unicode_text = kind == VNP_SF_TEXT && (format & VNP_SF_UNICODE);
  if (!unicode_text && kind != VNP_SF_RTF) {
    s->error = kStreamFailed;
    return 0;
  }
  int64_t size = 0;
  char* data = read_all(s, &size);
  if (data == nullptr) return 0;
  bool ok;
  if (unicode_text) {
    const auto n = static_cast<int32_t>(size / 2);
    auto* units = static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
    ok = units != nullptr;
    if (ok) {
      memcpy(units, data, static_cast<size_t>(n) * sizeof(char16_t));
      ok = vnp_rich_set_plain(h, e, units, n, e->limit);
    }
    free(units);
  } else {
    vn_rtf_doc d{};
    const int32_t limit = e->limit > INT32_MAX ? INT32_MAX : static_cast<int32_t>(e->limit);
    ok = vn_rtf_read(data, static_cast<size_t>(size), &e->rich->base, limit, &d) == 0;
    if (ok) vnp_rich_set_doc(h, e, &d);
  }
  free(data);
  if (!ok) {
    s->error = kStreamFailed;
    return 0;
  }
  return e->text.length;
}

int64_t vnp_rich_stream_out(const vnp_edit_state* e, uint32_t format, vnp_editstream* s) {
  if (s == nullptr || s->callback == nullptr) return 0;
  s->error = 0;
  const uint32_t kind = format & 0xF;
  if (kind != VNP_SF_RTF && kind != VNP_SF_RTFNOOBJS) {
    s->error = kStreamFailed;
    return 0;
  }
  size_t n = 0;
  char* rtf = vn_rtf_write(&e->rich->doc, &n);
  if (rtf == nullptr) {
    s->error = kStreamFailed;
    return 0;
  }
  size_t at = 0;
  while (at < n) {
    const int32_t piece = n - at < kPiece ? static_cast<int32_t>(n - at) : kPiece;
    int32_t done = 0;
    const uint32_t stop = s->callback(s->cookie, reinterpret_cast<uint8_t*>(rtf + at), piece, &done);
    if (stop != 0 || done != piece) {
      s->error = stop != 0 ? stop : kStreamFailed;
      break;
    }
    at += static_cast<size_t>(piece);
  }
  free(rtf);
  return static_cast<int64_t>(at);
}
