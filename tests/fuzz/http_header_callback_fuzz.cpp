// Arbitrary header lines through libcurl's header callbacks, as libcurl
// calls them: one line per call, in a buffer exactly as long as the line,
// counted as size x count either way round.  The plain request's callback
// and a client stream's (version 2 or 3) each fill a head under a limit the
// input picks.  Every call takes the whole line or stops with one of the
// documented errors, the head stays NUL-terminated within its limit, and it
// holds exactly the lines since the last status line (for a stream: of the
// final head only).
//
// Input: a byte of options (bits 0-1: plain, stream version 2 or 3; bit 2:
// size and count swapped; bits 3-7: the limit), then lines ending in "\n".
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/net.h"

namespace {

constexpr int64_t kLimits[] = {0, 1, 16, 64, 256, 4096, kHttpHeadLimit};

bool starts_status(const std::string& line) { return line.compare(0, 5, "HTTP/") == 0; }

// One call as libcurl makes it, from a copy exactly as long as the line.
size_t call(const std::string& line, bool swapped, int64_t version, vn_growth_buffer* head, int32_t* status,
            int32_t* complete) {
  char* copy = static_cast<char*>(malloc(line.size() + 1));
  memcpy(copy, line.data(), line.size());
  const size_t size = swapped ? line.size() : 1, count = swapped ? 1 : line.size();
  const size_t n = version == 0 ? vn_http_header_callback(copy, size, count, head)
                                : vn_http_stream_header_line(head, version, status, complete, copy, size, count);
  free(copy);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t version = (data[0] & 3) == 0 ? 0 : (data[0] & 3) == 1 ? 2 : 3;
  const bool swapped = (data[0] & 4) != 0;
  vn_growth_buffer head{};
  head.limit = kLimits[(data[0] >> 3) % (sizeof kLimits / sizeof kLimits[0])];
  int32_t status = 0, complete = 0;
  std::string kept;  // what the head must hold
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    at = end;
    const bool was_complete = complete != 0;
    const size_t n = call(line, swapped, version, &head, &status, &complete);
    if (n == 0) {
      // libcurl ends the transfer: a refused line leaves a reason.
      if (line.empty()) continue;
      if (head.error != -5 && (version == 0 || (head.error != -4 && head.error != -6))) abort();
      break;
    }
    if (n != line.size() || head.error != 0) abort();
    if (was_complete) continue;  // a trailer
    if (starts_status(line)) kept.clear();
    kept += line;
    if (version != 0 && starts_status(line) && (status < 0 || status > 999)) abort();
    if (complete && (version == 0 || line != "\r\n" || status < 200)) abort();
  }
  if (head.length > head.limit || (head.data == nullptr && head.length != 0)) abort();
  if (head.data != nullptr) {
    if (head.data[head.length] != '\0') abort();
    // A refused line is never kept, so the model holds one line too many
    // only when the head stopped.
    if (head.error == 0 && std::string(head.data, static_cast<size_t>(head.length)) != kept) abort();
  }
  free(head.data);
  return 0;
}
