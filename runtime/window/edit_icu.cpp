// Grapheme clusters for edits: ICU's character break iterator, bound once
// per process by its Debian soname.  Without ICU the control's own steps
// stand.
#include <cstdlib>
#include <cstring>

#include "platform/dl.h"
#include "window/window.h"

namespace {

// Finds grapheme cluster and word boundaries in an edit's text through ICU functions bound at run
// time into this table. Each entry point first makes sure the library is loaded, opens an iterator
// over the text, asks it for boundaries and closes it. Cluster deletion reads the selection,
// widens it to whole clusters and replaces it with nothing; when it answers 0, the key is left to
// the control.
struct icu_table {
  void* (*ubrk_open_72)(int32_t type, const char* locale, const char16_t* text, int32_t length, int32_t* status);
  int8_t (*ubrk_isBoundary_72)(void* bi, int32_t offset);
  int32_t (*ubrk_preceding_72)(void* bi, int32_t offset);
  int32_t (*ubrk_following_72)(void* bi, int32_t offset);
  void (*ubrk_close_72)(void* bi);
};

constinit icu_table g_icu{};
constinit vnp_library_once g_icu_once{};
// ICU's own values for its iterator types.
constexpr int32_t kCharacterBreak = 0, kWordBreak = 1;

void* load_icu(void*) {
  static const vnp_symbol_slot kSlots[] = {
      {"libicuuc.so.72", nullptr},
      VNP_SYMBOL_SLOT(g_icu, ubrk_open_72) VNP_SYMBOL_SLOT(g_icu, ubrk_isBoundary_72) VNP_SYMBOL_SLOT(
          g_icu, ubrk_preceding_72) VNP_SYMBOL_SLOT(g_icu, ubrk_following_72) VNP_SYMBOL_SLOT(g_icu, ubrk_close_72)};
  void* handles[1] = {};
  return vnp_library_bind(kSlots, handles) ? handles[0] : nullptr;
}

bool icu_load() { return vnp_library_load_once(&g_icu_once, load_icu, nullptr) != nullptr; }

}  // namespace

int32_t vn_fb_edit_snap_clusters(const vn_edit* e, uint32_t* start, uint32_t* end, int32_t direction, bool deletion) {
  if (!icu_load()) return 0;
  int32_t length = 0;
  char16_t* text = vn_fb_edit_text_copy(e, &length);
  if (text == nullptr) return 0;
  int32_t answer = 0;
  // Positions beyond the copied text are refused, leaving the caller's range alone.
  if (length < 0 || static_cast<int64_t>(*start) > length || static_cast<int64_t>(*end) > length) {
    answer = 0;
  } else if (length == 0) {
    answer = 1;
  } else {
    int32_t status = 0;
    void* bi = g_icu.ubrk_open_72(kCharacterBreak, "", text, length, &status);
    // ICU reports errors as positive codes; negative ones are only warnings.
    if (bi != nullptr && status <= 0) {
      int32_t a = static_cast<int32_t>(*start), b = static_cast<int32_t>(*end);
      // Take "e", a combining accent and "x". With the caret at 2, a backward deletion gets the
      // range 0 to 2. At 0 the range stays empty.
      if (a == b && g_icu.ubrk_isBoundary_72(bi, a)) {
        if (deletion && direction < 0 && a > 0) a = g_icu.ubrk_preceding_72(bi, a);
        if (deletion && direction > 0 && b < length) b = g_icu.ubrk_following_72(bi, b);
      } else if (deletion) {
        // A deletion only widens: in the same text, 1 to 3 becomes 0 to 3.
        if (!g_icu.ubrk_isBoundary_72(bi, a)) a = g_icu.ubrk_preceding_72(bi, a);
        if (!g_icu.ubrk_isBoundary_72(bi, b)) b = g_icu.ubrk_following_72(bi, b);
      } else {
        // A caret inside a cluster leaves it in the direction of travel: from 1 to 0 going left,
        // to 2 going right.
        if (!g_icu.ubrk_isBoundary_72(bi, a))
          a = direction < 0 ? g_icu.ubrk_preceding_72(bi, a) : g_icu.ubrk_following_72(bi, a);
        b = a;
      }
      // ICU answers -1 when there is no further boundary; this check keeps that out of the
      // caller's range.
      if (0 <= a && a <= b && b <= length) {
        *start = static_cast<uint32_t>(a);
        *end = static_cast<uint32_t>(b);
        answer = 1;
      }
    }
    // The iterator reads the text in place, so it is closed before the text is freed.
    if (bi != nullptr) g_icu.ubrk_close_72(bi);
  }
  if ((e->flags & VN_EDIT_PASSWORD) != 0) memset(text, 0, static_cast<size_t>(length) * sizeof(char16_t));
  free(text);
  return answer;
}

int32_t vn_fb_edit_delete_cluster(vn_edit* e, int32_t direction) {
  if (e->read_only) return 0;
  uint32_t s = 0, t = 0;
  vnp_send(e->control, VNP_EM_GETSEL, reinterpret_cast<uint64_t>(&s), reinterpret_cast<int64_t>(&t));
  if (!vn_fb_edit_snap_clusters(e, &s, &t, direction, true)) return 0;
  // An empty range still counts as handled, as with a backward deletion at the start of the text.
  if (t > s) {
    vnp_send(e->control, VNP_EM_SETSEL, s, t);
    vnp_send(e->control, VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(u""));
  }
  return 1;
}

// Words as ICU segments them (a double click selects one); -1 leaves the
// control to its own rule.
int32_t vn_fb_edit_word_break(const char16_t* text, int32_t length, int32_t at, int32_t direction) {
  if (text == nullptr || at < 0 || at > length || !icu_load()) return -1;
  int32_t status = 0;
  void* bi = g_icu.ubrk_open_72(kWordBreak, "", text, length, &status);
  int32_t r = -1;
  if (bi != nullptr && status <= 0) {
    // In "one two" at 5, backward gives 4 and forward gives 7.
    if (direction < 0)
      r = g_icu.ubrk_isBoundary_72(bi, at) ? at : g_icu.ubrk_preceding_72(bi, at);
    else
      r = at < length ? g_icu.ubrk_following_72(bi, at) : -1;
  }
  if (bi != nullptr) g_icu.ubrk_close_72(bi);
  return r;
}
