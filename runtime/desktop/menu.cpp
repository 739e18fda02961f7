// Menus: lists of commands, separators and submenus with their states, and
// the menu bar a window shows.
#include "desktop/menu.h"

#include <cstdlib>
#include <cstring>

#include "desktop/backend.h"

namespace {

// The bits a caller may change; the separator and submenu marks stay as they were set on
// appending.
constexpr uint32_t kStateBits = VNP_MF_GRAYED | VNP_MF_DISABLED | VNP_MF_CHECKED;
// Submenus nest at most this deep, so a loop made by mistake ends.
constexpr int kMaxDepth = 16;

// Hands out the zeroed slot after the last item without counting it. Callers raise `count` once
// the item is complete, so a failure leaves the menu as it was. Room grows 8, 16, 32; the pointer
// holds only until the next append.
vnp_menu_item* append(vnp_menu* m) {
  if (m == nullptr) return nullptr;
  if (m->count == m->cap) {
    const int32_t cap = m->cap == 0 ? 8 : m->cap * 2;
    auto* items = static_cast<vnp_menu_item*>(realloc(m->items, sizeof(vnp_menu_item) * static_cast<size_t>(cap)));
    if (items == nullptr) return nullptr;
    m->items = items;
    m->cap = cap;
  }
  vnp_menu_item* it = &m->items[m->count];
  memset(it, 0, sizeof *it);
  return it;
}

vnp_menu_item* find(const vnp_menu* m, uint32_t id, int depth) {
  if (m == nullptr || depth > kMaxDepth) return nullptr;
  for (int32_t i = 0; i < m->count; i++) {
    vnp_menu_item* it = &m->items[i];
    // An entry that opens a submenu is searched through, never matched by its own id. The first
    // match in display order wins.
    if (it->sub != nullptr) {
      if (vnp_menu_item* found = find(it->sub, id, depth + 1)) return found;
    } else if ((it->state & VNP_MF_SEPARATOR) == 0 && it->id == id) {
      return it;
    }
  }
  return nullptr;
}

}  // namespace

vnp_menu* vnp_menu_create() { return static_cast<vnp_menu*>(calloc(1, sizeof(vnp_menu))); }

// Frees labels and submenus too, so a submenu may hang in one menu only and must not be destroyed
// separately.
void vnp_menu_destroy(vnp_menu* m) {
  if (m == nullptr) return;
  for (int32_t i = 0; i < m->count; i++) {
    vnp_menu_destroy(m->items[i].sub);
    free(m->items[i].label);
  }
  free(m->items);
  free(m);
}

bool vnp_menu_append_separator(vnp_menu* m) {
  vnp_menu_item* it = append(m);
  if (it == nullptr) return false;
  it->state = VNP_MF_SEPARATOR;
  m->count++;
  return true;
}

bool vnp_menu_append_item(vnp_menu* m, uint32_t id, const char16_t* label) {
  vnp_menu_item* it = append(m);
  if (it == nullptr || (it->label = vnp_u16_copy(label)) == nullptr) return false;
  it->id = id;
  m->count++;
  return true;
}

// On success `m` owns `sub`; on failure it stays with the caller.
bool vnp_menu_append_submenu(vnp_menu* m, vnp_menu* sub, const char16_t* label) {
  vnp_menu_item* it = append(m);
  if (sub == nullptr || sub == m || it == nullptr || (it->label = vnp_u16_copy(label)) == nullptr) return false;
  it->sub = sub;
  it->state = VNP_MF_POPUP;
  m->count++;
  return true;
}

int32_t vnp_menu_state(const vnp_menu* m, uint32_t id) {
  const vnp_menu_item* it = find(m, id, 0);
  return it != nullptr ? static_cast<int32_t>(it->state) : -1;
}

bool vnp_menu_set_state(vnp_menu* m, uint32_t id, uint32_t state) {
  vnp_menu_item* it = find(m, id, 0);
  if (it == nullptr) return false;
  it->state = (it->state & ~kStateBits) | (state & kStateBits);
  return true;
}

bool vnp_window_set_menu(vnp_hwnd hwnd, vnp_menu* bar) {
  vnp_win* w = vnp_desk_find(hwnd);
  if (w == nullptr || w->parent != nullptr) return false;
  // The window only borrows the bar: the former one is not freed, and null takes the bar away.
  w->menu = bar;
  vnp_menu_bar_fit(w);
  return true;
}

vnp_menu* vnp_window_menu(vnp_hwnd hwnd) {
  vnp_win* w = vnp_desk_find(hwnd);
  return w != nullptr ? w->menu : nullptr;
}

int32_t vnp_menu_mnemonic(const char16_t* label) {
  if (label == nullptr) return 0;
  for (const char16_t* p = label; *p != 0; p++) {
    if (*p != u'&') continue;
    // "&&" stands for a plain '&', so both are skipped: "A&&B &come" gives 'C'.
    if (p[1] == u'&') {
      p++;
      continue;
    }
    const char16_t c = p[1];
    // Only a to z are raised to upper case. A lone '&' at the end yields the terminator, which is
    // 0 and so means none.
    return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c;
  }
  return 0;
}
