// The rich edit: a child window of the class "RICHEDIT50W" whose text is a
// document of runs of character formats, with a paragraph break of one CR,
// undo and redo of many steps (typing joined per word), the modified flag,
// the change notification only when asked for (ENM_CHANGE) and Ctrl+B, I,
// U and Y.  Caret, selection, pointer, menu, layout and drawing are the
// edit's own: every message this file does not answer goes to it, and the
// edit's text is the document's.
#include "core/utf.h"
#include "desktop/controls_rich.h"

#include <cstdlib>
#include <cstring>

#include "desktop/access.h"
#include "desktop/controls_shared.h"

namespace {

constexpr int32_t kDefaultLimit = 65536;  // EM_EXLIMITTEXT 0

char16_t t_empty[1];  // the text of an empty document: never written

int32_t sel_start(const vnp_edit_state* e) { return vnp_edit_sel_start(e); }
int32_t sel_end(const vnp_edit_state* e) { return vnp_edit_sel_end(e); }


// The edit's text is the document's, wherever it moved.
void sync(vnp_edit_state* e) {
  vn_rtf_doc& d = e->rich->doc;
  e->text.units = d.text != nullptr ? d.text : t_empty;
  e->text.length = d.length;
  e->text.capacity = d.text != nullptr ? d.text_cap : 1;
}

void notify_change(vnp_hwnd h, const vnp_rich_state* r) {
  if (r->event_mask & VNP_ENM_CHANGE) vnp_controls::command_parent(h, VNP_EN_CHANGE);
}

// A paragraph break is one CR: CR LF and a lone LF become one.
int32_t paragraphs_as_cr(const char16_t* in, int32_t n, char16_t* out) {
  int32_t k = 0;
  for (int32_t i = 0; i < n; i++) {
    if (in[i] == u'\r' && i + 1 < n && in[i + 1] == u'\n') i++;
    out[k++] = in[i] == u'\n' ? u'\r' : in[i];
  }
  return k;
}

// The format new text takes at the selection: one chosen for this caret,
// else the first selected unit's, else the one before the caret's.
vn_rtf_format insertion_format(const vnp_edit_state* e) {
  const vnp_rich_state* r = e->rich;
  const int32_t s = sel_start(e), t = sel_end(e);
  if (r->typing_set && s == t && r->typing_at == s) return r->typing;
  vn_rtf_format f;
  vn_rtf_doc_get_format(&r->doc, s, s < t ? s + 1 : s, &r->base, &f);
  return f;
}

// Replaces the selection with text cut to the limit (never between the
// halves of a pair); the limit stopping any of it is EN_MAXTEXT.
int64_t replace_selection(vnp_hwnd h, vnp_edit_state* e, const char16_t* units, int32_t n, bool undoable) {
  vnp_rich_state* r = e->rich;
  auto* text = static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  if (text == nullptr) return 0;
  n = paragraphs_as_cr(units, n, text);
  const int32_t s = sel_start(e), t = sel_end(e);
  const int64_t room = static_cast<int64_t>(e->limit) - (r->doc.length - (t - s));
  const bool refused = n > room;
  if (refused) {
    n = room < 0 ? 0 : static_cast<int32_t>(room);
    if (n > 0 && vn_utf16_high(text[n - 1])) n--;
  }
  if (n > 0 || t > s) {
    const vn_rtf_format f = insertion_format(e);
    if (!undoable)
      vn_rtf_history_clear(&r->history);
    else
      vn_rtf_history_record(&r->history, &r->doc, s, t, n, n == 1 ? text[0] : 0);
    if (t > s) vnp_access_text(h, VNP_ACCESS_TEXT_DELETING, s, t);
    if (vn_rtf_doc_replace(&r->doc, s, t, text, n, &f)) {
      r->typing_set = false;
      vnp_rich_changed(h, e, s, t - s, n);
      if (n > 0) vnp_access_text(h, VNP_ACCESS_TEXT_INSERTED, s, s + n);
      vnp_edit_select(h, e, s + n, s + n);
    } else {
      vn_rtf_history_clear(&r->history);  // the step just filed never happened
    }
  }
  free(text);
  if (refused) vnp_controls::command_parent(h, VNP_EN_MAXTEXT);
  return 0;
}

// Undo (true) or redo: the step's text comes back selected.
int64_t history_step(vnp_hwnd h, vnp_edit_state* e, bool undo) {
  vnp_rich_state* r = e->rich;
  vn_rtf_history& hs = r->history;
  const int32_t count = undo ? hs.undos : hs.redos;
  if (count == 0) return 0;
  const vn_rtf_step& step = undo ? hs.undo[count - 1] : hs.redo[count - 1];
  const int32_t start = step.start, removed = step.length, inserted = step.old.length;
  vnp_access_text(h, VNP_ACCESS_TEXT_DELETING, start, start + removed);
  if ((undo ? vn_rtf_history_undo(&hs, &r->doc) : vn_rtf_history_redo(&hs, &r->doc)) != 1) return 0;
  vnp_rich_changed(h, e, start, removed, inserted);
  vnp_access_text(h, VNP_ACCESS_TEXT_INSERTED, start, start + inserted);
  vnp_edit_select(h, e, start, start + inserted);
  return 1;
}

struct format_bit {
  uint32_t cfm;
  uint32_t rtf;
};
// The character format's mask bits and the document's.
constexpr format_bit kFormatBits[] = {
    {VNP_CFM_BOLD, VN_RTF_BOLD},        {VNP_CFM_ITALIC, VN_RTF_ITALIC},    {VNP_CFM_UNDERLINE, VN_RTF_UNDERLINE},
    {VNP_CFM_STRIKEOUT, VN_RTF_STRIKE}, {VNP_CFM_COLOR, VN_RTF_HAS_COLOUR}, {VNP_CFM_SIZE, VN_RTF_HAS_SIZE},
    {VNP_CFM_FACE, VN_RTF_HAS_FACE},
};

uint32_t rgb_swap(uint32_t c) { return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF); }

