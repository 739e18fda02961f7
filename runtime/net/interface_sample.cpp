// Which interface carries the default route, with its traffic counters.
//
// The kernel is asked afresh at every call (one socket, one route lookup or
// two, then the route's own link, and every link only when that one does
// not qualify); the choice itself is a plain function of the rows.
#include <cstring>

#include "core/core.h"
#include "net/net.h"

namespace {

// Destinations for the route lookup only; nothing is ever sent to them.
constexpr uint8_t kProbe4[4] = {8, 8, 8, 8};
constexpr uint8_t kProbe6[16] = {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88};

bool qualifies(const vnp_link& row) { return vnp_link_oper_up(row) && !vnp_link_is_loopback(row); }

// The route's row when it qualifies; otherwise the qualifying hardware row
// with the lowest index (the earlier one on a tie).  -1 for none.
int64_t pick(const vnp_link* rows, size_t count, uint32_t route_index) {
  int64_t fallback = -1;
  for (size_t i = 0; i < count; i++) {
    const vnp_link& row = rows[i];
    if (!qualifies(row)) continue;
    if (row.index == route_index) return static_cast<int64_t>(i);
    if (vnp_link_is_hardware(row) && (fallback < 0 || row.index < rows[fallback].index))
      fallback = static_cast<int64_t>(i);
  }
  return fallback;
}

// Linux has no interface description: the alias stands first, the kernel's
// name in for the rest.
const char* shown_name(const vnp_link& row) {
  size_t n = strnlen(row.alias, sizeof row.alias);
  return n > 0 && vn_utf8_valid(row.alias, n) ? row.alias : row.name;
}

}  // namespace

int64_t vn_interface_sample_rows(const vnp_link* rows, size_t count, uint32_t route_index,
                                 vn_net_interface_stats* stats, char* name, int64_t cap) {
  name[0] = '\0';
  int64_t i = pick(rows, count, route_index);
  if (i < 0) return 0;
  const vnp_link& row = rows[i];
  // Programs compare the counters as signed values.
  if (row.rx_bytes > INT64_MAX || row.tx_bytes > INT64_MAX) return -1;
  const char* text = shown_name(row);
  size_t n = std::strlen(text);
  if (!vn_utf8_valid(text, n) || n >= static_cast<uint64_t>(cap)) return -1;
  std::memcpy(name, text, n + 1);
  // Shaped like a Windows LUID: the link type above, the index below.
  stats->identity = uint64_t{row.type} << 48 | row.index;
  stats->received_octets = row.rx_bytes;
  stats->sent_octets = row.tx_bytes;
  return 1;
}

VN_API int64_t vn_net_interface_sample(vn_net_interface_stats* stats, char* name, int64_t capacity) {
  if (!stats || !name || capacity < 1 || capacity > INT32_MAX) return -1;
  name[0] = '\0';
  vnp_netlink nl;
  if (!vnp_netlink_open(&nl)) return -1;
  uint32_t route = vnp_route_interface(&nl, kProbe4, sizeof kProbe4);
  if (route == 0) route = vnp_route_interface(&nl, kProbe6, sizeof kProbe6);
  // The route's link decides alone when it qualifies: a sample a second
  // then costs the kernel one interface's counters, not every one's.
  // It starts empty: without a route (a cable out, no network at all)
  // nothing fills it before the free below.
  vnp_link_table table{};
  bool read = route != 0 && vnp_link_read(&nl, route, &table) && qualifies(table.rows[0]);
  if (!read) {
    vnp_link_table_free(&table);
    read = vnp_link_table_read(&nl, &table);
  }
  vnp_netlink_close(&nl);
  if (!read) return -1;
  int64_t r = vn_interface_sample_rows(table.rows, table.count, route, stats, name, capacity);
  vnp_link_table_free(&table);
  return r;
}
