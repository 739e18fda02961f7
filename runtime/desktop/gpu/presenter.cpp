// The GPU presenter: the window's framebuffer kept in a texture that each
// present updates by the painted rectangle only, drawn over the whole
// viewport with the layers on top (textures per layer slot, shapes computed
// in the fragment stage), then swapped with the painted rectangle as its
// damage.  Any failure releases everything; the window then paints in
// software.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "desktop/gpu/gles.h"

namespace {

constexpr int kSlots = 32;

struct layer_texture {
  GLuint texture;
  int32_t width, height;
};

std::atomic<int32_t> g_fail_creations{0};

bool rect_empty(const vnp_rect& r) { return r.right <= r.left || r.bottom <= r.top; }

vnp_rect intersect(const vnp_rect& a, const vnp_rect& b) {
  return {a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top, a.right < b.right ? a.right : b.right,
          a.bottom < b.bottom ? a.bottom : b.bottom};
}

}  // namespace

struct vnp_gpu_presenter {
  EGLDisplay display;
  EGLContext context;
  EGLSurface surface;
  PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC swap_with_damage;  // null when not offered
  vnp_gpu_pipeline pipeline;                            // made at the first present
  GLuint frame;                                         // the framebuffer's texture
  int32_t frame_width, frame_height;
  layer_texture layers[kSlots];  // by layer slot, not drawing order
  bool full_upload;              // the next present uploads the whole framebuffer
  bool last_full;
};

namespace {

// Finds the configuration that draws into the window's own visual.
bool choose_config(EGLDisplay d, uint64_t visual, EGLConfig* out) {
  const EGLint want[] = {EGL_SURFACE_TYPE,
                         EGL_WINDOW_BIT,
                         EGL_RENDERABLE_TYPE,
                         EGL_OPENGL_ES3_BIT,
                         EGL_RED_SIZE,
                         8,
                         EGL_GREEN_SIZE,
                         8,
                         EGL_BLUE_SIZE,
                         8,
                         EGL_NONE};
  EGLConfig configs[64];
  EGLint count = 0;
  if (!vnp_gl.eglChooseConfig(d, want, configs, 64, &count)) return false;
  for (EGLint i = 0; i < count; i++) {
    EGLint id = 0;
    if (vnp_gl.eglGetConfigAttrib(d, configs[i], EGL_NATIVE_VISUAL_ID, &id) && static_cast<uint64_t>(id) == visual) {
      *out = configs[i];
      return true;
    }
  }
  return false;
}

PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC damage_swap(EGLDisplay d) {
  const char* ext = vnp_gl.eglQueryString(d, EGL_EXTENSIONS);
  if (ext == nullptr) return nullptr;
  static constexpr const char* kNames[][2] = {
      {"EGL_KHR_swap_buffers_with_damage", "eglSwapBuffersWithDamageKHR"},
      {"EGL_EXT_swap_buffers_with_damage", "eglSwapBuffersWithDamageEXT"},
  };
  for (const auto& n : kNames)
    if (strstr(ext, n[0]) != nullptr)
      return reinterpret_cast<PFNEGLSWAPBUFFERSWITHDAMAGEKHRPROC>(vnp_gl.eglGetProcAddress(n[1]));
  return nullptr;
}

vnp_gpu_presenter* create(vnp_hwnd hwnd) {
  int32_t fails = g_fail_creations.load();
  while (fails > 0 && !g_fail_creations.compare_exchange_weak(fails, fails - 1)) {
  }
  vnp_native_window native{};
  if (fails > 0 || !vnp_window_native(hwnd, &native) || !vnp_gles_load()) return nullptr;
  auto* p = static_cast<vnp_gpu_presenter*>(calloc(1, sizeof(vnp_gpu_presenter)));
  if (p == nullptr) return nullptr;
  p->display = vnp_gl.eglGetPlatformDisplay(EGL_PLATFORM_X11_KHR, native.display, nullptr);
  // Initialised once for the thread's display connection and kept, as the
  // connection is: ending it would end it for every window of the thread.
  EGLint major = 0, minor = 0;
  if (p->display == EGL_NO_DISPLAY || !vnp_gl.eglInitialize(p->display, &major, &minor)) {
    free(p);
    return nullptr;
  }
  EGLConfig config{};
  const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  unsigned long window = native.window;  // the platform takes the window by address
  bool ok = vnp_gl.eglBindAPI(EGL_OPENGL_ES_API) && choose_config(p->display, native.visual, &config);
  if (ok)
    ok = (p->context = vnp_gl.eglCreateContext(p->display, config, EGL_NO_CONTEXT, context_attributes)) !=
         EGL_NO_CONTEXT;
  if (ok)
    ok = (p->surface = vnp_gl.eglCreatePlatformWindowSurface(p->display, config, &window, nullptr)) != EGL_NO_SURFACE;
  if (ok) ok = vnp_gl.eglMakeCurrent(p->display, p->surface, p->surface, p->context);
  // Presents never wait for the screen.
  if (ok) ok = vnp_gl.eglSwapInterval(p->display, 0);
  if (!ok) {
    vnp_gpu_release(&p);
    return nullptr;
  }
  p->swap_with_damage = damage_swap(p->display);
  p->full_upload = true;
  return p;
}

GLuint texture(int32_t width, int32_t height, const uint32_t* pixels) {
  GLuint t = 0;
  vnp_gl.glGenTextures(1, &t);
  vnp_gl.glBindTexture(GL_TEXTURE_2D, t);
  vnp_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  vnp_gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  vnp_gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, width);
  // Bytes B, G, R, A land in r, g, b, a; the shader swizzles them back.
  vnp_gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
  return t;
}

