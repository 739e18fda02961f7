// The window's side of the GPU presenter: its layers handed over in drawing
// order, and the presenter's life with the window.
#include "desktop/gpu.h"
#include "window/window.h"

// The array lives only for this call, and layers go in by t->order, the drawing order. A false
// result makes vn_fb_on_paint paint in software and hold off the GPU for a while.
bool vn_fb_gpu_present(vn_window* w, vnp_hwnd h, const vnp_rect& area, int64_t* timing) {
  vnp_gpu_layer layers[kVnLayers];
  int32_t count = 0;
  if (vn_layer_table* t = w->layers) {
    for (int32_t i = 0; i < t->count; i++) {
      vn_layer* l = t->order[i];
      // A fully transparent layer is left out, so count can be less than t->count.
      if (l->opacity == 0) continue;
      // The slot index identifies a layer even when the order changes; vn_fb_gpu_drop_layer uses
      // the same number. The dirty flag goes by address, so the presenter works on the layer's own
      // flag.
      layers[count++] = {static_cast<int32_t>(l - t->slots),
                         l->kind == VN_LAYER_SHAPE,
                         l->x,
                         l->y,
                         l->width,
                         l->height,
                         l->opacity,
                         l->clip,
                         l->pixels,
                         &l->dirty,
                         l->radius,
                         l->vertical,
                         l->border_width,
                         l->first,
                         l->last,
                         l->border};
    }
  }
  return vnp_gpu_present(&w->gpu, h, area, w->pixels, w->width, w->height, w->pitch, layers, count, timing);
}

void vn_fb_gpu_invalidate(vn_window* w) { vnp_gpu_invalidate(w->gpu); }

void vn_fb_gpu_release(vn_window* w) { vnp_gpu_release(&w->gpu); }

void vn_fb_gpu_drop_layer(vn_window* w, int32_t slot) { vnp_gpu_drop_layer(w->gpu, slot); }