// A character format as the document's: the format and its mask.
uint32_t from_charformat(const vnp_charformat& cf, vn_rtf_format* f) {
  uint32_t mask = 0;
  for (const format_bit& b : kFormatBits)
    if (cf.mask & b.cfm) mask |= b.rtf;
  f->effects = static_cast<uint8_t>(cf.effects & 15);
  f->colour = (cf.effects & VNP_CFE_AUTOCOLOR) ? -1 : static_cast<int32_t>(rgb_swap(cf.color & 0xFFFFFF));
  f->twips = cf.height;
  if ((mask & VN_RTF_HAS_SIZE) && (cf.height <= 0 || cf.height > 32767)) return UINT32_MAX;
  memset(f->face, 0, sizeof f->face);
  for (int32_t i = 0; i < kVnRtfFace - 1 && cf.face[i] != 0; i++) f->face[i] = cf.face[i];
  if ((mask & VN_RTF_HAS_FACE) && f->face[0] == 0) return UINT32_MAX;
  return mask;
}

void to_charformat(const vn_rtf_format& f, uint32_t mask, vnp_charformat* cf) {
  cf->mask = 0;
  for (const format_bit& b : kFormatBits)
    if (mask & b.rtf) cf->mask |= b.cfm;
  cf->effects = f.effects & 15u;
  if (f.colour < 0) cf->effects |= VNP_CFE_AUTOCOLOR;
  cf->color = f.colour < 0 ? 0 : rgb_swap(static_cast<uint32_t>(f.colour));
  cf->height = f.twips;
  memcpy(cf->face, f.face, sizeof cf->face);
}

// The default format applies to the base and to all the text there is;
// the selection's to the selected runs, or with nothing selected to what
// is typed next at the caret.  Undoable.
int64_t set_format(vnp_hwnd h, vnp_edit_state* e, uint64_t which, const vnp_charformat* cf) {
  vnp_rich_state* r = e->rich;
  if (cf == nullptr) return 0;
  vn_rtf_format f;
  const uint32_t mask = from_charformat(*cf, &f);
  if (mask == UINT32_MAX) return 0;
  int32_t s = 0, t = r->doc.length;
  if (which & VNP_SCF_SELECTION) {
    s = sel_start(e);
    t = sel_end(e);
    if (s == t) {
      vn_rtf_format typing = insertion_format(e);
      vn_rtf_doc tmp{};
      // The masked parts over the current insertion format.
      if (vn_rtf_doc_append(&tmp, u" ", 1, &typing) && vn_rtf_doc_set_format(&tmp, 0, 1, &f, mask))
        typing = tmp.runs[0].format;
      vn_rtf_doc_free(&tmp);
      r->typing = typing;
      r->typing_set = true;
      r->typing_at = s;
      return 1;
    }
  } else {
    vn_rtf_doc base{};
    const bool ok = vn_rtf_doc_append(&base, u" ", 1, &r->base) && vn_rtf_doc_set_format(&base, 0, 1, &f, mask);
    if (ok) r->base = base.runs[0].format;
    vn_rtf_doc_free(&base);
    if (!ok) return 0;
    r->metrics_valid = false;
    if (t == 0) {
      vnp_invalidate(h, nullptr);
      return 1;
    }
  }
  if (!vn_rtf_history_record(&r->history, &r->doc, s, t, t - s, 0)) return 0;
  if (!vn_rtf_doc_set_format(&r->doc, s, t, &f, mask)) return 0;
  vnp_rich_changed(h, e, s, t - s, t - s);
  return 1;
}

