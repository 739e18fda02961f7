// Arbitrary header text through the reply's validator: an accepted text
// comes back with lower-case token names, one colon-separated field per
// line, no control character but TAB, and field values that neither start
// nor end with a blank.
#include <cstdlib>
#include <cstring>
#include <string>

#include "velthttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bool refused = false;
  char* stored = vh_response_headers(text.c_str(), &refused);
  if (refused) {
    if (stored != nullptr) abort();
    return 0;
  }
  for (const char* c = stored; *c != '\0'; c++) {
    const unsigned char u = static_cast<unsigned char>(*c);
    if ((u < 32 && u != '\t' && u != '\n') || u == 127) abort();
  }
  vh_listener l{};
  vh_request r{};
  r.listener = &l;
  r.protocol = 2;
  r.reply.status = 200;
  r.reply.header_text = stored;
  vh_field_entry fields[kMaxReplyFields];
  char status[8], length[32], alt_svc[48];
  const int n = vh_reply_fields(&r, fields, status, length, alt_svc);
  if (n < 2 || n > kMaxReplyFields) abort();
  for (int i = 2; i < n; i++) {
    const vh_field_entry& f = fields[i];
    if (f.name_length == 0) abort();
    for (size_t k = 0; k < f.name_length; k++)
      if (f.name[k] >= 'A' && f.name[k] <= 'Z') abort();
    if (f.value_length > 0 && (f.value[0] == ' ' || f.value[0] == '\t' || f.value[f.value_length - 1] == ' ' ||
                               f.value[f.value_length - 1] == '\t'))
      abort();
  }
  free(stored);
  return 0;
}
