#include "file_stream.h"

#include <stdlib.h>
#include <string.h>

std::FILE* vnp_stream_open_read(const char* path) {
  size_t n = strlen(path);
  char small[256];
  char* p = n < sizeof small ? small : static_cast<char*>(malloc(n + 1));
  if (!p) return nullptr;
  for (size_t i = 0; i <= n; i++) p[i] = path[i] == '\\' ? '/' : path[i];
  // "e": the descriptor must not leak into programs the process starts.
  std::FILE* f = fopen(p, "rbe");
  if (p != small) free(p);
  return f;
}
