// An edit's text and selection as the program sees them: UTF-8 in and out,
// positions in UTF-16 units.
#include <cstdlib>
#include <cstring>

#include "window/rtf.h"
#include "window/window.h"

namespace {

// Carries text and selections between UTF-8 callers and a native edit control, which is either
// plain or rich, each with its own messages. Reading asks for a length, copies exactly that many
// UTF-16 units, then converts; writing converts first, checks limits and line breaks, and only
// then touches the control. Buffers holding an edit's text go back through one release routine
// that knows about passwords.
constexpr int32_t kMaxReadUnits = 33554432;

bool rich(const vn_edit* e) { return (e->flags & VN_EDIT_RICH) != 0; }

// A rich edit's length counts a paragraph break once, or as CR LF.
int32_t rich_length(const vn_edit* e, uint32_t flags) {
  vnp_gettextlengthex g{flags | VNP_GTL_PRECISE | VNP_GTL_NUMCHARS, VNP_CP_UTF16};
  const int64_t n = vnp_send(e->control, VNP_EM_GETTEXTLENGTHEX, reinterpret_cast<uint64_t>(&g), 0);
  // Any answer outside 0 to INT32_MAX becomes -1, so callers need only test for a negative length.
  return n < 0 || n > INT32_MAX ? -1 : static_cast<int32_t>(n);
}

// The text, n units long (a rich edit's breaks as CR LF when asked);
// null when a copy of another length comes back.
char16_t* copy_units(const vn_edit* e, int32_t n, uint32_t rich_flags) {
  // One unit more than n, for the terminating zero. The caller frees the result.
  auto* u = static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  if (u == nullptr) return nullptr;
  int64_t got;
  if (rich(e)) {
    // The rich message takes its buffer size in bytes, the plain one below in units, both with the
    // terminator: for n = 5 that is 12 here and 6 there.
    vnp_gettextex g{static_cast<uint32_t>((static_cast<uint64_t>(n) + 1) * 2), rich_flags, VNP_CP_UTF16};
    got = vnp_send(e->control, VNP_EM_GETTEXTEX, reinterpret_cast<uint64_t>(&g), reinterpret_cast<int64_t>(u));
  } else {
    got = vnp_send(e->control, VNP_WM_GETTEXT, static_cast<uint64_t>(n) + 1, reinterpret_cast<int64_t>(u));
  }
  if (got != n) {
    free(u);
    return nullptr;
  }
  return u;
}

// Whether a rich edit's position lies between the halves of a pair (or the
// units around it cannot be read).
bool splits_pair(const vn_edit* e, int64_t at, int64_t length) {
  // Either end of the text has a unit on one side only, so no pair can be split there.
  if (at <= 0 || at >= length) return false;
  char16_t around[3] = {};
  // Reads the two units on either side of the position; the third element of the array takes the
  // terminator.
  vnp_textrange r{{static_cast<int32_t>(at - 1), static_cast<int32_t>(at + 1)}, around};
  if (vnp_send(e->control, VNP_EM_GETTEXTRANGE, 0, reinterpret_cast<int64_t>(&r)) != 2) return true;
  return around[0] >= 0xD800 && around[0] <= 0xDBFF && around[1] >= 0xDC00 && around[1] <= 0xDFFF;
}

// Streams text into a rich edit as plain UTF-16, all of it or nothing.
bool rich_stream_text(const vn_edit* e, const char16_t* units, int32_t n) {
  vn_fb_memory_stream m{reinterpret_cast<const uint8_t*>(units), int64_t{n} * 2};
  vnp_editstream s{reinterpret_cast<uintptr_t>(&m), 0, vn_fb_stream_read_memory};
  // Without the selection flag the stream replaces the whole content, not just what is selected.
  vnp_send(e->control, VNP_EM_STREAMIN, VNP_SF_TEXT | VNP_SF_UNICODE, reinterpret_cast<int64_t>(&s));
  return s.error == 0 && m.left == 0;
}

}  // namespace

int32_t vn_fb_edit_length(const vn_edit* e) {
  if (rich(e)) return rich_length(e, 0);
  return static_cast<int32_t>(vnp_send(e->control, VNP_WM_GETTEXTLENGTH, 0, 0));
}

// On success the caller owns the copy and must free it; on failure length is left untouched. Rich
// breaks count once here, which keeps offsets in the copy in step with selection positions.
char16_t* vn_fb_edit_text_copy(const vn_edit* e, int32_t* length) {
  const int32_t n = vn_fb_edit_length(e);
  if (n < 0 || n > kMaxReadUnits) return nullptr;
  char16_t* u = copy_units(e, n, 0);
  if (u != nullptr) *length = n;
  return u;
}

// Password text is wiped before its memory goes back.
static void free_copy(const vn_edit* e, char16_t* u, int32_t n) {
  if ((e->flags & VN_EDIT_PASSWORD) != 0) memset(u, 0, static_cast<size_t>(n) * sizeof(char16_t));
  free(u);
}

