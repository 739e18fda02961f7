// The fuzz input as the byte reader of the HTTP/1.1 parsers: each byte in
// turn, then the end of the connection (-4).
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/net.h"

struct fuzz_source {
  const uint8_t* p;
  size_t n;
  vn_http1_reader reader() { return {next, this}; }
  static int64_t next(void* ctx) {
    auto* s = static_cast<fuzz_source*>(ctx);
    if (s->n == 0) return -4;
    s->n--;
    return *s->p++;
  }
};