int64_t get_format(const vnp_edit_state* e, uint64_t which, vnp_charformat* cf) {
  const vnp_rich_state* r = e->rich;
  if (cf == nullptr) return 0;
  vn_rtf_format f = r->base;
  uint32_t mask = VN_RTF_HAS_ALL;
  if (which & VNP_SCF_SELECTION) {
    if (sel_start(e) == sel_end(e))
      f = insertion_format(e);
    else
      mask = vn_rtf_doc_get_format(&r->doc, sel_start(e), sel_end(e), &r->base, &f);
  }
  to_charformat(f, mask, cf);
  return cf->mask;
}

// Ctrl+B, I and U: the effect goes on unless the whole selection has it.
int64_t toggle(vnp_hwnd h, vnp_edit_state* e, uint32_t bit) {
  vnp_charformat now{};
  get_format(e, VNP_SCF_SELECTION, &now);
  vnp_charformat cf{};
  cf.mask = bit;
  cf.effects = (now.mask & bit) && (now.effects & bit) ? 0 : bit;
  return set_format(h, e, VNP_SCF_SELECTION, &cf);
}

struct rich_key {
  uint32_t vk;
  uint32_t effect;  // 0: redo
};
constexpr rich_key kRichKeys[] = {{'B', VNP_CFM_BOLD}, {'I', VNP_CFM_ITALIC}, {'U', VNP_CFM_UNDERLINE}, {'Y', 0}};

// True when the key was one of the rich edit's own.
bool on_key(vnp_hwnd h, vnp_edit_state* e, uint64_t vk) {
  if (!vnp_controls::key_down(VNP_VK_CONTROL) || vnp_controls::key_down(VNP_VK_MENU) ||
      vnp_controls::key_down(VNP_VK_SHIFT))
    return false;
  for (const rich_key& k : kRichKeys)
    if (k.vk == vk) {
      if (!e->read_only) {
        if (k.effect == 0)
          vnp_send(h, VNP_EM_REDO, 0, 0);
        else
          toggle(h, e, k.effect);
      }
      return true;
    }
  return false;
}

int64_t ex_get_selection(const vnp_edit_state* e, vnp_charrange* r) {
  if (r != nullptr) *r = {sel_start(e), sel_end(e)};
  return 0;
}

int64_t ex_set_selection(vnp_hwnd h, vnp_edit_state* e, const vnp_charrange* r) {
  if (r == nullptr) return sel_end(e);
  const int32_t n = e->text.length;
  if (r->min < 0) {
    vnp_edit_select(h, e, e->caret, e->caret);
  } else {
    const int32_t a = r->min > n ? n : r->min, b = r->max < 0 || r->max > n ? n : r->max;
    vnp_edit_select(h, e, a, b);
  }
  return sel_end(e);
}

// Copies units [a, b), each paragraph break as CR LF when asked, into room
// for `cap` units with the NUL; the units copied.
int32_t copy_text(const vnp_edit_state* e, int32_t a, int32_t b, bool crlf, char16_t* out, int64_t cap) {
  if (out == nullptr || cap <= 0) return 0;
  int32_t k = 0;
  for (int32_t i = a; i < b; i++) {
    const char16_t u = e->text.units[i];
    const int32_t need = crlf && u == u'\r' ? 2 : 1;
    if (k + need > cap - 1) break;
    out[k++] = u;
    if (need == 2) out[k++] = u'\n';
  }
  out[k] = 0;
  return k;
}

