// The built-in shader pair: one triangle that covers the viewport, and a
// fragment stage that copies the framebuffer, draws a layer's texture or
// computes a shape layer from its numbers, rounding as the software path
// renders and blends them.
#include "desktop/gpu/gles.h"

namespace {

// Builds the GL program and the fixed state that the presenter's draws share. Creation compiles
// both sources, links them, ties the uniform block and the sampler to their binding points, and
// makes the buffer and vertex array; a failure on the way releases what exists and leaves the
// record zeroed. Each call needs the presenter's context to be current. The vertex stage places
// corners at (-1, 1), (-1, -3) and (3, 1), so the square from -1 to 1 lies inside one triangle.
constexpr char kVertex[] = R"(#version 300 es
void main() {
  gl_Position = vec4(gl_VertexID == 2 ? 3.0 : -1.0, gl_VertexID == 1 ? -3.0 : 1.0, 0.0, 1.0);
}
)";

// GL counts rows from the bottom, so with height 100 the fragment at y 99.5 reads row 0. Textures
// hold B, G, R, A in r, g, b, a, hence the bgr swizzles. Fading stays in whole bytes: 200 at
// opacity 128 gives floor((25600 + 127) / 255) = 100. In a shape, the fill takes the inner
// coverage and the border what the outer one has beyond it. A gradient 5 pixels wide has span 4,
// so pixel 2 is halfway; max(span, 1.0) avoids dividing by zero at one pixel.
constexpr char kFragment[] = R"(#version 300 es
precision highp float;
precision highp int;
layout(std140) uniform Placement {
  ivec2 origin;
  float opacity;
  int shape;
  ivec2 extent;
  int radius;
  int vertical;
  uint first;
  uint last;
  uint border;
  int border_width;
};
uniform highp sampler2D picture;
uniform int height;
out vec4 colour;

// Colour bytes (red, green, blue, alpha) of 0xAARRGGBB.
vec4 unpack(uint c) {
  return vec4(float((c >> 16) & 255u), float((c >> 8) & 255u), float(c & 255u), float(c >> 24));
}

// Premultiplied bytes with the layer's opacity, rounded as the software
// path rounds them, so that both paths show the same pixels.
vec4 faded(vec4 bytes) {
  float o = floor(opacity * 255.0 + 0.5);
  return floor((bytes * o + 127.0) / 255.0) / 255.0;
}

float coverage(vec2 q, vec2 size, float r) {
  if (any(lessThan(q, vec2(0.0))) || any(greaterThanEqual(q, size))) return 0.0;
  vec2 corner = max(vec2(r) - min(q, size - q), vec2(0.0));
  if (corner.x == 0.0 || corner.y == 0.0) return 1.0;
  return clamp(r + 0.5 - length(corner), 0.0, 1.0);
}

void main() {
  ivec2 p = ivec2(int(gl_FragCoord.x), height - 1 - int(gl_FragCoord.y));
  if (shape == 2) {
    colour = vec4(texelFetch(picture, p, 0).bgr, 1.0);
    return;
  }
  if (shape == 0) {
    colour = faded(floor(texelFetch(picture, p - origin, 0).bgra * 255.0 + 0.5));
    return;
  }
  vec2 local = vec2(p - origin) + 0.5;
  vec2 size = vec2(extent);
  float b = float(border_width);
  float outer = coverage(local, size, float(radius));
  float inner = border_width == 0 ? outer : coverage(local - b, size - 2.0 * b, float(max(radius - border_width, 0)));
  float offset = (vertical != 0 ? local.y : local.x) - 0.5;
  float span = float(vertical != 0 ? extent.y : extent.x) - 1.0;
  vec4 first_bytes = unpack(first);
  vec4 fill = first_bytes + (unpack(last) - first_bytes) * (offset / max(span, 1.0));
  colour = faded(floor(min(fill * inner + unpack(border) * max(outer - inner, 0.0), 255.0) + 0.5));
}
)";

// Returns 0 on failure, with the shader object already deleted.
GLuint compile(GLenum kind, const char* source) {
  const GLuint s = vnp_gl.glCreateShader(kind);
  if (s == 0) return 0;
  vnp_gl.glShaderSource(s, 1, &source, nullptr);
  vnp_gl.glCompileShader(s);
  GLint ok = 0;
  vnp_gl.glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (ok) return s;
  vnp_gl.glDeleteShader(s);
  return 0;
}

}  // namespace

bool vnp_gpu_pipeline_create(vnp_gpu_pipeline* p) {
  *p = {};
  const GLuint vs = compile(GL_VERTEX_SHADER, kVertex), fs = compile(GL_FRAGMENT_SHADER, kFragment);
  GLint linked = 0;
  if (vs != 0 && fs != 0 && (p->program = vnp_gl.glCreateProgram()) != 0) {
    vnp_gl.glAttachShader(p->program, vs);
    vnp_gl.glAttachShader(p->program, fs);
    vnp_gl.glLinkProgram(p->program);
    vnp_gl.glGetProgramiv(p->program, GL_LINK_STATUS, &linked);
  }
  // A shader attached to a program lives on until the program goes, so both can be deleted here
  // whether or not linking worked.
  if (vs != 0) vnp_gl.glDeleteShader(vs);
  if (fs != 0) vnp_gl.glDeleteShader(fs);
  // Still 0 when a shader or the program could not be made, so this one test covers those failures
  // too.
  if (!linked) {
    vnp_gpu_pipeline_release(p);
    return false;
  }
  const GLuint index = vnp_gl.glGetUniformBlockIndex(p->program, "Placement");
  p->height = vnp_gl.glGetUniformLocation(p->program, "height");
  if (index == GL_INVALID_INDEX) {
    vnp_gpu_pipeline_release(p);
    return false;
  }
  // Block binding 0 has to match the index given to glBindBufferBase below.
  vnp_gl.glUniformBlockBinding(p->program, index, 0);
  // glUniform1i writes to the program in use, so this must come first. The sampler stays on
  // texture unit 0.
  vnp_gl.glUseProgram(p->program);
  vnp_gl.glUniform1i(vnp_gl.glGetUniformLocation(p->program, "picture"), 0);
  vnp_gl.glGenBuffers(1, &p->block);
  vnp_gl.glBindBuffer(GL_UNIFORM_BUFFER, p->block);
  // Only reserves the storage; each draw overwrites it with its own placement.
  vnp_gl.glBufferData(GL_UNIFORM_BUFFER, sizeof(vnp_gpu_placement), nullptr, GL_DYNAMIC_DRAW);
  vnp_gl.glBindBufferBase(GL_UNIFORM_BUFFER, 0, p->block);
  // No vertex buffer: the vertex id alone places the triangle.
  vnp_gl.glGenVertexArrays(1, &p->vertex_array);
  vnp_gl.glBindVertexArray(p->vertex_array);
  // GL keeps an error until it is read, so one check covers the calls above.
  if (vnp_gl.glGetError() != GL_NO_ERROR) {
    vnp_gpu_pipeline_release(p);
    return false;
  }
  return true;
}

// Zero names are skipped, so a half-built record can be released, and clearing it makes a second
// call harmless.
void vnp_gpu_pipeline_release(vnp_gpu_pipeline* p) {
  if (p->vertex_array != 0) vnp_gl.glDeleteVertexArrays(1, &p->vertex_array);
  if (p->block != 0) vnp_gl.glDeleteBuffers(1, &p->block);
  if (p->program != 0) vnp_gl.glDeleteProgram(p->program);
  *p = {};
}
