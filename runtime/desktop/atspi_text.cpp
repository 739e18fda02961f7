// An edit control's Text and EditableText on the accessibility bus, and the
// text events its changes make.
//
// Tools count offsets in characters (code points) while the control counts
// UTF-16 units, so every offset crosses between the two here.  Everything
// goes through the control's own messages, so that a subclass sees what a
// tool reads and changes as it sees what the user does.  A password edit
// answers one bullet per character and never its text.
#include <cstdlib>
#include <cstring>

#include "core/utf.h"
#include "desktop/atspi.h"
#include "desktop/backend.h"
#include "desktop/controls_edit.h"

namespace {

constexpr char kText[] = "org.a11y.atspi.Text";
constexpr char kEditableText[] = "org.a11y.atspi.EditableText";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr char kBulletUtf8[] = "\xE2\x97\x8F";  // U+25CF

enum : uint32_t { ROLE_PASSWORD_TEXT = 40, ROLE_ENTRY = 79 };
enum : uint32_t {
  S_EDITABLE = 7,
  S_FOCUSABLE = 11,
  S_MULTI_LINE = 17,
  S_SINGLE_LINE = 26,
  S_SELECTABLE_TEXT = 38,
  S_READ_ONLY = 43
};
enum : uint32_t { COORD_SCREEN = 0, COORD_WINDOW = 1, COORD_PARENT = 2 };
// Granularities of GetStringAtOffset, and boundaries of GetTextAtOffset.
enum : uint32_t { G_CHAR = 0, G_WORD = 1, G_SENTENCE = 2, G_LINE = 3, G_PARAGRAPH = 4 };
enum : uint32_t { B_CHAR = 0, B_WORD_START = 1, B_WORD_END = 2, B_LINE_START = 5, B_LINE_END = 6 };

// Characters (code points) in the first `unit` units of a text of n.
int32_t chars_before(const char16_t* u, int32_t n, int32_t unit) {
  int32_t c = 0;
  for (int32_t i = 0; i < unit && i < n; i++)
    if (!(vn_utf16_low(u[i]) && i > 0 && vn_utf16_high(u[i - 1]))) c++;
  return c;
}

// The unit after the character starting at unit i.
int32_t next_unit(const char16_t* u, int32_t n, int32_t i) {
  return i + (vn_utf16_high(u[i]) && i + 1 < n && vn_utf16_low(u[i + 1]) ? 2 : 1);
}

// The units a..b as tools may read them, in UTF-8: a password's as one
// bullet per character.  Freed with free(); null when memory runs out.
char* utf8_of(const char16_t* u, int32_t n, int32_t a, int32_t b, bool password) {
  if (password) {
    const int32_t count = chars_before(u, n, b) - chars_before(u, n, a);
    const size_t k = sizeof kBulletUtf8 - 1;
    auto* s = static_cast<char*>(malloc(static_cast<size_t>(count) * k + 1));
    if (s == nullptr) return nullptr;
    for (int32_t i = 0; i < count; i++) memcpy(s + static_cast<size_t>(i) * k, kBulletUtf8, k);
    s[static_cast<size_t>(count) * k] = 0;
    return s;
  }
  auto* part = static_cast<char16_t*>(malloc((static_cast<size_t>(b - a) + 1) * sizeof(char16_t)));
  if (part == nullptr) return nullptr;
  memcpy(part, u + a, static_cast<size_t>(b - a) * sizeof(char16_t));
  part[b - a] = 0;
  char* s = vnp_utf8_from_utf16(part);
  free(part);
  return s;
}

// The control's text as read at the start of a call; a password's is wiped
// before its memory goes back.
struct text {
  vnp_hwnd h;
  char16_t* u;
  int32_t n;
  bool password, read_only;
  int32_t anchor, caret;  // units

