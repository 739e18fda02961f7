// The desktop's own controls: the edit (class "EDIT"), the rich edit
// ("RICHEDIT50W"), the list box ("LISTBOX"), the tree view
// ("SysTreeView32") and the static label ("STATIC"), with the classic
// controls' messages, styles, records and notifications, and the drawing
// context their owner-drawn rows and colour messages hand out.  Each is a
// window class registered once per process.
#pragma once

#include "desktop/desktop.h"

// ---- Controls: the edit ------------------------------------------------------

// Our edit control, a child window of the class "EDIT" with the classic
// edit's messages, styles and notifications.  Its text is UTF-16, so every
// offset is in UTF-16 units.
enum : uint32_t {
  VNP_EM_GETSEL = 0x00B0,  // wParam, lParam: uint32_t* start, end (or null)
  VNP_EM_SETSEL = 0x00B1,  // start, end; start -1 removes the selection, end -1 is the end
  VNP_EM_REPLACESEL = 0x00C2,  // wParam: undo allowed, lParam: NUL-terminated UTF-16
  VNP_EM_LIMITTEXT = 0x00C5,   // 0: the largest limit
  VNP_EM_CANUNDO = 0x00C6,
  VNP_EM_UNDO = 0x00C7,
  VNP_EM_EMPTYUNDOBUFFER = 0x00CD,
  VNP_EM_SETREADONLY = 0x00CF,
  VNP_EM_GETLIMITTEXT = 0x00D5,
  VNP_EM_SETWORDBREAKPROC = 0x00D0,  // lParam: a vnp_word_break_proc, or null for the control's own
};
// Where words begin and end: the boundary at or before `at` (direction -1)
// or the first one after it (1); -1 when it cannot tell, and the control
// falls back to its own rule.
typedef int32_t (*vnp_word_break_proc)(const char16_t* text, int32_t length, int32_t at, int32_t direction);
// Notifications: WM_COMMAND to the parent, wParam (code << 16), lParam the control.
enum : uint32_t {
  VNP_EN_SETFOCUS = 0x0100,
  VNP_EN_KILLFOCUS = 0x0200,
  VNP_EN_CHANGE = 0x0300,
  VNP_EN_MAXTEXT = 0x0501,
};
enum : uint32_t {
  VNP_ES_MULTILINE = 0x0004,
  VNP_ES_PASSWORD = 0x0020,
  VNP_ES_AUTOVSCROLL = 0x0040,
  VNP_ES_AUTOHSCROLL = 0x0080,
  VNP_ES_READONLY = 0x0800,
  VNP_ES_WANTRETURN = 0x1000,
};
constexpr uint32_t kVnpEditMaxLimit = 0x7FFFFFFE;
constexpr uint32_t kVnpEditDefaultLimit = 30000;
constexpr char16_t kVnpPasswordChar = u'\u25CF';

// Registers the class "EDIT" (once per process; true when it exists).
bool vnp_edit_register();

// ---- Controls: the rich edit -------------------------------------------------

