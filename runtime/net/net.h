// What the files of networking share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/netlink.h"
#include "vnrt/net.h"

// The sample that an interface table gives, with the route's interface
// index (0 for none): what vn_net_interface_sample returns, from its step
// after the argument checks on.  `name` (cap >= 1) is emptied first; the
// record is written last and only on 1.
int64_t vn_interface_sample_rows(const vnp_link* rows, size_t count, uint32_t route_index,
                                 vn_net_interface_stats* stats, char* name, int64_t cap);