int64_t text_range(const vnp_edit_state* e, vnp_textrange* r) {
  if (r == nullptr || r->text == nullptr) return 0;
  const int32_t n = e->text.length;
  const int32_t a = r->range.min < 0 ? 0 : r->range.min > n ? n : r->range.min;
  int32_t b = r->range.max < 0 || r->range.max > n ? n : r->range.max;
  if (b < a) b = a;
  return copy_text(e, a, b, false, r->text, int64_t{b} - a + 1);
}

int64_t text_ex(const vnp_edit_state* e, const vnp_gettextex* g, char16_t* out) {
  if (g == nullptr || (g->codepage != VNP_CP_UTF16 && g->codepage != 0)) return 0;
  const bool sel = g->flags & VNP_GT_SELECTION;
  return copy_text(e, sel ? sel_start(e) : 0, sel ? sel_end(e) : e->text.length, g->flags & VNP_GT_USECRLF, out,
                   g->bytes / 2);
}

// In UTF-16 units; CR LF counts each paragraph break twice.
int64_t text_length_ex(const vnp_edit_state* e, const vnp_gettextlengthex* g) {
  if (g == nullptr) return -1;
  int64_t n = e->text.length;
  if (g->flags & VNP_GTL_USECRLF)
    for (int32_t i = 0; i < e->text.length; i++)
      if (e->text.units[i] == u'\r') n++;
  return n;
}

int32_t u16_length(const char16_t* units) {
  int32_t n = 0;
  while (units != nullptr && units[n] != 0 && n < INT32_MAX / 2) n++;
  return n;
}

int64_t create(vnp_hwnd h, int64_t lparam) {
  auto* r = static_cast<vnp_rich_state*>(calloc(1, sizeof(vnp_rich_state)));
  if (r == nullptr) return 0;
  if (vnp_edit_proc(h, VNP_WM_NCCREATE, 0, lparam) == 0) {
    free(r);
    return 0;
  }
  vnp_edit_state* e = vnp_edit_of(h);
  free(e->text.units);  // the document's text replaces the edit's own
  e->rich = r;
  r->base = vn_rtf_default_format();
  e->limit = kDefaultLimit;
  sync(e);
  return 1;
}

void destroy(vnp_edit_state* e) {
  vnp_rich_state* r = e->rich;
  vn_rtf_history_clear(&r->history);
  vn_rtf_doc_free(&r->doc);
  vnp_rich_fonts_close(r);
  free(r);
  e->rich = nullptr;
  e->text = {};
}

