// The plug-in socket: reading one message and handing it to its handler.
#include <sys/socket.h>

#include <cstring>

#include "store/eventlog/fwcllog.h"
#include "vpnlinkd/fwvpnlinkd.h"

// Takes one datagram per callback from the plug-in socket, turns it into a checked message and
// runs the handler its id selects. treat_openvpn_msg receives, fwvpnlink_read_msg validates and
// cleans, and fwvpnlink_dispatch routes; the handlers rely on that cleaning for terminated texts.
// Both sockets defined here stay -1 until fwvpnlinkd_start opens them.
int cluster_sock = -1;
int log_sock = -1;

namespace {

template <size_t N>
void terminate(char (&field)[N]) {
  // A text that fills its field loses its last character: 16 bytes without a terminator keep 15.
  field[N - 1] = '\0';
}

}  // namespace

int fwvpnlink_read_msg(const void* buf, size_t len, fwvpnlink_msg* msg) {
  std::memset(msg, 0, sizeof *msg);
  if (buf == nullptr || len < sizeof *msg) return -1;
  std::memcpy(msg, buf, sizeof *msg);
  if (msg->id >= FWVPNLINK_LAST_MSG) {
    std::memset(msg, 0, sizeof *msg);
    return -2;
  }
  // Only the selected union member is terminated, since writing at the other's offsets would
  // damage this one's texts.
  if (msg->id == FWVPNLINK_EVENT_MSG) {
    terminate(msg->u.event.msg1);
    terminate(msg->u.event.msg2);
    return 0;
  }
  fwvpnlink_sess& s = msg->u.sess;
  terminate(s.username);
  terminate(s.password);
  terminate(s.local_ip);
  terminate(s.vpn_ip);
  terminate(s.remote_ip);
  // What the receiver keeps for itself is never taken from a sender.
  std::memset(s.auth, 0, sizeof s.auth);
  s.case_sensitive = 0;
  std::memset(s.groups, 0, sizeof s.groups);
  s.state = 0;
  s.timer_link = s.prox = s.ant = nullptr;
  return 0;
}

int treat_openvpn_event_message(const fwvpnlink_msg* msg) {
  if (msg->id != FWVPNLINK_EVENT_MSG) return -1;
  const fwvpnlink_event& e = msg->u.event;
  const int rc =
      envia_novo_ev_r(log_sock, get_acao(e.id), FWVPNLINK_LOG_MODULE, e.pri, static_cast<vki16>(e.id), e.msg1, e.msg2);
  // Folds every logging failure into -2, keeping -1 for a wrong id.
  return rc < 0 ? -2 : rc;
}

int fwvpnlink_dispatch(const fwvpnlink_msg* msg, int sock, const FwvpnlinkPeer* peer) {
  switch (msg->id) {
    case FWVPNLINK_EVENT_MSG:
      return treat_openvpn_event_message(msg);
    case FWVPNLINK_AUTH_MSG:
      return treat_openvpn_auth_message(msg, sock, peer);
    case FWVPNLINK_C_SESS_MSG:
      return treat_openvpn_c_sess_message(msg);
    case FWVPNLINK_R_SESS_MSG:
      return treat_openvpn_r_sess_message(msg);
    case FWVPNLINK_R_CONN_MSG:
      return treat_openvpn_r_conn_message(msg);
    case FWVPNLINK_CLUSTER_REPLICATION:
      return treat_openvpn_replication(msg);
    default:
      return -1;
  }
}

int treat_openvpn_msg(int fd, void*, int r, int) {
  if (!r) return 0;
  unsigned char buf[sizeof(fwvpnlink_msg)];
  FwvpnlinkPeer peer{};
  peer.len = sizeof peer.addr;
  // MSG_TRUNC gives the datagram's real length, so a short one is told apart
  // from a cut long one.
  const ssize_t n =
      recvfrom(fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len);
  // With MSG_DONTWAIT an empty queue ends here instead of stalling the single-threaded loop.
  if (n < 0) return -1;
  fwvpnlink_msg msg;
  // n may exceed the buffer (3000 for a 3000-byte datagram), so it serves only as a minimum check,
  // never as a copy length.
  const int rc = fwvpnlink_read_msg(buf, static_cast<size_t>(n), &msg);
  explicit_bzero(buf, sizeof buf);
  if (rc != 0) return rc;
  const int res = fwvpnlink_dispatch(&msg, fd, &peer);
  // Handlers must copy what they keep: msg ends with this call.
  explicit_bzero(msg.u.sess.password, sizeof msg.u.sess.password);
  return res;
}

void fwvpnlink_post_select() {}