  explicit text(vnp_hwnd hwnd) : h(hwnd), u(nullptr), n(0), password(false), read_only(true), anchor(0), caret(0) {
    const vnp_edit_state* e = vnp_edit_of(hwnd);
    if (e == nullptr) return;
    password = vnp_edit_password(e);
    read_only = e->read_only != 0;
    anchor = e->anchor;
    caret = e->caret;
    const int64_t length = vnp_send(hwnd, VNP_WM_GETTEXTLENGTH, 0, 0);
    if (length <= 0 || length >= INT32_MAX / 2) return;
    u = static_cast<char16_t*>(calloc(static_cast<size_t>(length) + 1, sizeof(char16_t)));
    if (u == nullptr) return;
    const int64_t got = vnp_send(hwnd, VNP_WM_GETTEXT, static_cast<uint64_t>(length) + 1, reinterpret_cast<int64_t>(u));
    n = got < 0 ? 0 : got > length ? static_cast<int32_t>(length) : static_cast<int32_t>(got);
  }
  ~text() {
    if (u != nullptr) memset(u, 0, static_cast<size_t>(n) * sizeof(char16_t));
    free(u);
  }
  text(const text&) = delete;
  text& operator=(const text&) = delete;

  // Characters before a unit offset.
  int32_t chars(int32_t unit) const { return chars_before(u, n, unit); }
  int32_t count() const { return chars(n); }
  // The unit where a character starts (the end past the last).
  int32_t unit(int32_t ch) const {
    int32_t i = 0;
    for (int32_t c = 0; c < ch && i < n; c++) i = next_unit(u, n, i);
    return i;
  }
};

bool read_only(vnp_hwnd h) {
  const vnp_edit_state* e = vnp_edit_of(h);
  return e == nullptr || e->read_only != 0;
}

// A character range clamped to the text: end -1 (or past it) is the end.
void clamp(const text& t, int32_t* start, int32_t* end) {
  const int32_t count = t.count();
  if (*end < 0 || *end > count) *end = count;
  if (*start < 0) *start = 0;
  if (*start > *end) *start = *end;
}

// The characters start..end as UTF-8 (bullets for a password); freed with
// free(), null when memory runs out.
char* slice(const text& t, int32_t start, int32_t end) {
  clamp(t, &start, &end);
  return utf8_of(t.u, t.n, t.unit(start), t.unit(end), t.password);
}

// A D-Bus string (valid UTF-8, as the bus guarantees) in UTF-16, at most
// `limit` characters (negative: all); freed with free().
char16_t* utf16_of(const char* s, int32_t limit) {
  const size_t bytes = strlen(s);
  auto* out = static_cast<char16_t*>(malloc((bytes + 1) * sizeof(char16_t)));
  if (out == nullptr) return nullptr;
  size_t k = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  for (size_t i = 0, c = 0; i < bytes && (limit < 0 || c < static_cast<size_t>(limit)); c++) {
    uint32_t cp;
    i += static_cast<size_t>(vn_utf8_next_lenient(p + i, bytes - i, &cp));
    k += static_cast<size_t>(vn_utf16_put(cp, out + k));
  }
  out[k] = 0;
  return out;
}

// ---- Boundaries ----------------------------------------------------------------------
//
// Found in units, so that a long text costs one pass and not one per
// character.

bool word_unit(const text& t, int32_t i) { return vnp_edit_word_unit(t.u[i]); }
bool break_unit(const text& t, int32_t i) { return t.u[i] == u'\n' || t.u[i] == u'\r'; }

// The word around a unit: a run of word units, or the run of others when
// the unit is none.  A password is one word: its bullets tell nothing apart.
void word_at(const text& t, int32_t i, int32_t* start, int32_t* end) {
  *start = *end = i;
  if (t.password || t.n == 0) {
    *start = 0;
    *end = t.n;
    return;
  }
  const bool kind = word_unit(t, i);
  while (*start > 0 && word_unit(t, *start - 1) == kind) --*start;
  while (*end < t.n && word_unit(t, *end) == kind) ++*end;
}

// The line around a unit by the text's own breaks; the break belongs to the
// line it ends.
void line_at(const text& t, int32_t i, int32_t* start, int32_t* end) {
  *start = *end = i;
  while (*start > 0 && !break_unit(t, *start - 1)) --*start;
  while (*end < t.n && !break_unit(t, *end)) ++*end;
  if (*end < t.n && t.u[*end] == u'\r') ++*end;
  if (*end < t.n && t.u[*end] == u'\n') ++*end;
}

// The character range a granularity or boundary kind gives around a
// character.
bool range_at(const text& t, bool boundary, uint32_t kind, int32_t ch, int32_t* start, int32_t* end) {
  const int32_t count = t.count();
  if (ch < 0 || ch > count) {
    *start = *end = 0;
    return true;
  }
  const bool chars = boundary ? kind == B_CHAR : kind == G_CHAR;
  const bool words = boundary ? kind == B_WORD_START || kind == B_WORD_END : kind == G_WORD;
  const bool lines = boundary ? kind == B_LINE_START || kind == B_LINE_END
                              : kind == G_LINE || kind == G_PARAGRAPH || kind == G_SENTENCE;
  int32_t a, b;
  if (chars) {
    *start = ch;
    *end = ch < count ? ch + 1 : ch;
    return true;
  }
  if (words)
    word_at(t, t.unit(ch < count || ch == 0 ? ch : ch - 1), &a, &b);
  else if (lines)
    line_at(t, t.unit(ch), &a, &b);
  else
    return false;
  *start = t.chars(a);
  *end = t.chars(b);
  return true;
}

// ---- Replies ---------------------------------------------------------------------------

void put(DBusMessageIter* it, int type, const void* v) { vnp_dbus.dbus_message_iter_append_basic(it, type, v); }
void put_i(DBusMessageIter* it, int32_t v) { put(it, DBUS_TYPE_INT32, &v); }
void put_b(DBusMessageIter* it, bool v) {
  const dbus_bool_t b = v ? TRUE : FALSE;
  put(it, DBUS_TYPE_BOOLEAN, &b);
}
void put_s(DBusMessageIter* it, const char* s) { put(it, DBUS_TYPE_STRING, &s); }
void put_string_data(DBusMessageIter* v, const void* s) { put_s(v, static_cast<const char*>(s)); }

struct call {
  DBusMessage* m;
  vnp_hwnd h;
  DBusMessageIter out;
  DBusMessage* r;
  bool begin() {
    r = vnp_dbus.dbus_message_new_method_return(m);
    if (r != nullptr) vnp_dbus.dbus_message_iter_init_append(r, &out);
    return r != nullptr;
  }
};

// Reads the call's arguments of the given D-Bus types in order.
bool args(const call& c, const char* types, void** outs) {
  DBusMessageIter it;
  bool more = vnp_dbus.dbus_message_iter_init(c.m, &it);
  for (int i = 0; types[i] != 0; i++) {
    if (!more || vnp_dbus.dbus_message_iter_get_arg_type(&it) != types[i]) return false;
    vnp_dbus.dbus_message_iter_get_basic(&it, outs[i]);
    more = vnp_dbus.dbus_message_iter_next(&it);
  }
  return true;
}

DBusMessage* invalid(const call& c) { return vnp_dbus.dbus_message_new_error(c.m, kInvalidArgs, "arguments"); }

DBusMessage* reply_b(call& c, bool v) {
  if (!c.begin()) return nullptr;
  put_b(&c.out, v);
  return c.r;
}

DBusMessage* reply_i(call& c, int32_t v) {
  if (!c.begin()) return nullptr;
  put_i(&c.out, v);
  return c.r;
}

DBusMessage* reply_slice(call& c, const text& t, int32_t start, int32_t end, bool with_range) {
  char* s = slice(t, start, end);
  if (s == nullptr || !c.begin()) {
    free(s);
    return nullptr;
  }
  put_s(&c.out, s);
  if (with_range) {
    put_i(&c.out, start);
    put_i(&c.out, end);
  }
  free(s);
  return c.r;
}

// ---- Text ----------------------------------------------------------------------------

DBusMessage* get_text(call& c) {
  int32_t start, end;
  void* a[] = {&start, &end};
  if (!args(c, "ii", a)) return invalid(c);
  const text t(c.h);
  clamp(t, &start, &end);
  return reply_slice(c, t, start, end, false);
}

DBusMessage* text_around(call& c, bool boundary) {
  int32_t offset;
  uint32_t kind;
  void* a[] = {&offset, &kind};
  if (!args(c, "iu", a)) return invalid(c);
  const text t(c.h);
  int32_t start, end;
  if (!range_at(t, boundary, kind, offset, &start, &end)) return invalid(c);
  return reply_slice(c, t, start, end, true);
}
DBusMessage* get_string_at_offset(call& c) { return text_around(c, false); }
DBusMessage* get_text_at_offset(call& c) { return text_around(c, true); }

DBusMessage* get_character_at_offset(call& c) {
  int32_t offset;
  void* a[] = {&offset};
  if (!args(c, "i", a)) return invalid(c);
  const text t(c.h);
  if (offset < 0 || offset >= t.count()) return reply_i(c, 0);
  if (t.password) return reply_i(c, 0x25CF);
  const int32_t i = t.unit(offset);
  const char16_t hi = t.u[i];
  if (vn_utf16_high(hi) && i + 1 < t.n && vn_utf16_low(t.u[i + 1]))
    return reply_i(c, static_cast<int32_t>(vn_utf16_join(hi, t.u[i + 1])));
  return reply_i(c, hi);
}

DBusMessage* set_caret_offset(call& c) {
  int32_t offset;
  void* a[] = {&offset};
  if (!args(c, "i", a)) return invalid(c);
  const text t(c.h);
  if (offset < 0 || offset > t.count()) return reply_b(c, false);
  const int32_t u = t.unit(offset);
  vnp_send(c.h, VNP_EM_SETSEL, static_cast<uint64_t>(u), u);
  return reply_b(c, true);
}

// The control holds one selection: number 0 when it is not empty.
DBusMessage* get_n_selections(call& c) {
  const text t(c.h);
  return reply_i(c, t.anchor != t.caret ? 1 : 0);
}

DBusMessage* get_selection(call& c) {
  int32_t number;
  void* a[] = {&number};
  if (!args(c, "i", a)) return invalid(c);
  const text t(c.h);
  int32_t start = 0, end = 0;
  if (number == 0 && t.anchor != t.caret) {
    start = t.chars(t.anchor < t.caret ? t.anchor : t.caret);
    end = t.chars(t.anchor < t.caret ? t.caret : t.anchor);
  }
  if (!c.begin()) return nullptr;
  put_i(&c.out, start);
  put_i(&c.out, end);
  return c.r;
}

bool select(const call& c, int32_t start, int32_t end) {
  const text t(c.h);
  const int32_t count = t.count();
  if (start < 0 || end < 0 || start > count || end > count) return false;
  vnp_send(c.h, VNP_EM_SETSEL, static_cast<uint64_t>(t.unit(start)), t.unit(end));
  return true;
}

// Only one selection can be: adding one while there is one fails.
DBusMessage* add_selection(call& c) {
  int32_t start, end;
  void* a[] = {&start, &end};
  if (!args(c, "ii", a)) return invalid(c);
  const text t(c.h);
  if (t.anchor != t.caret) return reply_b(c, false);
  return reply_b(c, select(c, start, end));
}

DBusMessage* set_selection(call& c) {
  int32_t number, start, end;
  void* a[] = {&number, &start, &end};
  if (!args(c, "iii", a)) return invalid(c);
  return reply_b(c, number == 0 && select(c, start, end));
}

DBusMessage* remove_selection(call& c) {
  int32_t number;
  void* a[] = {&number};
  if (!args(c, "i", a)) return invalid(c);
  const text t(c.h);
  if (number != 0 || t.anchor == t.caret) return reply_b(c, false);
  vnp_send(c.h, VNP_EM_SETSEL, static_cast<uint64_t>(-1), 0);
  return reply_b(c, true);
}

// Where coordinates of a kind start on the screen.
bool origin(vnp_hwnd h, uint32_t coord, vnp_point* p) {
  *p = {0, 0};
  if (coord == COORD_SCREEN) return true;
  const vnp_hwnd base = coord == COORD_WINDOW ? vnp_window_root(h) : vnp_window_parent(h);
  return base != 0 && vnp_client_to_screen(base, p);
}

// A character range's box on the screen, the characters' cells joined;
// empty when there is no layout.
bool range_box(vnp_hwnd h, const text& t, int32_t start, int32_t end, vnp_rect* box) {
  vnp_edit_state* e = vnp_edit_of(h);
  if (e == nullptr || !vnp_edit_layout_update(h, e)) return false;
  const int32_t lh = vnp_edit_line_height(h);
  bool any = false;
  for (int32_t a = t.unit(start), last = t.unit(end), b; a < last; a = b) {
    b = next_unit(t.u, t.n, a);
    vnp_point p = vnp_edit_pos_of(h, e, a), q = vnp_edit_pos_of(h, e, b);
    // The cell's right edge: the next character's pen on the same line.
    const int32_t right = q.y == p.y && q.x > p.x ? q.x : p.x;
    const vnp_rect cell{p.x, p.y, right, p.y + lh};
    if (!any) *box = cell;
    any = true;
    if (cell.left < box->left) box->left = cell.left;
    if (cell.top < box->top) box->top = cell.top;
    if (cell.right > box->right) box->right = cell.right;
    if (cell.bottom > box->bottom) box->bottom = cell.bottom;
  }
  vnp_point o{0, 0};
  if (!any || !vnp_client_to_screen(h, &o)) return false;
  *box = {box->left + o.x, box->top + o.y, box->right + o.x, box->bottom + o.y};
  return true;
}

DBusMessage* reply_box(call& c, const text& t, int32_t start, int32_t end, uint32_t coord) {
  vnp_rect r{0, 0, 0, 0};
  vnp_point o;
  clamp(t, &start, &end);
  if (!range_box(c.h, t, start, end, &r) || !origin(c.h, coord, &o)) r = {0, 0, 0, 0}, o = {0, 0};
  if (!c.begin()) return nullptr;
  put_i(&c.out, r.left - o.x);
  put_i(&c.out, r.top - o.y);
  put_i(&c.out, r.right - r.left);
  put_i(&c.out, r.bottom - r.top);
  return c.r;
}

DBusMessage* get_character_extents(call& c) {
  int32_t offset;
  uint32_t coord;
  void* a[] = {&offset, &coord};
  if (!args(c, "iu", a)) return invalid(c);
  const text t(c.h);
  const bool inside = offset >= 0 && offset < t.count();
  return reply_box(c, t, inside ? offset : 0, inside ? offset + 1 : 0, coord);
}

DBusMessage* get_range_extents(call& c) {
  int32_t start, end;
  uint32_t coord;
  void* a[] = {&start, &end, &coord};
  if (!args(c, "iiu", a)) return invalid(c);
  const text t(c.h);
  return reply_box(c, t, start, end, coord);
}

// The text carries no attributes: one run over all of it.
DBusMessage* get_attributes(call& c) {
  int32_t offset;
  void* a[] = {&offset};
  if (!args(c, "i", a)) return invalid(c);
  const text t(c.h);
  if (!c.begin()) return nullptr;
  DBusMessageIter d;
  vnp_dbus.dbus_message_iter_open_container(&c.out, DBUS_TYPE_ARRAY, "{ss}", &d);
  vnp_dbus.dbus_message_iter_close_container(&c.out, &d);
  put_i(&c.out, 0);
  put_i(&c.out, t.count());
  return c.r;
}

DBusMessage* get_default_attributes(call& c) {
  if (!c.begin()) return nullptr;
  DBusMessageIter d;
  vnp_dbus.dbus_message_iter_open_container(&c.out, DBUS_TYPE_ARRAY, "{ss}", &d);
  vnp_dbus.dbus_message_iter_close_container(&c.out, &d);
  return c.r;
}

// ---- EditableText --------------------------------------------------------------------
//
// A read-only edit refuses every change; a password edit refuses copying
// and cutting by itself.

// Replaces a character range with units through the selection, as typing
// does; true when the text became what was asked (the limit may stop it).
bool replace(const call& c, int32_t start, int32_t end, const char16_t* units) {
  int32_t before, count;
  {
    const text t(c.h);
    if (t.read_only) return false;
    count = t.count();
    if (start < 0 || start > count || end < start) return false;
    if (end > count) end = count;
    before = t.n - (t.unit(end) - t.unit(start));
    vnp_send(c.h, VNP_EM_SETSEL, static_cast<uint64_t>(t.unit(start)), t.unit(end));
  }
  vnp_send(c.h, VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(units));
  int32_t n = 0;
  while (units[n] != 0) n++;
  return vnp_send(c.h, VNP_WM_GETTEXTLENGTH, 0, 0) == int64_t{before} + n;
}

DBusMessage* set_text_contents(call& c) {
  const char* s;
  void* a[] = {&s};
  if (!args(c, "s", a)) return invalid(c);
  if (read_only(c.h)) return reply_b(c, false);
  char16_t* units = utf16_of(s, -1);
  const bool ok = units != nullptr && vnp_send(c.h, VNP_WM_SETTEXT, 0, reinterpret_cast<int64_t>(units)) != 0;
  free(units);
  return reply_b(c, ok);
}

DBusMessage* insert_text(call& c) {
  int32_t position, length;
  const char* s;
  void* a[] = {&position, &s, &length};
  if (!args(c, "isi", a)) return invalid(c);
  char16_t* units = utf16_of(s, length);
  const bool ok = units != nullptr && replace(c, position, position, units);
  free(units);
  return reply_b(c, ok);
}

DBusMessage* delete_text(call& c) {
  int32_t start, end;
  void* a[] = {&start, &end};
  if (!args(c, "ii", a)) return invalid(c);
  return reply_b(c, replace(c, start, end, u""));
}

// Selects a range for a clipboard command; false when it is empty or outside.
bool select_range(const call& c, int32_t start, int32_t end) { return start < end && select(c, start, end); }

DBusMessage* copy_text(call& c) {
  int32_t start, end;
  void* a[] = {&start, &end};
  if (!args(c, "ii", a)) return invalid(c);
  if (select_range(c, start, end)) vnp_send(c.h, VNP_WM_COPY, 0, 0);
  return c.begin() ? c.r : nullptr;
}

DBusMessage* cut_text(call& c) {
  int32_t start, end;
  void* a[] = {&start, &end};
  if (!args(c, "ii", a)) return invalid(c);
  const int64_t before = vnp_send(c.h, VNP_WM_GETTEXTLENGTH, 0, 0);
  if (read_only(c.h) || !select_range(c, start, end)) return reply_b(c, false);
  vnp_send(c.h, VNP_WM_CUT, 0, 0);
  return reply_b(c, vnp_send(c.h, VNP_WM_GETTEXTLENGTH, 0, 0) < before);
}

DBusMessage* paste_text(call& c) {
  int32_t position;
  void* a[] = {&position};
  if (!args(c, "i", a)) return invalid(c);
  if (read_only(c.h) || !select(c, position, position)) return reply_b(c, false);
  vnp_send(c.h, VNP_WM_PASTE, 0, 0);
  return reply_b(c, true);
}

struct method {
  const char* interface;
  const char* member;
  DBusMessage* (*handle)(call& c);
};

const method kMethods[] = {
    {kText, "GetText", get_text},
    {kText, "GetStringAtOffset", get_string_at_offset},
    {kText, "GetTextAtOffset", get_text_at_offset},
    {kText, "GetCharacterAtOffset", get_character_at_offset},
    {kText, "SetCaretOffset", set_caret_offset},
    {kText, "GetNSelections", get_n_selections},
    {kText, "GetSelection", get_selection},
    {kText, "AddSelection", add_selection},
    {kText, "SetSelection", set_selection},
    {kText, "RemoveSelection", remove_selection},
    {kText, "GetCharacterExtents", get_character_extents},
    {kText, "GetRangeExtents", get_range_extents},
    {kText, "GetAttributes", get_attributes},
    {kText, "GetAttributeRun", get_attributes},
    {kText, "GetDefaultAttributes", get_default_attributes},
    {kText, "GetDefaultAttributeSet", get_default_attributes},
    {kEditableText, "SetTextContents", set_text_contents},
    {kEditableText, "InsertText", insert_text},
    {kEditableText, "DeleteText", delete_text},
    {kEditableText, "CopyText", copy_text},
    {kEditableText, "CutText", cut_text},
    {kEditableText, "PasteText", paste_text},
};

}  // namespace

