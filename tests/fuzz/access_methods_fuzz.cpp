// What tools send (coordinates, child indexes, values, object paths) and
// what programs describe, on any words: a tree is built from them on the
// headless desktop, then the calls the AT-SPI methods make are asked with
// them.  Nothing may crash, read outside the tree or post an action that is
// not allowed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_words.h"
#include "desktop/atspi.h"
#include "desktop/headless.h"
#include "window/window.h"

namespace {

constexpr vnp_access_sink kSilent = {[](vnp_hwnd, uint32_t, int32_t) {}, [](vnp_hwnd, int32_t, const char16_t*) {}};

bool ready() {
  static const bool open = [] {
    vnp_access_sink_set(&kSilent);
    return vnp_headless_select() && vn_fb_init_ex("Fuzz", 256, 256) == 0;
  }();
  return open;
}

int32_t small(int64_t w) { return static_cast<int32_t>(w); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ready()) abort();
  vn_fuzz_words in{data, size, 0};
  // A tree of up to 64 nodes, described word by word.
  vn_fb_access_begin();
  const int64_t count = in.word() & 63;
  for (int64_t i = 0; i < count; i++) {
    int64_t d[13];
    for (int64_t& v : d) v = in.word();
    vn_fb_access_node(d, "n", nullptr, "v");
  }
  vn_fb_access_commit(in.word());

  vn_window* w = vn_fb_current_window();
  vn_access_root* r = w->access;
  vnp_atspi_window* aw = vnp_atspi_window_of(vnp_atspi_self(false), w->native);
  if (r == nullptr || aw == nullptr) return 0;
  const vnp_access_provider* p = aw->provider;
  const vnp_access_table* t = r->current;
  for (int op = 0; op < 16 && in.at < in.size; op++) {
    const int64_t a = in.word(), b = in.word(), c = in.word();
    vnp_rect rect;
    vnp_atspi_object o = vnp_atspi_node(aw, small(a) < 0 ? 0 : small(a)), child;
    switch (in.word() & 7) {
      case 0: {
        const int32_t hit = p->hit_test(r, small(a), {small(b), small(c)});
        if (hit > 0 && vnp_access_find(t, hit) < 0) abort();
        break;
      }
      case 1:
        if (p->act(r, small(a), small(b)) == 0 && !vn_fb_access_action_allowed(r, small(b), small(a))) abort();
        break;
      case 2: p->set_value(r, small(a), static_cast<double>(b) / (c == 0 ? 1 : static_cast<double>(c))); break;
      case 3: p->screen_rect(r, small(a), &rect); break;
      case 4: p->state(r, small(a)); break;
      case 5:
        if (vnp_atspi_child(o, small(b), &child) && child.id != 0 && vnp_access_find(t, child.id) < 0) abort();
        vnp_atspi_child_count(o);
        vnp_atspi_index_in(t, small(a));
        break;
      case 6: {
        // An object path of the fuzzer's bytes.
        std::string path(kVnpAtspiPrefix);
        for (int64_t k = 0, n = b & 15; k < n && in.at < in.size; k++) path += static_cast<char>(data[in.at++]);
        vnp_atspi_object found;
        vnp_atspi_resolve(vnp_atspi_self(false), path.c_str(), &found);
        break;
      }
      default: vn_fb_pump_events(); break;
    }
  }
  vn_fb_pump_events();
  int64_t e[7];
  while (vn_fb_poll_event(e, 7) == 1) {
  }
  return 0;
}
