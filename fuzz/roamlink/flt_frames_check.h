// What every parse of the client filter must give, whatever the bytes: a
// record that points only inside the buffer, and an analysis that answers
// within its codes.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "roamlink/flt.h"

namespace flt_fuzz {

inline bool inside(const void* p, const uint8_t* buf, size_t size, size_t need) {
  const auto* b = static_cast<const uint8_t*>(p);
  return b >= buf && b <= buf + size && need <= static_cast<size_t>(buf + size - b);
}

inline void check(int rc, const FLT_pkt& pkt, const uint8_t* buf, size_t size) {
  if (rc != 0) {
    if (pkt.state != ST_EMPTY) std::abort();
  } else {
    if (pkt.state != ST_PARSED) std::abort();
    if (pkt.net != nullptr && !inside(pkt.net, buf, size, 20)) std::abort();
    if (pkt.tpt != nullptr && !inside(pkt.tpt, buf, size, 8)) std::abort();
    if (pkt.net_type == NET_IP && pkt.tpt_type == TPT_TCP && !inside(pkt.tpt, buf, size, 20)) std::abort();
  }
  FLT_net any{0, 0};
  FLT_serv_set all[3] = {{0, 65535, TPT_TCP}, {0, 65535, TPT_UDP}, {0, 65535, TPT_ICMP}};
  const FLT_rule rule{DIR_FROM_CLI, ACT_BLOCK, &any, 1, all, 3};
  FLT_action act = ACT_PASS;
  const int a = flt_analyse(&rule, 1, &pkt, DIR_FROM_CLI, ACT_PASS, &act);
  if (a != 0 && a != -1 && a != -2) std::abort();
  if (a == 0 && (rc != 0 || pkt.net_type != NET_IP)) std::abort();
  if (a == 0 && act == ACT_PASS && pkt.tpt_type <= TPT_ICMP) std::abort();
}

}  // namespace flt_fuzz
