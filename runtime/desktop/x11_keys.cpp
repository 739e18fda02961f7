// Keys on X: the virtual key of a keycode, the text a press types, and the
// input method's context with its composition callbacks.
#include <cstring>
#include <cwchar>

#include "core/utf.h"
#include "desktop/x11.h"

namespace {

// Virtual keys by the position of the key on a US keyboard, for keys whose
// first-level symbol is not a Latin letter or digit.  Keycodes are the
// server's (the kernel's scan codes plus 8).
struct key_position {
  uint8_t keycode;
  uint8_t vk;
};
// Letters and digits are listed too, for layouts whose own symbol there is something else: keycode
// 24 gives 0x51 under a Cyrillic layout. The table is searched from the start, and a keycode
// missing from it ends as virtual key 0.
const key_position kPositions[] = {
    {9, 0x1B},   {10, 0x31},  {11, 0x32},  {12, 0x33},  {13, 0x34},  {14, 0x35},  {15, 0x36},  {16, 0x37},  {17, 0x38},
    {18, 0x39},  {19, 0x30},  {20, 0xBD},  {21, 0xBB},  {22, 0x08},  {23, 0x09},  {24, 0x51},  {25, 0x57},  {26, 0x45},
    {27, 0x52},  {28, 0x54},  {29, 0x59},  {30, 0x55},  {31, 0x49},  {32, 0x4F},  {33, 0x50},  {34, 0xDB},  {35, 0xDD},
    {36, 0x0D},  {37, 0xA2},  {38, 0x41},  {39, 0x53},  {40, 0x44},  {41, 0x46},  {42, 0x47},  {43, 0x48},  {44, 0x4A},
    {45, 0x4B},  {46, 0x4C},  {47, 0xBA},  {48, 0xDE},  {49, 0xC0},  {50, 0xA0},  {51, 0xDC},  {52, 0x5A},  {53, 0x58},
    {54, 0x43},  {55, 0x56},  {56, 0x42},  {57, 0x4E},  {58, 0x4D},  {59, 0xBC},  {60, 0xBE},  {61, 0xBF},  {62, 0xA1},
    {63, 0x6A},  {64, 0xA4},  {65, 0x20},  {66, 0x14},  {67, 0x70},  {68, 0x71},  {69, 0x72},  {70, 0x73},  {71, 0x74},
    {72, 0x75},  {73, 0x76},  {74, 0x77},  {75, 0x78},  {76, 0x79},  {77, 0x90},  {78, 0x91},  {79, 0x67},  {80, 0x68},
    {81, 0x69},  {82, 0x6D},  {83, 0x64},  {84, 0x65},  {85, 0x66},  {86, 0x6B},  {87, 0x61},  {88, 0x62},  {89, 0x63},
    {90, 0x60},  {91, 0x6E},  {94, 0xE2},  {95, 0x7A},  {96, 0x7B},  {104, 0x0D}, {105, 0xA3}, {106, 0x6F}, {107, 0x2C},
    {108, 0xA5}, {110, 0x24}, {111, 0x26}, {112, 0x21}, {113, 0x25}, {114, 0x27}, {115, 0x23}, {116, 0x28}, {117, 0x22},
    {118, 0x2D}, {119, 0x2E}, {127, 0x13}, {133, 0x5B}, {134, 0x5C}, {135, 0x5D},
};

// Keysyms without an input method: Latin-1 as it is, Unicode keysyms by
// their code point.
uint32_t keysym_scalar(KeySym ks) {
  // The gap from 0x7F to 0x9F leaves out control codes. Function keysyms such as Return (0xFF0D)
  // match neither range and yield 0, meaning no text.
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) return static_cast<uint32_t>(ks);
  // These keysyms are the code point plus 0x01000000, so 0x010020AC becomes 0x20AC, the euro sign.
  if (ks >= 0x01000100 && ks <= 0x0110FFFF) return static_cast<uint32_t>(ks - 0x01000000);
  return 0;
}

// Decodes at most max scalars from len bytes and returns how many were written; the input needs no
// terminating zero.
int utf8_scalars(const char* s, int len, uint32_t* out, int max) {
  int n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  for (int i = 0; i < len && n < max;) {
    uint32_t c = p[i];
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
    i++;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x02, becomes 0x82, then 0x20AC. A
    // byte that is no continuation is left unread, so the outer loop takes it as the start of the
    // next character.
    for (; more > 0 && i < len && (p[i] & 0xC0) == 0x80; more--) c = c << 6 | (p[i++] & 0x3F);
    // A count still above zero means the sequence was cut short, and one U+FFFD stands for it.
    out[n++] = more == 0 ? c : 0xFFFD;
  }
  return n;
}