// Our rich edit, a child window of the class "RICHEDIT50W": the edit's
// caret, selection, pointer and menu over a document of runs of character
// formats, whose paragraph break is one CR.  Besides the edit's messages it
// answers these (structures by address).
enum : uint32_t {
  VNP_EM_GETMODIFY = 0x00B8,
  VNP_EM_SETMODIFY = 0x00B9,      // wParam: the flag
  VNP_EM_EXGETSEL = 0x0434,       // lParam: vnp_charrange*
  VNP_EM_EXLIMITTEXT = 0x0435,    // lParam: the limit (0: 65,536)
  VNP_EM_EXSETSEL = 0x0437,       // lParam: vnp_charrange*; {0, -1} all, {-1, x} none
  VNP_EM_GETCHARFORMAT = 0x043A,  // wParam: VNP_SCF_*, lParam: vnp_charformat*; the uniform mask
  VNP_EM_GETEVENTMASK = 0x043B,
  VNP_EM_SETCHARFORMAT = 0x0444,  // wParam: VNP_SCF_*, lParam: vnp_charformat*; 1 done
  VNP_EM_SETEVENTMASK = 0x0445,   // lParam: VNP_ENM_*; the old mask
  VNP_EM_SETPASTECHECK = 0x0446,  // lParam: a vnp_rtf_check_proc, or null: RTF is never pasted
  VNP_EM_STREAMIN = 0x0449,       // wParam: VNP_SF_*, lParam: vnp_editstream*; units read
  VNP_EM_STREAMOUT = 0x044A,      // wParam: VNP_SF_*, lParam: vnp_editstream*; bytes written
  VNP_EM_GETTEXTRANGE = 0x044B,   // lParam: vnp_textrange*; units copied
  VNP_EM_REDO = 0x0454,
  VNP_EM_CANREDO = 0x0455,
  VNP_EM_GETTEXTEX = 0x045E,        // wParam: vnp_gettextex*, lParam: the buffer; units copied
  VNP_EM_GETTEXTLENGTHEX = 0x045F,  // wParam: vnp_gettextlengthex*
};
// Where the host decides which clipboard RTF a paste takes (the place of
// an OLE callback's data query): 0 when the RTF may be read, *n then the
// bytes of it to read; anything else refuses it and the paste takes text.
typedef int32_t (*vnp_rtf_check_proc)(const char* data, int64_t length, size_t* n);
enum : uint32_t {
  VNP_SCF_DEFAULT = 0,
  VNP_SCF_SELECTION = 1,
  VNP_CFM_BOLD = 1,
  VNP_CFM_ITALIC = 2,
  VNP_CFM_UNDERLINE = 4,
  VNP_CFM_STRIKEOUT = 8,
  VNP_CFM_FACE = 0x20000000u,
  VNP_CFM_COLOR = 0x40000000u,
  VNP_CFM_SIZE = 0x80000000u,
  VNP_CFE_AUTOCOLOR = 0x40000000u,  // an effect: the colour is the desktop's text colour
  VNP_ENM_CHANGE = 1,
  VNP_SF_TEXT = 1,
  VNP_SF_RTF = 2,
  VNP_SF_RTFNOOBJS = 3,
  VNP_SF_UNICODE = 0x10,
  VNP_GT_USECRLF = 1,
  VNP_GT_SELECTION = 2,
  VNP_GTL_USECRLF = 1,
  VNP_GTL_PRECISE = 2,
  VNP_GTL_NUMCHARS = 8,
  VNP_CP_UTF16 = 1200,
};
// A character format: mask says which parts are set (or, read back, which
// are the same over the whole selection); colour 0x00BBGGRR; height in
// twips (1/20 point).
struct vnp_charformat {
  uint32_t mask, effects;
  int32_t height;
  uint32_t color;
  char16_t face[32];
};
struct vnp_charrange {
  int32_t min, max;
};
struct vnp_textrange {
  vnp_charrange range;  // max -1: the end
  char16_t* text;       // room for the range and a NUL
};
struct vnp_gettextex {
  uint32_t bytes;  // the buffer's size
  uint32_t flags;  // VNP_GT_*
  uint32_t codepage;
};
struct vnp_gettextlengthex {
  uint32_t flags;  // VNP_GTL_*
  uint32_t codepage;
};
// Streaming: the callback hands over (in) or takes (out) up to count bytes
// and reports how many in *done; anything but 0 stops the stream and is
// left in error.
typedef uint32_t (*vnp_stream_callback)(uintptr_t cookie, uint8_t* bytes, int32_t count, int32_t* done);
struct vnp_editstream {
  uintptr_t cookie;
  uint32_t error;
  vnp_stream_callback callback;
};

// Registers the class "RICHEDIT50W" (once per process; true when it exists).
bool vnp_rich_register();

// ---- Controls: the list box, the tree view and the static label ----------------

// Our list box (class "LISTBOX"), tree view (class "SysTreeView32") and
// static label (class "STATIC"), with the classic controls' messages,
// styles, records and notifications.  Texts are UTF-16.  A disabled
// control (vnp_window_enable) ignores input.
enum : uint32_t {
  VNP_LB_ADDSTRING = 0x0180,
  VNP_LB_DELETESTRING = 0x0182,
  VNP_LB_SELITEMRANGEEX = 0x0183,
  VNP_LB_RESETCONTENT = 0x0184,
  VNP_LB_SETSEL = 0x0185,
  VNP_LB_SETCURSEL = 0x0186,
  VNP_LB_GETSEL = 0x0187,
  VNP_LB_GETCURSEL = 0x0188,
  VNP_LB_GETTEXT = 0x0189,
  VNP_LB_GETTEXTLEN = 0x018A,
  VNP_LB_GETCOUNT = 0x018B,
  VNP_LB_SELECTSTRING = 0x018C,
  VNP_LB_GETTOPINDEX = 0x018E,
  VNP_LB_GETSELCOUNT = 0x0190,
  VNP_LB_GETSELITEMS = 0x0191,
  VNP_LB_SETTOPINDEX = 0x0197,
  VNP_LB_GETITEMRECT = 0x0198,
  VNP_LB_GETITEMDATA = 0x0199,
  VNP_LB_SETITEMDATA = 0x019A,
  VNP_LB_SELITEMRANGE = 0x019B,
  VNP_LB_SETCARETINDEX = 0x019E,
  VNP_LB_GETCARETINDEX = 0x019F,
  VNP_LB_SETITEMHEIGHT = 0x01A0,
  VNP_LB_GETITEMHEIGHT = 0x01A1,
};
constexpr int64_t kVnpLbErr = -1;
enum : uint32_t { VNP_LBN_SELCHANGE = 1, VNP_LBN_DBLCLK = 2 };
enum : uint32_t {
  VNP_LBS_NOTIFY = 0x0001,
  VNP_LBS_OWNERDRAWFIXED = 0x0010,
  VNP_LBS_HASSTRINGS = 0x0040,
  VNP_LBS_NOINTEGRALHEIGHT = 0x0100,
  VNP_LBS_EXTENDEDSEL = 0x0800,
  VNP_SS_LEFTNOWORDWRAP = 0x000C,
  VNP_SS_NOPREFIX = 0x0080,
  VNP_SS_ENDELLIPSIS = 0x4000,
};

