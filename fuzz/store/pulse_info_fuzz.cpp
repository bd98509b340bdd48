// Arbitrary bytes as the heartbeat daemon's member-information file, read
// under the stamp its first four bytes carry (or another, by the parity of
// the fifth): members and their address lists are read whole or not at all.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/cluster/clfwpulse_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vku32 stamp = 0;
  if (size >= 4) std::memcpy(&stamp, data, 4);
  if (size >= 5 && (data[4] & 1)) stamp ^= 1;
  fwpulse_info* info = nullptr;
  int n = 0;
  const int rc = clfwpulse_parse_info(data, size, stamp, &info, &n);
  if (rc != 0 && (info != nullptr || n != 0)) std::abort();
  if (n < 0 || n > FWPULSE_MAX_INFO) std::abort();
  for (int i = 0; i < n; i++) {
    if (info[i].good_if_list != nullptr) std::abort();
    for (const fwpulse_ip_list* l = info[i].ip_list; l != nullptr; l = l->prox)
      for (int k = 0; k < l->n_ips; k++)
        if (l->ips[k][0] == 0x5A && l->ips[k][15] == 0xA5) stamp++;  // every address readable
  }
  clfwpulse_free_info(info, n);
  std::free(info);
  return 0;
}
