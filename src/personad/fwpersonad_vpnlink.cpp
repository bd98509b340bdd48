/*
 * Builds the session-ended message and sends it over a local datagram socket opened for that one
 * message and closed afterwards, so no connection is kept between calls and a restarted companion
 * needs no handling here.
 */
#include "personad/fwpersonad_vpnlink.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"

void fwpersonad_vpnlink_r_conn(fwvpnlink_msg* msg, vku32 ip, const char* user) {
  // The whole structure is sent, so clearing it keeps stale stack bytes out of the datagram and
  // supplies the terminator after the copied name.
  std::memset(msg, 0, sizeof *msg);
  msg->id = FWVPNLINK_R_CONN_MSG;
  if (user != nullptr) {
    const size_t n = strnlen(user, sizeof msg->u.sess.username - 1);
    std::memcpy(msg->u.sess.username, user, n);
  }
  inet_ntop(AF_INET, &ip, msg->u.sess.vpn_ip, sizeof msg->u.sess.vpn_ip);
}

int connect_to_vpnlinkd() {
  const std::string path = vk_root_path(FWVPNLINKD_SOCKET);
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, leaving room for the zero byte.
  if (path.size() >= sizeof a.sun_path) {
    ::close(s);
    return -2;
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -2;
  }
  return s;
}

int notifica_remove_sess_to_vpnlinkd(vku32 ip, const char* user) {
  fwvpnlink_msg msg;
  fwpersonad_vpnlink_r_conn(&msg, ip, user);
  int s = connect_to_vpnlinkd();
  if (s < 0) return -1;
  // Sent under the session table's lock: a companion that stopped reading
  // costs one short wait, never a stalled table.
  const int r = fwtd_send_timeout(s, &msg, sizeof msg, FWPERSONAD_VPNLINK_WAIT_MS, MSG_NOSIGNAL);
  ::close(s);
  return r == SocketNoError ? 0 : -2;
}