void upload(const vnp_rect& r, const uint32_t* pixels, int64_t pitch) {
  vnp_gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(pitch / 4));
  const auto* first = reinterpret_cast<const char*>(pixels) + r.top * pitch + int64_t{r.left} * 4;
  vnp_gl.glTexSubImage2D(GL_TEXTURE_2D, 0, r.left, r.top, r.right - r.left, r.bottom - r.top, GL_RGBA, GL_UNSIGNED_BYTE,
                         first);
}

void draw(vnp_gpu_presenter* p, const vnp_gpu_placement& placement) {
  vnp_gl.glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof placement, &placement);
  vnp_gl.glDrawArrays(GL_TRIANGLES, 0, 3);
  (void)p;
}

// The framebuffer, then each layer over it inside its own scissor.
void draw_all(vnp_gpu_presenter* p, const vnp_gpu_layer* layers, int32_t count, int32_t fw, int32_t fh) {
  vnp_gl.glViewport(0, 0, fw, fh);
  vnp_gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  vnp_gl.glClearColor(0, 0, 0, 1);
  vnp_gl.glClear(GL_COLOR_BUFFER_BIT);
  vnp_gl.glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
  vnp_gl.glUseProgram(p->pipeline.program);
  vnp_gl.glUniform1i(p->pipeline.height, fh);
  vnp_gl.glBindVertexArray(p->pipeline.vertex_array);
  vnp_gl.glBindBufferBase(GL_UNIFORM_BUFFER, 0, p->pipeline.block);
  vnp_gl.glActiveTexture(GL_TEXTURE0);
  vnp_gl.glBindTexture(GL_TEXTURE_2D, p->frame);
  vnp_gl.glDisable(GL_BLEND);
  vnp_gl.glDisable(GL_SCISSOR_TEST);
  vnp_gpu_placement frame{};
  frame.shape = 2;
  draw(p, frame);
  vnp_gl.glEnable(GL_BLEND);
  vnp_gl.glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  vnp_gl.glEnable(GL_SCISSOR_TEST);
  const vnp_rect viewport{0, 0, fw, fh};
  for (int32_t i = 0; i < count; i++) {
    const vnp_gpu_layer& l = layers[i];
    const vnp_rect screen{l.x + l.clip.left, l.y + l.clip.top, l.x + l.clip.right, l.y + l.clip.bottom};
    const vnp_rect s = intersect(screen, viewport);
    if (l.opacity == 0 || rect_empty(s) || l.slot < 0 || l.slot >= kSlots) continue;
    if (!l.shape) {
      layer_texture& t = p->layers[l.slot];
      if (t.texture != 0 && (t.width != l.width || t.height != l.height)) vnp_gpu_drop_layer(p, l.slot);
      if (t.texture == 0) {
        t = {texture(l.width, l.height, l.pixels), l.width, l.height};
      } else {
        vnp_gl.glBindTexture(GL_TEXTURE_2D, t.texture);
        if (!rect_empty(*l.dirty)) upload(*l.dirty, l.pixels, int64_t{l.width} * 4);
      }
      *l.dirty = {};
    }
    const vnp_gpu_placement placement{{l.x, l.y}, static_cast<float>(l.opacity) / 255.0f,
                                      l.shape,    {l.width, l.height},
                                      l.radius,   l.vertical,
                                      l.first,    l.last,
                                      l.border,   l.border_width};
    vnp_gl.glScissor(s.left, fh - s.bottom, s.right - s.left, s.bottom - s.top);
    draw(p, placement);
  }
  vnp_gl.glDisable(GL_SCISSOR_TEST);
  vnp_gl.glDisable(GL_BLEND);
  vnp_gl.glBindTexture(GL_TEXTURE_2D, 0);
}