bool vnp_atspi_is_edit(vnp_hwnd h) {
  const vnp_win* w = vnp_desk_find(h);
  return w != nullptr && !w->dead && strcmp(w->cls->name, "EDIT") == 0 && vnp_edit_of(h) != nullptr;
}

uint32_t vnp_atspi_edit_role(vnp_hwnd h) {
  const vnp_edit_state* e = vnp_edit_of(h);
  return e != nullptr && vnp_edit_password(e) ? ROLE_PASSWORD_TEXT : ROLE_ENTRY;
}

const char* vnp_atspi_edit_role_name(uint32_t role) {
  return role == ROLE_ENTRY ? "entry" : role == ROLE_PASSWORD_TEXT ? "password text" : nullptr;
}

void vnp_atspi_edit_states(vnp_hwnd h, uint32_t words[2]) {
  const vnp_edit_state* e = vnp_edit_of(h);
  if (e == nullptr) return;
  const uint32_t bits[] = {vnp_edit_multiline(e) ? S_MULTI_LINE : S_SINGLE_LINE, S_SELECTABLE_TEXT, S_FOCUSABLE};
  for (uint32_t b : bits) words[b / 32] |= 1u << (b % 32);
  const uint32_t either = e->read_only ? S_READ_ONLY : S_EDITABLE;
  words[either / 32] |= 1u << (either % 32);
}

