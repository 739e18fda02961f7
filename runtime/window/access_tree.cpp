// The accessibility tree of a window: its root, and building a tree between
// begin and commit, node by node.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "window/window.h"

namespace {

// Builds a window's accessibility tree in the pending table, one checked node at a time, while the
// current table goes on answering tools. Begin creates the root on first use and empties pending;
// each insert then checks a description, copies its texts and enters the node into the list and
// the id index. The root's building and error fields tie the calls together: inserts need
// building, and one failed insert spoils the tree until the next begin. The tables own their
// texts, which are freed when a table is cleared or the root released.
constexpr int32_t kMaxTextUnits = 1024;
constexpr int64_t kMaxId = INT32_MAX;
constexpr int64_t kRangeLimit = 1000000000;
// Twice the range limit, the widest span a range can have: from -1000000000 to 1000000000.
constexpr int64_t kMaxStep = 2000000000;

// Kinds 1 to 17 and their roles.
constexpr int32_t kKindRoles[] = {
    VNP_ROLE_SYSTEM_GROUPING,    VNP_ROLE_SYSTEM_STATICTEXT,  VNP_ROLE_SYSTEM_PUSHBUTTON, VNP_ROLE_SYSTEM_PUSHBUTTON,
    VNP_ROLE_SYSTEM_CHECKBUTTON, VNP_ROLE_SYSTEM_RADIOBUTTON, VNP_ROLE_SYSTEM_SLIDER,     VNP_ROLE_SYSTEM_PROGRESSBAR,
    VNP_ROLE_SYSTEM_PAGETAB,     VNP_ROLE_SYSTEM_LIST,        VNP_ROLE_SYSTEM_OUTLINE,    VNP_ROLE_SYSTEM_TABLE,
    VNP_ROLE_SYSTEM_LISTITEM,    VNP_ROLE_SYSTEM_OUTLINEITEM, VNP_ROLE_SYSTEM_ROW,        VNP_ROLE_SYSTEM_STATUSBAR,
    VNP_ROLE_SYSTEM_CELL,
};
// Taken from the table, so the highest accepted kind follows when a role is added.
constexpr int64_t kKinds = sizeof kKindRoles / sizeof kKindRoles[0];
enum : int64_t { kKindButton = 3, kKindSlider = 7, kKindProgress = 8 };

// Flags and the states they set; expanded counts only with expandable.
struct flag_state {
  int32_t flag;
  uint32_t state;
};
constexpr flag_state kFlagStates[] = {
    {1, VNP_STATE_SYSTEM_UNAVAILABLE}, {2, VNP_STATE_SYSTEM_FOCUSABLE}, {4, VNP_STATE_SYSTEM_CHECKED},
    {8, VNP_STATE_SYSTEM_SELECTED},    {64, VNP_STATE_SYSTEM_READONLY},
};
constexpr int64_t kFlagExpanded = 16, kFlagExpandable = 32;
// Bits of the actions field, not of the flags: 16 also makes the node selectable, and 2 is what
// the short form gives a button.
constexpr int64_t kActionSelectBit = 16, kActionPressBit = 2;

// The description's fields, in the order they are checked.
enum : int {
  D_ID,
  D_PARENT,
  D_KIND,
  D_FLAGS,
  D_ACTIONS,
  D_X,
  D_Y,
  D_WIDTH,
  D_HEIGHT,
  D_MIN,
  D_MAX,
  D_STEP,
  D_VALUE,
  D_COUNT
};

// Both ends are included.
struct range {
  int64_t lo, hi;
};

// A field's valid values; the later fields depend on earlier ones, which
// have been checked by then.
range field_range(int field, const int64_t* d, const vnp_access_table* t) {
  switch (field) {
    case D_ID: return {1, kMaxId};
    case D_PARENT: return {0, kMaxId};
    case D_KIND: return {1, kKinds};
    case D_FLAGS: return {0, 127};
    case D_ACTIONS: return {0, 255};
    case D_X: return {0, t->width};
    case D_Y: return {0, t->height};
    // The width left to the right of x: in a table 800 wide, x = 300 allows 0 to 500, so the
    // rectangle cannot leave the table.
    case D_WIDTH: return {0, t->width - d[D_X]};
    case D_HEIGHT: return {0, t->height - d[D_Y]};
    // Only the lower end is checked here and only the upper end for the maximum. The value check
    // closes the gap: with a minimum of 5 and a maximum of 3 no value fits, so such a range is
    // refused.
    case D_MIN: return {-kRangeLimit, INT64_MAX};
    case D_MAX: return {INT64_MIN, kRangeLimit};
    case D_STEP: return {0, kMaxStep};
    default: return {d[D_MIN], d[D_MAX]};
  }
}

// Fields must be checked in enum order, since the limits of width, height and value are computed
// from fields already accepted.
bool desc_valid(const int64_t* d, const vnp_access_table* t) {
  for (int f = 0; f < D_COUNT; f++) {
    const range r = field_range(f, d, t);
    if (d[f] < r.lo || d[f] > r.hi) return false;
  }
  // This catches only a node that is its own parent; longer loops are found at commit, when all
  // parents are known.
  return d[D_PARENT] != d[D_ID];
}

// A strict copy of at most 1,024 units; null and empty give none.
bool text_copy(const char* text, char16_t** out) {
  *out = nullptr;
  // No text counts as success, with the output left null; false is kept for text that cannot be
  // converted or stored.
  if (text == nullptr || text[0] == '\0') return true;
  char16_t buf[kMaxTextUnits + 1];
  const int32_t n = vn_fb_utf16_from_utf8(text, strlen(text), buf, kMaxTextUnits + 1);
  if (n < 0) return false;
  *out = static_cast<char16_t*>(malloc((static_cast<size_t>(n) + 1) * sizeof(char16_t)));
  if (*out == nullptr) return false;
  // The extra unit is the terminating zero. The caller owns the copy.
  memcpy(*out, buf, (static_cast<size_t>(n) + 1) * sizeof(char16_t));
  return true;
}

char16_t* ascii_copy(const char* text) {
  const size_t n = strlen(text);
  auto* out = static_cast<char16_t*>(malloc((n + 1) * sizeof(char16_t)));
  if (out == nullptr) return nullptr;
  // Widening char by char is right only for ASCII, such as the digits passed here; the loop runs
  // to n inclusive to take the terminator along.
  for (size_t i = 0; i <= n; i++) out[i] = static_cast<char16_t>(text[i]);
  return out;
}

void node_texts_free(vnp_access_node* n) {
  free(n->name);
  free(n->description);
  free(n->value_text);
  // Cleared pointers make a second call on the same node harmless.
  n->name = n->description = n->value_text = nullptr;
}

// Empties the table but keeps its memory for the next tree. The texts go first, because the loop
// needs the old count.
void table_clear(vnp_access_table* t) {
  for (int32_t i = 0; i < t->count; i++) node_texts_free(&t->nodes[i]);
  t->count = 0;
  t->focused = 0;
  memset(t->by_id, 0, sizeof t->by_id);
}

// Enters the id into the table's index; false when it is there already.
bool index_add(vnp_access_table* t, int32_t id, int32_t index) {
  // Linear probing: a taken slot leads to the next one, wrapping at the end. Slots hold index + 1,
  // so 0 marks a free one and ends the search.
  uint32_t h = vnp_access_hash(id);
  for (; t->by_id[h] != 0; h = (h + 1) & (kVnpAccessHash - 1))
    if (t->nodes[t->by_id[h] - 1].id == id) return false;
  t->by_id[h] = static_cast<int16_t>(index + 1);
  return true;
}

vn_access_root* root_create(vn_window* w) {
  auto* r = static_cast<vn_access_root*>(calloc(1, sizeof(vn_access_root)));
  if (r == nullptr) return nullptr;
  r->current = static_cast<vnp_access_table*>(calloc(1, sizeof(vnp_access_table)));
  r->pending = static_cast<vnp_access_table*>(calloc(1, sizeof(vnp_access_table)));
  // Either allocation may have failed; free accepts the null one.
  if (r->current == nullptr || r->pending == nullptr) {
    free(r->current);
    free(r->pending);
    free(r);
    return nullptr;
  }
  // The window must be set before serving, which attaches the provider to r->window.
  r->window = w->native;
  w->access = r;
  vn_fb_access_serve(r);
  return r;
}

// The owner's tree, or null when the caller may not touch it.
vn_access_root* owned_root() { return vn_fb_window_owned() ? vn_fb_current_window()->access : nullptr; }

int64_t insert_short(int64_t id, int64_t parent, int64_t kind, int64_t flags, const int64_t* rect, const char* name) {
  vn_access_root* r = owned_root();
  if (r == nullptr || !r->building || r->error) return -1;
  // The short form takes kinds 1 to 3 and the flags unavailable and focusable. A bad argument
  // spoils the whole tree, as a failed insert does.
  if (kind < 1 || kind > kKindButton || flags < 0 || flags > 3 || rect == nullptr) {
    r->error = 1;
    return -1;
  }
  // Range, step and value are all 0, which passes the value check because 0 lies within 0 to 0.
  const int64_t desc[D_COUNT] = {id,      parent,  kind,    flags,   kind == kKindButton ? kActionPressBit : 0,
                                 rect[0], rect[1], rect[2], rect[3], 0,
                                 0,       0,       0};
  return vn_fb_access_insert(r, desc, name, nullptr, nullptr);
}

}  // namespace

