// The GPU presenter: a window's framebuffer and its layers drawn with
// OpenGL ES 3.0 over EGL on the window's own display connection.  EGL and
// GLES are opened by name at the first GPU paint; any failure releases the
// presenter and the caller paints in software.
#pragma once

#include <cstdint>

#include "desktop/desktop.h"

// A layer as the presenter draws it.  Picture and text layers are textures
// kept per slot, uploaded whole at first and then by their dirty rectangle
// (which the presenter empties); shapes are computed from their numbers.
struct vnp_gpu_layer {
  int32_t slot;  // 0 to 31: the key of its texture
  int32_t shape;
  int32_t x, y, width, height;
  int32_t opacity;  // 1 to 255
  vnp_rect clip;    // layer pixels
  const uint32_t* pixels;
  vnp_rect* dirty;
  int32_t radius, vertical, border_width;
  uint32_t first, last, border;  // premultiplied 0xAARRGGBB
};

struct vnp_gpu_presenter;

// Presents the area of the client area (framebuffer pixels, of the client
// area's size) with the layers over it, making the presenter at the first
// call.  False on failure: the presenter is then released and *slot null.
// With timing, [0] receives the preparation and [1] the swap microseconds.
bool vnp_gpu_present(vnp_gpu_presenter** slot, vnp_hwnd hwnd, const vnp_rect& area, const uint32_t* pixels,
                     int32_t width, int32_t height, int64_t pitch, const vnp_gpu_layer* layers, int32_t count,
                     int64_t* timing);
// Releases everything the presenter holds; nothing when *slot is null.
void vnp_gpu_release(vnp_gpu_presenter** slot);
// The next present uploads the whole framebuffer.
void vnp_gpu_invalidate(vnp_gpu_presenter* p);
// Drops the texture of a layer slot.
void vnp_gpu_drop_layer(vnp_gpu_presenter* p, int32_t slot);
// Whether the last present uploaded the whole framebuffer.
bool vnp_gpu_last_full(const vnp_gpu_presenter* p);
// Tests: the next `times` creations fail as a missing library would.
void vnp_gpu_fail_creations(int32_t times);