bool vnp_atspi_edit_answer(DBusMessage* m, vnp_hwnd h, DBusMessage** reply) {
  const char* interface = vnp_dbus.dbus_message_get_interface(m);
  const char* member = vnp_dbus.dbus_message_get_member(m);
  if (member == nullptr) return false;
  for (const method& k : kMethods) {
    if (strcmp(k.member, member) != 0 || (interface != nullptr && strcmp(k.interface, interface) != 0)) continue;
    call c{m, h, {}, nullptr};
    *reply = k.handle(c);
    return true;
  }
  return false;
}

int32_t vnp_atspi_edit_count(vnp_hwnd h) { return text(h).count(); }

int32_t vnp_atspi_edit_caret(vnp_hwnd h) {
  const text t(h);
  return t.chars(t.caret);
}

void vnp_access_text(vnp_hwnd edit, int32_t change, int32_t start, int32_t end) {
  vnp_atspi_thread* t = vnp_atspi_self(false);
  if (t == nullptr || t->c == nullptr) return;  // nothing is spent while no tool listens
  vnp_atspi_window* w = vnp_atspi_window_of(t, vnp_window_root(edit));
  const vnp_edit_state* e = vnp_edit_of(edit);
  if (w == nullptr || e == nullptr) return;
  const vnp_atspi_object o{VNP_ATSPI_CONTROL, w, 0, edit};
  const vnp_edit_text& x = e->text;
  switch (change) {
    case VNP_ACCESS_TEXT_DELETING:
    case VNP_ACCESS_TEXT_INSERTED: {
      char* s = utf8_of(x.units, x.length, start, end, vnp_edit_password(e));
      if (s == nullptr) return;
      const int32_t from = chars_before(x.units, x.length, start);
      vnp_atspi_signal(t, o, "TextChanged", change == VNP_ACCESS_TEXT_INSERTED ? "insert" : "delete", from,
                       chars_before(x.units, x.length, end) - from, put_string_data, s, "s");
      free(s);
      return;
    }
    case VNP_ACCESS_TEXT_CARET:
      vnp_atspi_signal(t, o, "TextCaretMoved", "", chars_before(x.units, x.length, start), 0, nullptr, nullptr, "s");
      return;
    case VNP_ACCESS_TEXT_SELECTION:
      vnp_atspi_signal(t, o, "TextSelectionChanged", "", 0, 0, nullptr, nullptr, "s");
      return;
    case VNP_ACCESS_TEXT_FOCUS:
    case VNP_ACCESS_TEXT_BLUR:
      vnp_atspi_signal(t, o, "StateChanged", "focused", change == VNP_ACCESS_TEXT_FOCUS, 0, nullptr, nullptr, "s");
      return;
    default: return;
  }
}