VN_API int64_t vn_fb_edit_get_text(int64_t id, char* buffer, int64_t size) {
  const vn_edit* e = vn_fb_edit_find(id);
  if (!vn_fb_buffer_valid(buffer, size) || e == nullptr) return -1;
  // The length must be counted with CR LF because the copy below asks for CR LF: "a", a break and
  // "b" are 3 units one way and 4 the other, and copy_units rejects a mismatch.
  const int32_t length = rich(e) ? rich_length(e, VNP_GTL_USECRLF) : vn_fb_edit_length(e);
  if (length < 0 || length > kMaxReadUnits) return -1;
  if (length == 0) return 0;
  const int32_t n = length;
  char16_t* u = copy_units(e, n, VNP_GT_USECRLF);
  if (u == nullptr) return -1;
  const int64_t result = vn_fb_utf16_to_buffer(u, n, buffer, size, false);
  free_copy(e, u, n);
  return result;
}

VN_API int64_t vn_fb_edit_set_text(int64_t id, const char* text) {
  vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr || text == nullptr) return -1;
  const size_t bytes = strlen(text);
  // UTF-8 never yields more UTF-16 units than it has bytes, so this bound keeps the text within
  // int32_t even if every unit is a lone break that doubles.
  if (bytes > size_t{INT32_MAX} / 2) return -2;
  auto* u = static_cast<char16_t*>(malloc((bytes + 1) * sizeof(char16_t)));
  if (u == nullptr) return -1;
  const int32_t n = vn_fb_utf16_from_utf8(text, bytes, u, bytes + 1);
  int64_t result = -1;
  int64_t p = 0, s = 0;  // CR LF pairs, lone CR or LF
  bool breaks = false;
  for (int32_t i = 0; i < n; i++)
    if (u[i] == u'\r' && i + 1 < n && u[i + 1] == u'\n') {
      p++;
      i++;
      breaks = true;
    } else if (u[i] == u'\r' || u[i] == u'\n') {
      s++;
      breaks = true;
    }
  if (n < 0) {
    result = -1;
  } else if (n > int64_t{2} * e->max_length) {
    // Even if all of it were CR LF pairs counted once, n units would still exceed the limit. This
    // comes before the break test, so such a text gives -2 even in a single-line edit.
    result = -2;
  } else if (breaks && (e->flags & VN_EDIT_MULTILINE) == 0) {
    result = -1;
  } else if (rich(e) ? n - p > e->max_length : n + s > e->max_length) {
    // A rich edit counts a pair once, a plain one counts a lone break as two. "a", CR LF, "b", LF,
    // "c" has n = 6, p = 1, s = 1: 5 units rich, 7 plain.
    result = -2;
  } else {
    // Every line break is stored as CR LF, as the control shows them.
    auto* wide = static_cast<char16_t*>(malloc((static_cast<size_t>(n + s) + 1) * sizeof(char16_t)));
    if (wide != nullptr) {
      int32_t k = 0;
      for (int32_t i = 0; i < n; i++) {
        if (u[i] == u'\r' && i + 1 < n && u[i + 1] == u'\n') {
          wide[k++] = u[i++];
          wide[k++] = u[i];
        } else if (u[i] == u'\r' || u[i] == u'\n') {
          wide[k++] = u'\r';
          wide[k++] = u'\n';
        } else {
          wide[k++] = u[i];
        }
      }
      wide[k] = 0;
      e->changes_muted = 1;
      if (rich(e))
        result = rich_stream_text(e, wide, k) ? 0 : -1;
      else
        result = vnp_send(e->control, VNP_WM_SETTEXT, 0, reinterpret_cast<int64_t>(wide)) != 0 ? 0 : -1;
      e->changes_muted = 0;
      free_copy(e, wide, k);
    }
  }
  // Wipes by bytes, not n: n is negative after a failed conversion and would become a huge size.
  free_copy(e, u, static_cast<int32_t>(bytes));
  return result;
}

VN_API int64_t vn_fb_edit_select(int64_t id, int64_t start, int64_t end) {
  const vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr || start < 0 || start > 2147483647 || end < -1 || end > 2147483647) return -1;
  // An end of -1 means the end of the text. A start beyond it is refused, as is a failed length,
  // since start is at least 0.
  if (end == -1) {
    end = vn_fb_edit_length(e);
    if (end < start) return -1;
  }
  if (!rich(e)) {
    vnp_send(e->control, VNP_EM_SETSEL, static_cast<uint64_t>(start), end);
    return 0;
  }
  const int32_t length = vn_fb_edit_length(e);
  if (splits_pair(e, start, length) || splits_pair(e, end, length)) return -1;
  vnp_charrange r{static_cast<int32_t>(start), static_cast<int32_t>(end)};
  vnp_send(e->control, VNP_EM_EXSETSEL, 0, reinterpret_cast<int64_t>(&r));
  return 0;
}

VN_API int64_t vn_fb_edit_selection(int64_t id, int64_t* out, int64_t count) {
  const vn_edit* e = vn_fb_edit_find(id);
  if (e == nullptr || out == nullptr || count < 2) return -1;
  if (rich(e)) {
    vnp_charrange r{};
    vnp_send(e->control, VNP_EM_EXGETSEL, 0, reinterpret_cast<int64_t>(&r));
    out[0] = r.min;
    out[1] = r.max;
    return 0;
  }
  // The message's own return value packs both positions into 16 bits each, so they are fetched
  // through 32-bit variables.
  uint32_t s = 0, t = 0;
  vnp_send(e->control, VNP_EM_GETSEL, reinterpret_cast<uint64_t>(&s), reinterpret_cast<int64_t>(&t));
  out[0] = s;
  out[1] = t;
  return 0;
}
