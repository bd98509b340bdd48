// A datagram on fwvpnlinkd's socket, as the daemon reads it.  Whatever the
// reader accepts has an id with a handler, terminated texts in the part the
// id selects and none of the receiver's own bookkeeping; whatever it refuses
// leaves the message zero.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/text_checks.h"
#include "vpnlinkd/fwvpnlinkd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fwvpnlink_msg msg;
  std::memset(&msg, 0xEE, sizeof msg);
  const int r = fwvpnlink_read_msg(data, size, &msg);
  if (r != 0) {
    if ((r != -1 && r != -2) || !all_zero(&msg, sizeof msg)) std::abort();
    return 0;
  }
  if (size < sizeof msg || msg.id >= FWVPNLINK_LAST_MSG) std::abort();
  if (msg.id == FWVPNLINK_EVENT_MSG) {
    check_text(msg.u.event.msg1);
    check_text(msg.u.event.msg2);
    return 0;
  }
  const fwvpnlink_sess& s = msg.u.sess;
  check_text(s.username);
  check_text(s.password);
  check_text(s.local_ip);
  check_text(s.vpn_ip);
  check_text(s.remote_ip);
  if (!all_zero(s.auth, sizeof s.auth) || s.case_sensitive != 0 || !all_zero(s.groups, sizeof s.groups) ||
      s.state != 0 || s.timer_link != nullptr || s.prox != nullptr || s.ant != nullptr)
    std::abort();
  return 0;
}
