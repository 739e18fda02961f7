// Arbitrary bytes as kernel replies: a link dump cut into datagrams and a
// route answer.  Whatever the bytes, the parsers read only what they were
// given, and every row they keep has an index and NUL-terminated texts.
//
// Input: datagrams separated by the four bytes "NLDG"; the first one is also
// read as a route answer.  Requests carry sequence number 1.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/netlink.h"

namespace {

constexpr uint32_t kSeq = 1;

// Each datagram in a buffer of its own size, so that a read past it is seen.
vnp_netlink_status parse_one(const uint8_t* p, size_t n, vnp_link_table* t, uint32_t* oif, bool route) {
  std::vector<uint8_t> copy(p, p + n);
  if (route) vnp_netlink_parse_route(copy.data(), n, kSeq, oif);
  return vnp_netlink_parse_links(copy.data(), n, kSeq, t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kCut[4] = {'N', 'L', 'D', 'G'};
  vnp_link_table t{};
  uint32_t oif = 0;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const uint8_t* cut = static_cast<const uint8_t*>(memmem(data + start, size - start, kCut, sizeof kCut));
    size_t end = cut ? static_cast<size_t>(cut - data) : size;
    vnp_netlink_status s = parse_one(data + start, end - start, &t, &oif, first);
    first = false;
    if (s != VNP_NL_MORE || !cut) break;
    start = end + sizeof kCut;
  }
  for (size_t i = 0; i < t.count; i++) {
    const vnp_link& r = t.rows[i];
    if (r.index == 0 || !memchr(r.name, 0, sizeof r.name) || !memchr(r.alias, 0, sizeof r.alias)) abort();
  }
  vnp_link_table_free(&t);
  return 0;
}