int64_t rich_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (message == VNP_WM_NCCREATE) return create(h, lparam);
  vnp_edit_state* e = vnp_edit_of(h);
  if (e == nullptr || e->rich == nullptr) return vnp_edit_proc(h, message, wparam, lparam);
  vnp_rich_state* r = e->rich;
  switch (message) {
    case VNP_WM_NCDESTROY: destroy(e); break;
    case VNP_WM_SETTEXT: {
      const auto* units = reinterpret_cast<const char16_t*>(lparam);
      return vnp_rich_set_plain(h, e, units != nullptr ? units : u"", u16_length(units), INT32_MAX);
    }
    case VNP_EM_REPLACESEL: {
      const auto* units = reinterpret_cast<const char16_t*>(lparam);
      return units != nullptr ? replace_selection(h, e, units, u16_length(units), wparam != 0) : 0;
    }
    case VNP_WM_UNDO:
    case VNP_EM_UNDO: return history_step(h, e, true);
    case VNP_EM_REDO: return history_step(h, e, false);
    case VNP_EM_CANUNDO: return r->history.undos > 0;
    case VNP_EM_CANREDO: return r->history.redos > 0;
    case VNP_EM_EMPTYUNDOBUFFER: vn_rtf_history_clear(&r->history); return 0;
    case VNP_EM_GETMODIFY: return r->modified;
    case VNP_EM_SETMODIFY: r->modified = wparam != 0; return 0;
    case VNP_EM_GETEVENTMASK: return r->event_mask;
    case VNP_EM_SETEVENTMASK: {
      const uint32_t old = r->event_mask;
      r->event_mask = static_cast<uint32_t>(lparam);
      return old;
    }
    case VNP_EM_SETPASTECHECK: r->paste_check = reinterpret_cast<vnp_rtf_check_proc>(lparam); return 0;
    case VNP_EM_EXLIMITTEXT:
      e->limit = lparam <= 0                 ? kDefaultLimit
                 : lparam > kVnpEditMaxLimit ? kVnpEditMaxLimit
                                             : static_cast<uint32_t>(lparam);
      return 0;
    case VNP_EM_EXGETSEL: return ex_get_selection(e, reinterpret_cast<vnp_charrange*>(lparam));
    case VNP_EM_EXSETSEL: return ex_set_selection(h, e, reinterpret_cast<const vnp_charrange*>(lparam));
    case VNP_EM_GETTEXTRANGE: return text_range(e, reinterpret_cast<vnp_textrange*>(lparam));
    case VNP_EM_GETTEXTEX:
      return text_ex(e, reinterpret_cast<const vnp_gettextex*>(wparam), reinterpret_cast<char16_t*>(lparam));
    case VNP_EM_GETTEXTLENGTHEX: return text_length_ex(e, reinterpret_cast<const vnp_gettextlengthex*>(wparam));
    case VNP_EM_SETCHARFORMAT: return set_format(h, e, wparam, reinterpret_cast<const vnp_charformat*>(lparam));
    case VNP_EM_GETCHARFORMAT: return get_format(e, wparam, reinterpret_cast<vnp_charformat*>(lparam));
    case VNP_EM_STREAMIN:
      return vnp_rich_stream_in(h, e, static_cast<uint32_t>(wparam), reinterpret_cast<vnp_editstream*>(lparam));
    case VNP_EM_STREAMOUT:
      return vnp_rich_stream_out(e, static_cast<uint32_t>(wparam), reinterpret_cast<vnp_editstream*>(lparam));
    case VNP_WM_KEYDOWN:
      if (on_key(h, e, wparam)) return 0;
      break;
    case VNP_WM_COPY: vnp_rich_copy(e); return 0;
    case VNP_WM_CUT:
      if (!e->read_only && vnp_rich_copy(e)) vnp_send(h, VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(u""));
      return 0;
    case VNP_WM_PASTE:
      if (!e->read_only) vnp_rich_paste(h, e);
      return 0;
    default: break;
  }
  return vnp_edit_proc(h, message, wparam, lparam);
}

}  // namespace

void vnp_rich_changed(vnp_hwnd h, vnp_edit_state* e, int32_t at, int32_t removed, int32_t inserted) {
  sync(e);
  e->rich->modified = true;
  e->rich->metrics_valid = false;
  vnp_edit_layout_edited(&e->layout, at, removed, inserted);
  vnp_invalidate(h, nullptr);
  notify_change(h, e->rich);
}

void vnp_rich_set_doc(vnp_hwnd h, vnp_edit_state* e, vn_rtf_doc* doc) {
  vnp_rich_state* r = e->rich;
  vnp_access_text(h, VNP_ACCESS_TEXT_DELETING, 0, r->doc.length);
  vn_rtf_history_clear(&r->history);
  vn_rtf_doc_free(&r->doc);
  r->doc = *doc;
  *doc = {};
  r->typing_set = false;
  sync(e);
  vnp_access_text(h, VNP_ACCESS_TEXT_INSERTED, 0, r->doc.length);
  e->layout.valid = false;
  e->layout.edited = false;
  vnp_edit_select(h, e, 0, 0);
  vnp_rich_changed(h, e, 0, 0, r->doc.length);
  r->modified = false;
}

bool vnp_rich_set_plain(vnp_hwnd h, vnp_edit_state* e, const char16_t* units, int32_t n, int64_t limit) {
  auto* text = static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  if (text == nullptr) return false;
  int32_t k = paragraphs_as_cr(units, n, text);
  if (k > limit) {
    k = static_cast<int32_t>(limit);
    if (k > 0 && vn_utf16_high(text[k - 1])) k--;
  }
  vn_rtf_doc d{};
  const bool ok = vn_rtf_doc_append(&d, text, k, &e->rich->base);
  free(text);
  if (ok) vnp_rich_set_doc(h, e, &d);
  return ok;
}

bool vnp_rich_register() { return vnp_class_register("RICHEDIT50W", 0, rich_proc) != VNP_CLASS_FAILED; }