// ---- Composition callbacks (on-the-spot preedit) ----

void enqueue(void* t, const vnp_queued& q) { vnp_desk_enqueue(static_cast<vnp_desk_thread*>(t), q); }

// The composition goes with its text in UTF-16.
void queue_ime(vnp_x11_window* xw, int32_t phase) {
  // A scalar beyond U+FFFF takes two UTF-16 units, hence twice the scalar limit.
  char16_t text[2 * kVnpPreeditMax];
  const int32_t n = vnp_x11_utf16(xw->preedit.text, xw->preedit.count, text, 2 * kVnpPreeditMax);
  vnp_desk_ime_entries(xw->win->handle, phase, vnp_preedit_caret_units(&xw->preedit), text, n, enqueue, xw->thread->t);
}

int preedit_start(XIC, XPointer client, XPointer) {
  auto* xw = reinterpret_cast<vnp_x11_window*>(client);
  xw->preedit = {};
  xw->preedit.active = true;
  queue_ime(xw, VNP_IME_START);
  return -1;  // no limit on the composition's length
}

// Xlib calls these with the context as its first argument.
void preedit_done(XIM, XPointer client, XPointer) {
  auto* xw = reinterpret_cast<vnp_x11_window*>(client);
  // Cleared before queueing, so the end entry carries no leftover composition text.
  xw->preedit = {};
  queue_ime(xw, VNP_IME_END);
}

// The changed piece's text in characters, in the locale's encoding or wide.
int draw_text(const XIMText* t, uint32_t* out, int max) {
  // An input method sends a null text to delete only; the caller then replaces its range with zero
  // characters.
  if (t == nullptr || t->length == 0) return 0;
  int n = 0;
  if (t->encoding_is_wchar) {
    for (; n < t->length && n < max && t->string.wide_char != nullptr; n++)
      out[n] = static_cast<uint32_t>(t->string.wide_char[n]);
    return n;
  }
  const char* s = t->string.multi_byte;
  if (s == nullptr) return 0;
  mbstate_t state{};
  size_t left = strlen(s);
  // The length counts characters while left counts bytes, so both have to bound the loop.
  while (n < t->length && n < max && left > 0) {
    wchar_t wc;
    size_t used = mbrtowc(&wc, s, left, &state);
    // mbrtowc reports invalid or incomplete input as huge size_t values, which exceed left; zero
    // is a null character. Either way the characters decoded so far are kept.
    if (used == 0 || used > left) break;
    out[n++] = static_cast<uint32_t>(wc);
    s += used;
    left -= used;
  }
  return n;
}

void preedit_draw(XIM, XPointer client, XPointer data) {
  auto* xw = reinterpret_cast<vnp_x11_window*>(client);
  const auto* d = reinterpret_cast<const XIMPreeditDrawCallbackStruct*>(data);
  uint32_t text[kVnpPreeditMax];
  const int n = draw_text(d->text, text, kVnpPreeditMax);
  vnp_preedit_change(&xw->preedit, d->chg_first, d->chg_length, text, n, d->caret);
  queue_ime(xw, VNP_IME_UPDATE);
}

void preedit_caret(XIM, XPointer client, XPointer data) {
  auto* xw = reinterpret_cast<vnp_x11_window*>(client);
  auto* d = reinterpret_cast<XIMPreeditCaretCallbackStruct*>(data);
  // Replacing nothing with nothing at 0 passes on just the new caret position.
  vnp_preedit_change(&xw->preedit, 0, 0, nullptr, 0, d->position);
  queue_ime(xw, VNP_IME_UPDATE);
}

}  // namespace

// Returns the units written, without a terminator.
int32_t vnp_x11_utf16(const uint32_t* text, int32_t n, char16_t* out, int32_t cap) {
  int32_t k = 0;
  for (int32_t i = 0; i < n; i++) {
    char16_t units[2];
    const int m = vn_utf16_put(text[i], units);
    // Stops before a character that would not fit whole, so a surrogate pair is never split: two
    // emoji with a cap of 3 give 2 units.
    if (k + m > cap) break;
    for (int j = 0; j < m; j++) out[k++] = units[j];
  }
  return k;
}