bool present(vnp_gpu_presenter* p, vnp_hwnd hwnd, const vnp_rect& area, const uint32_t* pixels, int32_t fw, int32_t fh,
             int64_t pitch, const vnp_gpu_layer* layers, int32_t count, int64_t* timing) {
  const int64_t start = timing != nullptr ? vnp_monotonic_ns() : 0;
  // A window that no longer lends itself to the GPU (it got a menu bar)
  // goes back to software before anything covers it.
  vnp_native_window native{};
  if (!vnp_window_native(hwnd, &native)) return false;
  if (!vnp_gl.eglMakeCurrent(p->display, p->surface, p->surface, p->context)) return false;
  if (p->pipeline.program == 0 && !vnp_gpu_pipeline_create(&p->pipeline)) return false;
  vnp_gl.glActiveTexture(GL_TEXTURE0);
  if (p->frame == 0 || p->frame_width != fw || p->frame_height != fh) {
    if (p->frame != 0) vnp_gl.glDeleteTextures(1, &p->frame);
    p->frame = texture(fw, fh, nullptr);
    p->frame_width = fw;
    p->frame_height = fh;
    p->full_upload = true;
  }
  const vnp_rect whole{0, 0, fw, fh};
  const vnp_rect r = p->full_upload ? whole : intersect(area, whole);
  p->last_full = p->full_upload;
  if (rect_empty(r)) return true;
  vnp_gl.glBindTexture(GL_TEXTURE_2D, p->frame);
  upload(r, pixels, pitch);
  draw_all(p, layers, count, fw, fh);
  if (vnp_gl.glGetError() != GL_NO_ERROR) return false;
  const int64_t swap = timing != nullptr ? vnp_monotonic_ns() : 0;
  // The damage counts rows from the bottom.
  const EGLint damage[4] = {r.left, fh - r.bottom, r.right - r.left, r.bottom - r.top};
  const bool swapped = p->swap_with_damage != nullptr ? p->swap_with_damage(p->display, p->surface, damage, 1)
                                                      : vnp_gl.eglSwapBuffers(p->display, p->surface);
  if (timing != nullptr) {
    const int64_t end = vnp_monotonic_ns();
    timing[0] += (swap - start) / 1000;
    timing[1] += (end - swap) / 1000;
  }
  if (!swapped) return false;
  // A window nobody sees may lose what it showed: all of it next time.
  p->full_upload = vnp_window_native(hwnd, &native) && native.obscured;
  return true;
}

}  // namespace

bool vnp_gpu_present(vnp_gpu_presenter** slot, vnp_hwnd hwnd, const vnp_rect& area, const uint32_t* pixels,
                     int32_t width, int32_t height, int64_t pitch, const vnp_gpu_layer* layers, int32_t count,
                     int64_t* timing) {
  if (*slot == nullptr && (*slot = create(hwnd)) == nullptr) return false;
  if (present(*slot, hwnd, area, pixels, width, height, pitch, layers, count, timing)) return true;
  vnp_gpu_release(slot);
  return false;
}

void vnp_gpu_release(vnp_gpu_presenter** slot) {
  vnp_gpu_presenter* p = *slot;
  if (p == nullptr) return;
  *slot = nullptr;
  if (p->context != EGL_NO_CONTEXT && vnp_gl.eglMakeCurrent(p->display, p->surface, p->surface, p->context)) {
    for (int i = 0; i < kSlots; i++) vnp_gpu_drop_layer(p, i);
    if (p->frame != 0) vnp_gl.glDeleteTextures(1, &p->frame);
    vnp_gpu_pipeline_release(&p->pipeline);
  }
  vnp_gl.eglMakeCurrent(p->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (p->surface != EGL_NO_SURFACE) vnp_gl.eglDestroySurface(p->display, p->surface);
  if (p->context != EGL_NO_CONTEXT) vnp_gl.eglDestroyContext(p->display, p->context);
  free(p);
}

void vnp_gpu_invalidate(vnp_gpu_presenter* p) {
  if (p != nullptr) p->full_upload = true;
}

// Only while the presenter's context is current: on the window's thread
// inside a paint, or from a layer's removal after one.
void vnp_gpu_drop_layer(vnp_gpu_presenter* p, int32_t slot) {
  if (p == nullptr || slot < 0 || slot >= kSlots || p->layers[slot].texture == 0) return;
  if (vnp_gl.eglMakeCurrent(p->display, p->surface, p->surface, p->context))
    vnp_gl.glDeleteTextures(1, &p->layers[slot].texture);
  p->layers[slot] = {};
}

bool vnp_gpu_last_full(const vnp_gpu_presenter* p) { return p != nullptr && p->last_full; }

void vnp_gpu_fail_creations(int32_t times) { g_fail_creations.store(times); }