// The owner-drawn row of a list box: WM_DRAWITEM to the parent, wParam the
// control, lParam this record.
enum : uint32_t { VNP_ODT_LISTBOX = 2, VNP_ODA_DRAWENTIRE = 1 };
enum : uint32_t {
  VNP_ODS_SELECTED = 0x0001,
  VNP_ODS_GRAYED = 0x0002,
  VNP_ODS_DISABLED = 0x0004,
  VNP_ODS_FOCUS = 0x0010,
  VNP_ODS_NOFOCUSRECT = 0x0200,
};
// A drawing context over a child's part of its parent's image: client
// coordinates of the control, colours 0x00BBGGRR as the classic desktop
// keeps them.  Saving is copying it.
struct vnp_font;
struct vnp_draw_context {
  const vnp_canvas* canvas;
  vnp_rect clip;  // in image pixels
  vnp_font* font;
  uint32_t text_color, bk_color, brush_color;
};
enum : uint32_t { VNP_DT_VCENTER = 0x4, VNP_DT_SINGLELINE = 0x20, VNP_DT_NOPREFIX = 0x800, VNP_DT_END_ELLIPSIS = 0x8000 };
// The canvas of WM_PRINTCLIENT as a context: no font, system colours.
vnp_draw_context vnp_dc_from_canvas(const vnp_canvas* canvas);
void vnp_dc_fill(vnp_draw_context* dc, const vnp_rect& r, uint32_t color);
// One line in the text colour, cut with an ellipsis when it does not fit;
// vertically centred with DT_VCENTER.  False when it cannot be drawn.
bool vnp_dc_draw_text(vnp_draw_context* dc, const char16_t* text, int32_t length, const vnp_rect& r, uint32_t flags);
// A dotted rectangle in the text colour on the background colour.
void vnp_dc_focus_rect(vnp_draw_context* dc, const vnp_rect& r);
// Colour messages: WM_CTLCOLORLISTBOX and WM_CTLCOLORSTATIC to the parent,
// wParam the context, lParam the control; a nonzero answer means: fill with
// the context's brush colour and draw text in its colours.
struct vnp_draw_item {
  uint32_t ctl_type, ctl_id, item_id, action, state;
  vnp_hwnd item_window;
  vnp_draw_context* dc;
  vnp_rect rect;  // client coordinates of the control
  uint64_t item_data;
};

