#include "personad/fwpersonad_vpnlink.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/sys/vkroot.h"

void fwpersonad_vpnlink_r_conn(fwvpnlink_msg* msg, vku32 ip, const char* user) {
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
  const auto* p = reinterpret_cast<const vku8*>(&msg);
  size_t left = sizeof msg;
  while (left > 0) {
    ssize_t n = ::send(s, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(s);
      return -2;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(s);
  return 0;
}