int64_t vn_fb_access_begin_tree(vn_window* w) {
  vn_access_root* r = w->access != nullptr ? w->access : root_create(w);
  if (r == nullptr) return -1;
  // This drops the tree replaced by the last commit, or a half-built one when begin is called
  // twice.
  table_clear(r->pending);
  // The size is taken once per tree: nodes are checked against it, and the server scales by it if
  // the window is stretched later.
  r->pending->width = w->width;
  r->pending->height = w->height;
  r->building = 1;
  r->error = 0;
  return 0;
}

int64_t vn_fb_access_insert(vn_access_root* r, const int64_t* d, const char* name, const char* description,
                            const char* value_text) {
  if (r == nullptr || !r->building || r->error) return -1;
  vnp_access_table* t = r->pending;
  // Set in advance, so every early return below leaves the tree marked as failed.
  r->error = 1;  // until the node is in
  if (d == nullptr || !desc_valid(d, t) || t->count == kVnpAccessNodes) return -1;
  const int32_t id = static_cast<int32_t>(d[D_ID]);
  if (vnp_access_find(t, id) >= 0) return -1;
  vnp_access_node n{};
  n.id = id;
  n.parent = static_cast<int32_t>(d[D_PARENT]);
  // Kinds count from 1; desc_valid has already kept the kind within the table.
  n.role = kKindRoles[d[D_KIND] - 1];
  uint32_t state = 0;
  for (const flag_state& f : kFlagStates)
    if (d[D_FLAGS] & f.flag) state |= f.state;
  if (d[D_FLAGS] & kFlagExpandable)
    state |= (d[D_FLAGS] & kFlagExpanded) ? VNP_STATE_SYSTEM_EXPANDED : VNP_STATE_SYSTEM_COLLAPSED;
  if (d[D_ACTIONS] & kActionSelectBit) state |= VNP_STATE_SYSTEM_SELECTABLE;
  n.state = static_cast<int32_t>(state);
  // Right and bottom lie just outside the node: x = 10 with width 20 gives 10 to 30.
  n.rect = {static_cast<int32_t>(d[D_X]), static_cast<int32_t>(d[D_Y]), static_cast<int32_t>(d[D_X] + d[D_WIDTH]),
            static_cast<int32_t>(d[D_Y] + d[D_HEIGHT])};
  n.actions = static_cast<int32_t>(d[D_ACTIONS]);
  n.minimum = d[D_MIN];
  n.maximum = d[D_MAX];
  n.value = d[D_VALUE];
  // The first failure stops the copying. The node started zeroed, so freeing it releases the texts
  // made so far and skips the rest.
  if (!text_copy(name, &n.name) || !text_copy(description, &n.description) || !text_copy(value_text, &n.value_text)) {
    node_texts_free(&n);
    return -1;
  }
  // A range shows its value when the program gave no text for it.
  if (n.value_text == nullptr && (d[D_KIND] == kKindSlider || d[D_KIND] == kKindProgress)) {
    // The longest 64-bit number takes 20 characters with its sign, plus the terminator.
    char digits[24];
    snprintf(digits, sizeof digits, "%" PRId64, d[D_VALUE]);
    n.value_text = ascii_copy(digits);
    if (n.value_text == nullptr) {
      node_texts_free(&n);
      return -1;
    }
  }
  index_add(t, id, t->count);
  // The struct copy hands the three texts to the table, which frees them from now on.
  t->nodes[t->count++] = n;
  r->error = 0;
  return 0;
}

void vn_fb_access_root_release(vn_window* w) {
  vn_access_root* r = w->access;
  if (r == nullptr) return;
  // Tools are cut off first, because the provider reads the tables freed below.
  vnp_access_detach(r->window);
  table_clear(r->current);
  table_clear(r->pending);
  free(r->current);
  free(r->pending);
  free(r);
  w->access = nullptr;
}

VN_API int64_t vn_fb_access_begin() {
  if (!vn_fb_window_owned()) return -1;
  return vn_fb_access_begin_tree(vn_fb_current_window());
}

VN_API int64_t vn_fb_access_add(int64_t id, int64_t kind, int64_t flags, const int64_t* rect, const char* name) {
  return insert_short(id, 0, kind, flags, rect, name);
}

VN_API int64_t vn_fb_access_add_child(int64_t id, int64_t parent, int64_t kind, int64_t flags, const int64_t* rect,
                                      const char* name) {
  return insert_short(id, parent, kind, flags, rect, name);
}

VN_API int64_t vn_fb_access_node(const int64_t* desc, const char* name, const char* description,
                                 const char* value_text) {
  // A caller that does not own the window gets a null root here, which the insert refuses with -1.
  return vn_fb_access_insert(owned_root(), desc, name, description, value_text);
}