// Tree view.
enum : uint32_t {
  VNP_TVM_DELETEITEM = 0x1101,
  VNP_TVM_EXPAND = 0x1102,
  VNP_TVM_GETITEMRECT = 0x1104,
  VNP_TVM_GETCOUNT = 0x1105,
  VNP_TVM_SETIMAGELIST = 0x1109,
  VNP_TVM_GETNEXTITEM = 0x110A,
  VNP_TVM_SELECTITEM = 0x110B,
  VNP_TVM_SETITEMA = 0x110D,
  VNP_TVM_HITTEST = 0x1111,
  VNP_TVM_ENSUREVISIBLE = 0x1114,
  VNP_TVM_SETITEMHEIGHT = 0x111B,
  VNP_TVM_GETITEMHEIGHT = 0x111C,
  VNP_TVM_SETBKCOLOR = 0x111D,
  VNP_TVM_SETTEXTCOLOR = 0x111E,
  VNP_TVM_GETBKCOLOR = 0x111F,
  VNP_TVM_GETTEXTCOLOR = 0x1120,
  VNP_TVM_GETITEMSTATE = 0x1127,
  VNP_TVM_SETLINECOLOR = 0x1128,
  VNP_TVM_GETLINECOLOR = 0x1129,
  VNP_TVM_INSERTITEMW = 0x1132,
  VNP_TVM_GETITEMW = 0x113E,
  VNP_TVM_SETITEMW = 0x113F,
  VNP_CCM_SETUNICODEFORMAT = 0x2005,
};
// Item handles: 0 none; the rest name an item until it is deleted and never
// another one afterwards.
typedef uint64_t vnp_tree_item;
constexpr vnp_tree_item kVnpTviRoot = static_cast<vnp_tree_item>(-0x10000);
constexpr vnp_tree_item kVnpTviFirst = static_cast<vnp_tree_item>(-0xFFFF);
constexpr vnp_tree_item kVnpTviLast = static_cast<vnp_tree_item>(-0xFFFE);
enum : uint32_t {
  VNP_TVGN_ROOT = 0,
  VNP_TVGN_NEXT = 1,
  VNP_TVGN_PREVIOUS = 2,
  VNP_TVGN_PARENT = 3,
  VNP_TVGN_CHILD = 4,
  VNP_TVGN_FIRSTVISIBLE = 5,
  VNP_TVGN_NEXTVISIBLE = 6,
  VNP_TVGN_PREVIOUSVISIBLE = 7,
  VNP_TVGN_CARET = 9,
  VNP_TVGN_LASTVISIBLE = 10,
};
enum : uint32_t { VNP_TVE_COLLAPSE = 1, VNP_TVE_EXPAND = 2, VNP_TVE_TOGGLE = 3 };
enum : uint32_t { VNP_TVIF_TEXT = 0x1, VNP_TVIF_PARAM = 0x4, VNP_TVIF_STATE = 0x8, VNP_TVIF_HANDLE = 0x10 };
enum : uint32_t { VNP_TVIS_SELECTED = 0x2, VNP_TVIS_EXPANDED = 0x20, VNP_TVIS_STATEIMAGEMASK = 0xF000 };
enum : uint32_t {
  VNP_TVHT_NOWHERE = 0x1,
  VNP_TVHT_ONITEMICON = 0x2,
  VNP_TVHT_ONITEMLABEL = 0x4,
  VNP_TVHT_ONITEMINDENT = 0x8,
  VNP_TVHT_ONITEMBUTTON = 0x10,
  VNP_TVHT_ONITEMRIGHT = 0x20,
  VNP_TVHT_ONITEMSTATEICON = 0x40,
};
enum : uint32_t {
  VNP_TVS_HASBUTTONS = 0x1,
  VNP_TVS_HASLINES = 0x2,
  VNP_TVS_LINESATROOT = 0x4,
  VNP_TVS_SHOWSELALWAYS = 0x20,
  VNP_TVS_CHECKBOXES = 0x100,
};
enum : uint32_t { VNP_TVSIL_STATE = 2 };
constexpr uint32_t kVnpClrDefault = 0xFF000000u;
constexpr uint32_t kVnpClrNone = 0xFFFFFFFFu;

struct vnp_tv_item {
  uint32_t mask;
  vnp_tree_item item;
  uint32_t state, state_mask;
  char16_t* text;  // getting: the caller's buffer of text_max units
  int32_t text_max;
  int64_t param;
};
struct vnp_tv_insert {
  vnp_tree_item parent, after;
  vnp_tv_item item;
};
struct vnp_tv_hit_test {
  vnp_point pt;  // client coordinates
  uint32_t flags;
  vnp_tree_item item;
};

// WM_NOTIFY to the parent: wParam the control, lParam one of these records.
enum : int32_t {
  VNP_NM_DBLCLK = -3,
  VNP_NM_CUSTOMDRAW = -12,
  VNP_TVN_ITEMCHANGEDA = -417,
  VNP_TVN_ITEMCHANGEDW = -418,
  VNP_TVN_SELCHANGEDW = -451,
  VNP_TVN_ITEMEXPANDEDW = -455,
  VNP_TVN_DELETEITEMW = -458,
};
struct vnp_nm_header {
  vnp_hwnd from;
  uint64_t id;
  int32_t code;
};
struct vnp_nm_tree_view {
  vnp_nm_header hdr;
  uint32_t action;
  vnp_tv_item item_old, item_new;
  vnp_point pt;
};
struct vnp_nm_tv_item_change {
  vnp_nm_header hdr;
  uint32_t changed;
  vnp_tree_item item;
  uint32_t state_new, state_old;
  int64_t param;
};
enum : uint32_t { VNP_CDDS_PREPAINT = 0x1, VNP_CDDS_ITEMPREPAINT = 0x10001 };
enum : int64_t { VNP_CDRF_DODEFAULT = 0, VNP_CDRF_NEWFONT = 0x2, VNP_CDRF_NOTIFYITEMDRAW = 0x20 };
enum : uint32_t { VNP_CDIS_SELECTED = 0x1, VNP_CDIS_FOCUS = 0x10, VNP_CDIS_DISABLED = 0x4 };
struct vnp_nm_tv_custom_draw {
  vnp_nm_header hdr;
  uint32_t draw_stage;
  vnp_rect rect;
  uint64_t item_spec;  // the item's handle
  uint32_t item_state;
  int64_t item_param;
  uint32_t text_color, text_bk_color;  // 0x00BBGGRR
  int32_t level;
};

bool vnp_listbox_register();
bool vnp_tree_register();
bool vnp_static_register();
