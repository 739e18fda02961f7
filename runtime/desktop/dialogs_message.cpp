// Message boxes: a modal dialog of our own, owned by the program's window
// (transient for it, of the dialog type, in the modal state) and drawn with
// the text engine in the desktop's colours.  Its owner takes no input while
// it shows; the thread's other messages keep running, so the program's
// windows go on painting and their timers on firing.
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/backend.h"
#include "desktop/menu.h"
#include "platform/text.h"

namespace {

// vnp_message_box keeps the state of one dialog in a box on its stack: it wraps the text, lays out
// the client area, allocates the pixels, creates the window and then waits in vnp_desk_modal. The
// window procedure finds that box through the window's data, moves the focus, repaints, and
// records an answer with finish, which ends the wait. The order matters, since the layout needs
// the wrapped lines and the pixel buffer needs the layout's size. The answer is 1 for OK or Yes, 0
// for Cancel, No, Escape or closing, and -1 on failure.
constexpr char kClass[] = "VeltMessageBox";
constexpr uint32_t kStyle = 0x00C80000u;  // a caption with the close box, no sizing

// Sizes at 96 DPI.
constexpr int32_t kMargin = 16;
constexpr int32_t kIcon = 32;
constexpr int32_t kGap = 12;
constexpr int32_t kTextMax = 420;  // lines wrap beyond this width
constexpr int32_t kButtonMin = 80, kButtonHeight = 26, kButtonPad = 24;

enum icon_kind { ICON_INFO, ICON_ERROR, ICON_WARNING };
struct icon_look {
  uint32_t color;
  char16_t glyph;
};
// Indexed by icon_kind, so the order here must follow the enum.
constexpr icon_look kIcons[] = {{0x1E6FD9, u'i'}, {0xD13438, u'\u00D7'}, {0xE0A000, u'!'}};

struct button {
  const char16_t* label;
  int32_t result;
};
constexpr button kOk{u"OK", 1}, kCancel{u"Cancel", 0}, kYes{u"Yes", 1}, kNo{u"No", 0};

// The kinds: icon, buttons and the default one.
struct box_kind {
  icon_kind icon;
  // Loops over the buttons stop at count, so the empty second entry of a one-button kind, whose
  // label is null, is never measured or drawn.
  button buttons[2];
  int32_t count, default_button;
};
// Indexed by the caller's kind, 0 to 3. The two-button kinds start with the focus on index 1, so
// Return pressed at once gives Cancel or No.
constexpr box_kind kKinds[] = {
    {ICON_INFO, {kOk, {}}, 1, 0},
    {ICON_ERROR, {kOk, {}}, 1, 0},
    {ICON_WARNING, {kOk, kCancel}, 2, 1},
    {ICON_WARNING, {kYes, kNo}, 2, 1},
};

// Colours by appearance: light, dark, high contrast.
struct scheme {
  uint32_t background, text, button, button_text, focus, border;
};
constexpr scheme kSchemes[] = {
    {0xF0F0F0, 0x000000, 0xFDFDFD, 0x000000, 0x0067C0, 0xADADAD},
    {0x2B2B2B, 0xFFFFFF, 0x3C3C3C, 0xFFFFFF, 0x4CC2FF, 0x5A5A5A},
    {0x000000, 0xFFFFFF, 0x000000, 0xFFFFFF, 0x1AEBFF, 0xFFFFFF},
};

// A slice of the box's text in UTF-16 units; the characters are not copied.
struct line {
  int32_t start, length;
};

// The text is borrowed from the caller and must last until the box closes; lines and pixels are
// allocated for the box and freed at the end of vnp_message_box.
struct box {
  const box_kind* kind;
  const char16_t* text;
  line* lines;
  int32_t line_count;
  vnp_font* font;
  const scheme* colors;
  int32_t dpi, width, height, line_height;
  vnp_rect buttons[2];  // in the client area
  // focus is the button Return chooses; pressed is the one the mouse went down on, or -1.
  int32_t focus, pressed;
  uint32_t* pixels;
  vnp_hwnd hwnd;
  bool done;
  int32_t result;
};

int32_t scaled(const box& b, int32_t v) { return vnp_mul_div(v, b.dpi, 96); }

// A missing font, an empty run or a failed measurement counts as width 0.
int32_t width_of(const box& b, const char16_t* s, int32_t n) {
  int32_t w = 0;
  return b.font != nullptr && n > 0 && vnp_text_measure(b.font, s, n, &w) ? w : 0;
}

// Breaks the text into lines at its line ends and, where a line is wider
// than the box allows, at the last space that fits (or anywhere when none
// does); the widest line's width.
int32_t wrap(box& b) {
  const int32_t n = static_cast<int32_t>(std::char_traits<char16_t>::length(b.text));
  // Each pass below moves at forward by one or more, from 0 up to n at the furthest, so n + 1
  // entries are enough.
  b.lines = static_cast<line*>(malloc((static_cast<size_t>(n) + 1) * sizeof(line)));
  if (b.lines == nullptr) return -1;
  const int32_t limit = scaled(b, kTextMax);
  int32_t widest = 0;
  // The bound includes n so that an empty text, or one ending in a line feed, still gets its last,
  // empty line.
  for (int32_t at = 0; at <= n;) {
    int32_t end = at;
    while (end < n && b.text[end] != u'\n') end++;
    int32_t stop = end;
    if (width_of(b, b.text + at, end - at) > limit) {
      // One character is taken even if it alone is too wide; otherwise at would never advance.
      int32_t fit = at + 1;
      while (fit < end && width_of(b, b.text + at, fit + 1 - at) <= limit) fit++;
      stop = fit;
      // The search starts at the first character that did not fit, since a space there lets the
      // whole run stay. With room for seven characters of "one two three", fit is 7, the space,
      // and the line is "one two".
      for (int32_t k = fit; k > at; k--)
        if (b.text[k] == u' ') {
          stop = k;
          break;
        }
    }
    int32_t length = stop - at;
    if (length > 0 && b.text[at + length - 1] == u'\r') length--;
    b.lines[b.line_count++] = {at, length};
    const int32_t w = width_of(b, b.text + at, length);
    if (w > widest) widest = w;
    // The space at a break and the line feed at a line end are skipped; a break inside a word
    // resumes at the very character that did not fit.
    at = stop < end && b.text[stop] == u' ' ? stop + 1 : stop == end ? end + 1 : stop;
  }
  return widest;
}

void fill(box& b, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color) {
  for (int32_t y = y0 < 0 ? 0 : y0; y < y1 && y < b.height; y++)
    for (int32_t x = x0 < 0 ? 0 : x0; x < x1 && x < b.width; x++) b.pixels[y * b.width + x] = 0xFF000000u | color;
}

// Works in doubled coordinates, so that pixel centres stay whole numbers. For d = 32 the corner
// pixel gives 961 + 961, above 1024, and stays out; x = 0, y = 15 gives 961 + 1 and is in. Only
// the right and bottom edges are clipped, so x0 and y0 must not be negative.
void disc(box& b, int32_t x0, int32_t y0, int32_t d, uint32_t color) {
  const int64_t r2 = int64_t{d} * d;
  for (int32_t y = 0; y < d; y++)
    for (int32_t x = 0; x < d; x++) {
      const int64_t dx = 2 * x + 1 - d, dy = 2 * y + 1 - d;
      if (dx * dx + dy * dy <= r2 && x0 + x < b.width && y0 + y < b.height)
        b.pixels[(y0 + y) * b.width + x0 + x] = 0xFF000000u | color;
    }
}

void render(box& b) {
  const scheme& c = *b.colors;
  fill(b, 0, 0, b.width, b.height, c.background);
  const vnp_text_target target{b.pixels, b.width, b.height, int64_t{b.width} * 4};
  const int32_t margin = scaled(b, kMargin), icon = scaled(b, kIcon);
  const icon_look& look = kIcons[b.kind->icon];
  disc(b, margin, margin, icon, look.color);
  if (b.font == nullptr) return;
  vnp_text_draw(b.font, &look.glyph, 1, target, margin + (icon - width_of(b, &look.glyph, 1)) / 2,
                margin + (icon - b.line_height) / 2, 0xFFFFFF, nullptr);
  const int32_t text_x = margin + icon + scaled(b, kGap);
  for (int32_t i = 0; i < b.line_count; i++)
    vnp_text_draw(b.font, b.text + b.lines[i].start, b.lines[i].length, target, text_x, margin + i * b.line_height,
                  c.text, nullptr);
  for (int32_t i = 0; i < b.kind->count; i++) {
    const vnp_rect& r = b.buttons[i];
    // The border is a full rectangle with the button's face filled over it, inset by 2 pixels with
    // the focus and by 1 without.
    fill(b, r.left, r.top, r.right, r.bottom, i == b.focus ? c.focus : c.border);
    fill(b, r.left + (i == b.focus ? 2 : 1), r.top + (i == b.focus ? 2 : 1), r.right - (i == b.focus ? 2 : 1),
         r.bottom - (i == b.focus ? 2 : 1), c.button);
    const char16_t* label = b.kind->buttons[i].label;
    const int32_t n = static_cast<int32_t>(std::char_traits<char16_t>::length(label));
    vnp_text_draw(b.font, label, n, target, (r.left + r.right - width_of(b, label, n)) / 2,
                  (r.top + r.bottom - b.line_height) / 2, c.button_text, nullptr);
  }
}

// The client size, with the buttons placed at the bottom right.
void lay_out(box& b, int32_t text_width) {
  const int32_t margin = scaled(b, kMargin), icon = scaled(b, kIcon), gap = scaled(b, kGap);
  const int32_t text_height = b.line_count * b.line_height;
  const int32_t bh = scaled(b, kButtonHeight);
  // All buttons share one width, that of the widest label plus its padding, but no less than the
  // minimum.
  int32_t bw = scaled(b, kButtonMin);
  for (int32_t i = 0; i < b.kind->count; i++) {
    const char16_t* label = b.kind->buttons[i].label;
    const int32_t w =
        width_of(b, label, static_cast<int32_t>(std::char_traits<char16_t>::length(label))) + scaled(b, kButtonPad);
    if (w > bw) bw = w;
  }
  const int32_t row = b.kind->count * bw + (b.kind->count - 1) * gap;
  const int32_t content = icon + gap + text_width;
  b.width = 2 * margin + (content > row ? content : row);
  const int32_t top = margin + (text_height > icon ? text_height : icon) + 2 * gap;
  b.height = top + bh + margin;
  for (int32_t i = 0; i < b.kind->count; i++) {
    // Counts back from the right margin. At 96 DPI, two 80-pixel buttons in a box 204 wide have
    // right edges at 96 and 188, with the gap of 12 between them.
    const int32_t right = b.width - margin - (b.kind->count - 1 - i) * (bw + gap);
    b.buttons[i] = {right - bw, top, right, top + bh};
  }
}

// The first answer stands: a later close or destroy message cannot overwrite a button's result.
void finish(box& b, int32_t result) {
  if (b.done) return;
  b.done = true;
  b.result = result;
}

void redraw(box& b) {
  render(b);
  vnp_window_present(b.hwnd, b.pixels, b.width, b.height, int64_t{b.width} * 4, nullptr, false);
}

int32_t button_at(const box& b, int64_t lparam) {
  const vnp_point p{vnp_lparam_x(lparam), vnp_lparam_y(lparam)};
  for (int32_t i = 0; i < b.kind->count; i++)
    if (vnp_rect_contains(b.buttons[i], p)) return i;
  return -1;
}

int64_t box_proc(vnp_hwnd h, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (message == VNP_WM_NCCREATE) {
    const auto* p = reinterpret_cast<const vnp_create_params*>(lparam);
    vnp_window_set_data(h, reinterpret_cast<uintptr_t>(p->param));
    return 1;
  }
  auto* b = reinterpret_cast<box*>(vnp_window_data(h));
  // The data is null before VNP_WM_NCCREATE has stored the box and again once vnp_message_box has
  // cleared it.
  if (b == nullptr) return vnp_default_proc(h, message, wparam, lparam);
  switch (message) {
    case VNP_WM_PAINT: {
      vnp_rect area;
      if (vnp_paint_begin(h, &area)) {
        redraw(*b);
        vnp_paint_end(h);
      }
      return 0;
    }
    case VNP_WM_KEYDOWN:
      if (wparam == VNP_VK_RETURN) {
        finish(*b, b->kind->buttons[b->focus].result);
      } else if (wparam == VNP_VK_ESCAPE) {
        finish(*b, 0);
      } else if (wparam == VNP_VK_TAB || wparam == VNP_VK_LEFT || wparam == VNP_VK_RIGHT) {
        // Left steps by count - 1, which is one back modulo count and avoids a negative remainder;
        // with a single button the focus stays at 0.
        const int32_t step = wparam == VNP_VK_LEFT ? b->kind->count - 1 : 1;
        b->focus = (b->focus + step) % b->kind->count;
        redraw(*b);
      }
      return 0;
    case VNP_WM_LBUTTONDOWN:
      b->pressed = button_at(*b, lparam);
      if (b->pressed >= 0) {
        b->focus = b->pressed;
        redraw(*b);
      }
      return 0;
    case VNP_WM_LBUTTONUP:
      // A click counts only when the button is released over the same one it was pressed on.
      if (b->pressed >= 0 && button_at(*b, lparam) == b->pressed) finish(*b, b->kind->buttons[b->pressed].result);
      b->pressed = -1;
      return 0;
    // Closing only records the answer; vnp_message_box destroys the window after its wait has
    // ended.
    case VNP_WM_CLOSE: finish(*b, 0); return 0;
    case VNP_WM_DESTROY: finish(*b, 0); return 0;
    default: return vnp_default_proc(h, message, wparam, lparam);
  }
}

bool box_done(void* arg) { return static_cast<box*>(arg)->done; }

}  // namespace

