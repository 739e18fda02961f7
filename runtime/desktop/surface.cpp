// Pixel memory of window images.
#include "desktop/backend.h"
#include "platform/fs.h"

// Mapped rather than taken from the heap: a window image may be a gigabyte,
// its pages cost nothing until drawn on, and they go back to the system at
// once when the image is replaced.
uint32_t* vnp_surface_alloc(vnp_hwnd hwnd, int32_t width, int32_t height) {
  if (width < 1 || height < 1 || vnp_desk_fails(VNP_CALL_SURFACE)) return nullptr;
  vnp_win* w = vnp_desk_find(hwnd);
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (w != nullptr && w->backend != nullptr && b->surface_alloc != nullptr)
    if (uint32_t* shared = b->surface_alloc(w, width, height)) return shared;
  size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  return static_cast<uint32_t*>(vnp_map_pages(bytes));
}

void vnp_surface_free(vnp_hwnd hwnd, uint32_t* pixels, int32_t width, int32_t height) {
  if (pixels == nullptr) return;
  vnp_win* w = vnp_desk_find(hwnd);
  const vnp_desktop_backend* b = vnp_desk_backend();
  if (w != nullptr && w->backend != nullptr && b->surface_free != nullptr && b->surface_free(w, pixels)) return;
  vnp_unmap(pixels, static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
}
