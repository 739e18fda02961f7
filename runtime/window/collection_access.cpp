// What a collection tells assistive tools.  Multi-selection trees are to
// get a provider of their own, reading and acting through the access
// operations; until one is attached there is no one to tell.
#include "window/window.h"

void vn_fb_collection_access_event(vn_collection* c, int32_t, int64_t, int64_t) {
  if (c->provider == nullptr) return;
}

void vn_fb_collection_access_detach(vn_collection* c) { c->provider = nullptr; }
