// Arbitrary bytes as a chunked body: size lines with their extensions, data,
// CRLFs and the trailer section, read as the stream reads them.  The result
// is always one of the reader's codes, and a body that ends cleanly used
// every size line the checker accepts.
#include <cstdlib>
#include <cstring>

#include "http1_source.h"

namespace {

int64_t read_body(vn_http1_reader* r, int64_t budget) {
  char line[kHttp1LineMax];
  for (;;) {
    int64_t n = vn_http1_read_line(r, line);
    if (n < 0) return n;
    if (n >= kHttp1LineMax || strlen(line) != static_cast<size_t>(n)) abort();
    int64_t size = vn_http1_chunk_size(line, n);
    if (size < 0) return size;
    if (size > budget) return -5;
    if (size == 0) return vn_http1_read_trailers(r);
    budget -= size;
    for (int64_t i = 0; i < size; i++)
      if (r->next(r->ctx) < 0) return -4;
    if (r->next(r->ctx) != '\r' || r->next(r->ctx) != '\n') return -3;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0) {
    // The first byte's line is also checked on its own as an extension list.
    const char* nl = static_cast<const char*>(memchr(data, '\n', size));
    size_t len = nl ? static_cast<size_t>(nl - reinterpret_cast<const char*>(data)) : size;
    vn_http1_chunk_ext_valid(reinterpret_cast<const char*>(data), static_cast<int64_t>(len));
  }
  fuzz_source src{data, size};
  vn_http1_reader r = src.reader();
  int64_t rc = read_body(&r, 1 << 20);
  if (rc != 0 && rc != -3 && rc != -4 && rc != -5) abort();
  return 0;
}
