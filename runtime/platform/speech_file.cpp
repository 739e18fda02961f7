#include "speech_file.h"

#include <cstring>

FILE* vnp_speech_fopen(const char* path, bool for_writing) {
  if (!path) return nullptr;
  char local[4097];
  const size_t n = strnlen(path, sizeof local);
  if (n == 0 || n == sizeof local) return nullptr;
  for (size_t i = 0; i <= n; i++) local[i] = path[i] == '\\' ? '/' : path[i];
  // "e": the descriptor must not leak into programs the runtime starts.
  return std::fopen(local, for_writing ? "wbe" : "rbe");
}
