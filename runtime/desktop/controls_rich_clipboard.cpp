// The rich edit and the clipboard: a copy offers the selection as RTF and
// as text; a paste takes RTF first, and only once it passed the host's
// check (which refuses embedded objects, pictures and file references),
// else text.
#include <cstdlib>

#include "core/utf.h"
#include "desktop/controls_shared.h"
#include "desktop/controls_rich.h"

namespace {


// Clipboard RTF as a document; false when there is none or it is refused.
bool clipboard_doc(const vnp_rich_state* r, int32_t limit, vn_rtf_doc* out) {
  char* data = nullptr;
  size_t size = 0;
  if (r->paste_check == nullptr || vnp_clipboard_read_rtf(&data, &size) != VNP_CLIP_OK) return false;
  size_t n = 0;
  const bool ok = size <= INT64_MAX && r->paste_check(data, static_cast<int64_t>(size), &n) == 0 &&
                  vn_rtf_read(data, n, &r->base, limit, out) == 0;
  free(data);
  return ok;
}

// Pastes a document over the selection, cut to what the limit leaves.
void paste_doc(vnp_hwnd h, vnp_edit_state* e, vn_rtf_doc* piece) {
  vnp_rich_state* r = e->rich;
  const int32_t s = vnp_edit_sel_start(e), t = vnp_edit_sel_end(e);
  const int64_t room = static_cast<int64_t>(e->limit) - (r->doc.length - (t - s));
  const bool refused = piece->length > room;
  if (refused) {
    int32_t keep = room < 0 ? 0 : static_cast<int32_t>(room);
    if (keep > 0 && vn_utf16_high(piece->text[keep - 1])) keep--;
    vn_rtf_doc cut{};
    const bool ok = vn_rtf_doc_slice(piece, 0, keep, &cut);
    vn_rtf_doc_free(piece);
    *piece = cut;
    if (!ok) return;
  }
  if (piece->length > 0 || t > s) {
    vn_rtf_history_record(&r->history, &r->doc, s, t, piece->length, 0);
    if (vn_rtf_doc_splice(&r->doc, s, t, piece)) {
      vnp_rich_changed(h, e, s, t - s, piece->length);
      vnp_edit_select(h, e, s + piece->length, s + piece->length);
    } else {
      vn_rtf_history_clear(&r->history);  // the step just filed never happened
    }
  }
  if (refused) vnp_controls::command_parent(h, VNP_EN_MAXTEXT);
}

}  // namespace

bool vnp_rich_copy(const vnp_edit_state* e) {
  const int32_t s = vnp_edit_sel_start(e), t = vnp_edit_sel_end(e);
  if (s == t) return false;
  vn_rtf_doc piece{};
  if (!vn_rtf_doc_slice(&e->rich->doc, s, t, &piece)) return false;
  size_t size = 0;
  char* rtf = vn_rtf_write(&piece, &size);
  // The text with each paragraph break as CR LF, as the plain edit's.
  auto* text = static_cast<char16_t*>(malloc((static_cast<size_t>(t - s) * 2 + 1) * sizeof(char16_t)));
  int32_t n = 0;
  if (text != nullptr)
    for (int32_t i = s; i < t; i++) {
      text[n++] = e->text.units[i];
      if (e->text.units[i] == u'\r') text[n++] = u'\n';
    }
  const bool ok = rtf != nullptr && text != nullptr && vnp_clipboard_set_rtf(0, text, n, rtf, size);
  free(text);
  free(rtf);
  vn_rtf_doc_free(&piece);
  return ok;
}

void vnp_rich_paste(vnp_hwnd h, vnp_edit_state* e) {
  vn_rtf_doc piece{};
  // Read whole (the check bounds its size), then cut to the limit as typed
  // text is.
  if (clipboard_doc(e->rich, INT32_MAX, &piece)) {
    paste_doc(h, e, &piece);
    vn_rtf_doc_free(&piece);
    return;
  }
  int32_t n = 0;
  char16_t* text = vnp_clipboard_text(&n);
  if (text == nullptr) return;
  vnp_send(h, VNP_EM_REPLACESEL, 1, reinterpret_cast<int64_t>(text));
  free(text);
}
