// What the GPU presenter's files share: the tables of EGL and OpenGL ES,
// opened by name at the first GPU paint, and the presenter's record.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>

#include "desktop/gpu.h"

// clang-format off
#define VNP_EGL_ENTRIES(X)                                                     \
  X(eglGetPlatformDisplay) X(eglInitialize) X(eglBindAPI)      \
  X(eglChooseConfig) X(eglGetConfigAttrib) X(eglCreateContext)                 \
  X(eglDestroyContext) X(eglCreatePlatformWindowSurface) X(eglDestroySurface) \
  X(eglMakeCurrent) X(eglSwapBuffers) X(eglSwapInterval) X(eglQueryString)     \
  X(eglGetProcAddress) X(eglReleaseThread)
#define VNP_GLES_ENTRIES(X)                                                          \
  X(glGetError) X(glGenTextures) X(glDeleteTextures) X(glBindTexture)                \
  X(glActiveTexture) X(glTexImage2D) X(glTexSubImage2D) X(glTexParameteri)           \
  X(glPixelStorei) X(glCreateShader) X(glShaderSource) X(glCompileShader)            \
  X(glGetShaderiv) X(glDeleteShader) X(glCreateProgram) X(glAttachShader)            \
  X(glLinkProgram) X(glGetProgramiv) X(glDeleteProgram) X(glUseProgram)              \
  X(glGetUniformLocation) X(glUniform1i) X(glGetUniformBlockIndex)                   \
  X(glUniformBlockBinding) X(glGenBuffers) X(glDeleteBuffers) X(glBindBuffer)        \
  X(glBufferData) X(glBufferSubData) X(glBindBufferBase) X(glGenVertexArrays)        \
  X(glDeleteVertexArrays) X(glBindVertexArray) X(glViewport) X(glScissor)            \
  X(glEnable) X(glDisable) X(glBlendFunc) X(glColorMask) X(glClearColor) X(glClear)  \
  X(glDrawArrays) X(glFinish)
// clang-format on

#define VNP_GPU_LIBRARIES(L)        \
  L(VNP_EGL_ENTRIES, "libEGL.so.1") \
  L(VNP_GLES_ENTRIES, "libGLESv2.so.2")

struct vnp_gles_api {
#define VNP_FIELD(name) decltype(&::name) name;
#define VNP_LIBRARY_FIELDS(entries, soname) entries(VNP_FIELD)
  VNP_GPU_LIBRARIES(VNP_LIBRARY_FIELDS)
#undef VNP_LIBRARY_FIELDS
#undef VNP_FIELD
};

// Filled by vnp_gles_load; once filled it stays.
extern constinit vnp_gles_api vnp_gl;
// Opens both libraries unless they are open already; a missing one is
// looked for again at the next call, as the presenter is retried.
bool vnp_gles_load();

// The 48-byte uniform block every draw reads, laid out as std140 places it.
struct vnp_gpu_placement {
  int32_t origin[2];
  float opacity;
  int32_t shape;  // 0 picture, 1 shape, 2 the framebuffer itself
  int32_t extent[2];
  int32_t radius, vertical;
  uint32_t first, last, border;
  int32_t border_width;
};
static_assert(sizeof(vnp_gpu_placement) == 48, "the block's size in the shader");

// The program of the built-in shader pair, its uniform block and sampler.
struct vnp_gpu_pipeline {
  GLuint program;
  GLint height;  // the viewport's height, to turn rows top-down
  GLuint block;  // the uniform buffer
  GLuint vertex_array;
};
// Compiles and links the built-in source; false on failure (nothing kept).
bool vnp_gpu_pipeline_create(vnp_gpu_pipeline* p);
void vnp_gpu_pipeline_release(vnp_gpu_pipeline* p);