// The owner must be a top-level window and kind one of 0 to 3; otherwise the result is -1 and
// nothing is shown.
int32_t vnp_message_box(vnp_hwnd owner, const char16_t* title, const char16_t* text, int32_t kind) {
  if (kind < 0 || kind > 3 || title == nullptr || text == nullptr || vnp_window_root(owner) != owner ||
      vnp_class_register(kClass, 0, box_proc) == VNP_CLASS_FAILED)
    return -1;
  box b{};
  b.kind = &kKinds[kind];
  b.text = text;
  b.dpi = vnp_window_dpi(owner);
  b.font = vnp_menu_font(b.dpi);
  b.line_height = b.font != nullptr ? vnp_font_height(b.font) : scaled(b, 16);
  vnp_desktop_settings s{};
  vnp_desktop_settings_read(&s);
  // High contrast takes precedence over dark.
  b.colors = &kSchemes[s.high_contrast ? 2 : s.dark ? 1 : 0];
  b.focus = b.kind->default_button;
  b.pressed = -1;
  const int32_t text_width = wrap(b);
  if (text_width < 0) return -1;
  lay_out(b, text_width);
  b.pixels = static_cast<uint32_t*>(malloc(static_cast<size_t>(b.width) * b.height * 4));
  // Centred over the owner.
  vnp_rect o{}, outer{0, 0, b.width, b.height};
  vnp_window_rect(owner, &o);
  // The layout gives the client size while the window is created by its outer size, so the frame
  // is added before centring.
  vnp_frame_adjust(&outer, kStyle, VNP_WS_EX_DLGMODALFRAME, b.dpi);
  const int32_t ow = outer.right - outer.left, oh = outer.bottom - outer.top;
  vnp_create_params p{
      kClass, title, kStyle, VNP_WS_EX_DLGMODALFRAME, (o.left + o.right - ow) / 2, (o.top + o.bottom - oh) / 2, ow, oh,
      0,      owner, &b};
  b.hwnd = b.pixels != nullptr ? vnp_window_create(&p) : 0;
  int32_t result = -1;
  if (b.hwnd != 0) {
    vnp_window_show(b.hwnd, VNP_SW_SHOW);
    // There is no time limit, so anything but 1 means the wait broke off, for instance on a quit
    // message, and b.result holds no answer.
    const int waited = vnp_desk_modal(box_done, &b, -1, b.hwnd);
    result = waited == 1 ? b.result : -1;
    // Detaches the box first, so that the messages of the destruction go to the default procedure.
    vnp_window_set_data(b.hwnd, 0);
    vnp_window_destroy(b.hwnd);
    // The owner takes the focus back, as it had it before.
    if (vnp_window_valid(owner) && vnp_window_visible(owner)) vnp_window_show(owner, VNP_SW_SHOW);
  }
  free(b.pixels);
  free(b.lines);
  return result;
}