uint32_t vnp_x11_virtual_key(vnp_x11_thread* xt, XKeyEvent* ev) {
  // XKB keeps the active layout group in bits 13 and 14 of the state: 0x2010 means group 1.
  const unsigned group = (ev->state >> 13) & 3;
  // Level 0 ignores Shift, so a key has the same virtual key shifted or not.
  const KeySym ks = vnp_x.XkbKeycodeToKeysym(xt->d.dpy, static_cast<KeyCode>(ev->keycode), group, 0);
  // Letters follow the layout, not the position: keycode 24 on a French layout gives 'A'. Its
  // keycode 10 gives an ampersand, passes these tests and gets 0x31 from the table.
  if (ks >= XK_a && ks <= XK_z) return static_cast<uint32_t>('A' + (ks - XK_a));
  if (ks >= XK_A && ks <= XK_Z) return static_cast<uint32_t>(ks);
  if (ks >= XK_0 && ks <= XK_9) return static_cast<uint32_t>(ks);
  for (const key_position& k : kPositions)
    if (k.keycode == ev->keycode) return k.vk;
  return 0;
}

int vnp_x11_key_text(vnp_x11_window* xw, XKeyEvent* ev, uint32_t* out, int max) {
  char buf[256];
  KeySym ks = NoSymbol;
  if (xw->ic != nullptr) {
    Status status = 0;
    int len = vnp_x.Xutf8LookupString(xw->ic, ev, buf, sizeof buf, &ks, &status);
    // With any other status there is no text in buf; on overflow len is the size needed, not the
    // bytes stored, so it must not reach the decoder.
    if (status != XLookupChars && status != XLookupBoth) return 0;
    return utf8_scalars(buf, len, out, max);
  }
  // Only the keysym is used here; the bytes in buf are ignored.
  vnp_x.XLookupString(ev, buf, sizeof buf, &ks, nullptr);
  const uint32_t c = keysym_scalar(ks);
  if (c == 0 || max < 1) return 0;
  out[0] = c;
  return 1;
}

// On each early return xw->ic is left as it was; while it is null, vnp_x11_key_text falls back to
// plain keysyms.
void vnp_x11_ic_create(vnp_x11_window* xw) {
  XIM im = xw->thread->im;
  if (im == nullptr) return;
  XIMStyles* styles = nullptr;
  // XGetIMValues returns null on success, otherwise the name of the argument that failed.
  if (vnp_x.XGetIMValues(im, XNQueryInputStyle, &styles, nullptr) != nullptr || styles == nullptr) return;
  // The composition on the spot, reported to the program, when the input
  // method offers it; else the input method shows it itself.
  const XIMStyle wanted[] = {XIMPreeditCallbacks | XIMStatusNothing, XIMPreeditCallbacks | XIMStatusNone,
                             XIMPreeditNothing | XIMStatusNothing, XIMPreeditNone | XIMStatusNone};
  XIMStyle style = 0;
  // The outer loop runs in order of preference, and the first match stops later ones because style
  // is then no longer zero.
  for (XIMStyle w : wanted)
    for (unsigned short i = 0; i < styles->count_styles && style == 0; i++)
      if (styles->supported_styles[i] == w) style = w;
  vnp_x.XFree(styles);
  if (style == 0) return;
  const Window xid = xw->xid;
  if (style & XIMPreeditCallbacks) {
    // The start callback returns a value, so it takes the XICCallback type, unlike the other
    // three. All four receive xw as client data, so the window must outlive the context.
    XICCallback start{reinterpret_cast<XPointer>(xw), preedit_start};
    XIMCallback done{reinterpret_cast<XPointer>(xw), preedit_done};
    XIMCallback draw{reinterpret_cast<XPointer>(xw), preedit_draw};
    XIMCallback caret{reinterpret_cast<XPointer>(xw), preedit_caret};
    // The list holds pointers to these local structures, so the context has to be created while
    // they are still in scope.
    XVaNestedList attrs =
        vnp_x.XVaCreateNestedList(0, XNPreeditStartCallback, &start, XNPreeditDoneCallback, &done,
                                  XNPreeditDrawCallback, &draw, XNPreeditCaretCallback, &caret, nullptr);
    xw->ic = vnp_x.XCreateIC(im, XNInputStyle, style, XNClientWindow, xid, XNFocusWindow, xid, XNPreeditAttributes,
                             attrs, nullptr);
    vnp_x.XFree(attrs);
  } else {
    xw->ic = vnp_x.XCreateIC(im, XNInputStyle, style, XNClientWindow, xid, XNFocusWindow, xid, nullptr);
  }
}
