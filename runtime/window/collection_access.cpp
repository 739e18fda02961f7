// What a collection tells assistive tools.  Lists and single-selection
// trees are described by their controls themselves; multi-selection trees
// get a provider of their own at the first request.
#include "window/window.h"

void vn_fb_collection_access_event(vn_collection* c, int32_t, int64_t, int64_t) {
  if (c->provider == nullptr) return;
}

void vn_fb_collection_access_detach(vn_collection* c) { c->provider = nullptr; }
