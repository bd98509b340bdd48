// The VPN sessions: the credential check and its verdict, the registration
// in fwpersonad with its refresh, the logout, and the removal of a killed
// session's connection.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/crypto/wipe.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksetting.h"
#include "runtime/sys/vksocket.h"
#include "store/auth/fwverify.h"
#include "store/confl/clfwadminlog.h"
#include "store/confl/fwstatexd.h"
#include "vpnlinkd/fwvpnlinkd.h"

VpnSessionList session_list;
long pending_seconds = FWVPNLINK_PENDING_SECONDS;

namespace {

template <size_t N, size_t M>
void copy_text(char (&dst)[N], const char (&src)[M]) {
  static_assert(N >= M);
  std::memcpy(dst, src, M);
  dst[M - 1] = '\0';
}

// Parses dotted IPv4 text into network order; false for anything else, so
// that no session is ever kept or sent for address 0.0.0.0 by mistake.
bool parse_ip(const char* text, vku32* ip) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *ip = a.s_addr;
  return true;
}

void append(VpnSession* s) {
  s->prev = session_list.last;
  (session_list.last ? session_list.last->next : session_list.first) = s;
  session_list.last = s;
}

void unlink_free(VpnSession* s) {
  fwd_del_timer(s->timer);
  (s->prev ? s->prev->next : session_list.first) = s->next;
  (s->next ? s->next->prev : session_list.last) = s->prev;
  std::free(s);
}

// `seconds` from the loop's now.
timeval from_now(long seconds) {
  timeval t = fwd_now;
  t.tv_sec += seconds;
  return t;
}

VpnSession* find_user(const char* user, vku8 state, const char* vpn_ip) {
  for (VpnSession* s = session_list.first; s != nullptr; s = s->next)
    if (s->sess.state == state && std::strcmp(s->sess.username, user) == 0 &&
        (vpn_ip == nullptr || std::strcmp(s->sess.vpn_ip, vpn_ip) == 0))
      return s;
  return nullptr;
}

// Drops the pending sessions whose time is up.  Their timers do that too,
// but when the timer before a due one re-arms itself behind it (a refresh),
// the loop leaves the due one to its next pass, after the report that this
// pass may bring.
void drop_expired_pending() {
  for (VpnSession* s = session_list.first; s != nullptr;) {
    VpnSession* next = s->next;
    if (s->sess.state == SESSION_ESTABLISHING && s->timer != nullptr &&
        (s->timer->when.tv_sec < fwd_now.tv_sec ||
         (s->timer->when.tv_sec == fwd_now.tv_sec && s->timer->when.tv_usec <= fwd_now.tv_usec)))
      unlink_free(s);
    s = next;
  }
}

// The established session at `vpn_ip`.  Only established sessions have an
// address; a pending one must not match an empty text.
VpnSession* find_address(const char* vpn_ip) {
  for (VpnSession* s = session_list.first; s != nullptr; s = s->next)
    if (s->sess.state == SESSION_ESTABLISHED && std::strcmp(s->sess.vpn_ip, vpn_ip) == 0) return s;
  return nullptr;
}

void send_verdict(int sock, const FwvpnlinkPeer* peer, const fwvpnlink_msg* msg, bool accepted) {
  if (sock < 0 || peer == nullptr || peer->len <= sizeof(sa_family_t)) return;  // an unbound sender
  fwvpnlink_verdict v{};
  v.tag = msg->tag;
  v.accepted = accepted ? 1 : 0;
  copy_text(v.username, msg->u.sess.username);
  (void)sendto(sock, &v, sizeof v, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer->addr),
               peer->len);
}

// Checks the credentials with fwverifyd: 0 accepted (with the answer),
// 1 refused, or the failure codes of treat_openvpn_auth_message.
int try_authenticate(const fwvpnlink_msg* msg, proxy_auth_com* ans) {
  proxy_auth_com req{};
  req.op = FWVERIFY_OP_AUTH;
  fwverify_set_text(req.u.req.nome, sizeof req.u.req.nome, msg->u.sess.username);
  fwverify_set_text(req.u.req.senha, sizeof req.u.req.senha, msg->u.sess.password);
  fwverify_set_text(req.u.req.ip_src, sizeof req.u.req.ip_src, msg->u.sess.remote_ip);
  const int rc = fwverify_exchange(&req, ans, FWVPNLINK_VERIFYD_WAIT_SECONDS);
  vk_wipe(&req, sizeof req);
  if (rc == FWVERIFY_ERR_SOCKET || rc == FWVERIFY_ERR_CONNECT) return -1;
  if (rc != 0) return -3;
  return ans->status == FWVERIFY_ST_OK ? 0 : 1;
}

void fill_personad_data(fwpersonad_local_add* rec, vku8 type, vku32 ip) {
  std::memset(rec, 0, sizeof *rec);
  rec->tipo_req = type;
  rec->ip_src = ip;
}

bool same_run(const PersonadRun& a, const PersonadRun& b) { return a.pid == b.pid && a.ino == b.ino; }

// Registers the established session `s` (address `ip`) in fwpersonad, whose
// pid file names `run` now, and notes that run as the holder; a lost
// registration notes none, so the next refresh makes it again.
bool register_session(VpnSession* s, vku32 ip, const PersonadRun& run) {
  fwpersonad_local_add rec;
  fill_personad_data(&rec, FWPERSONAD_LOCAL_ADD, ip);
  copy_text(rec.nome, s->sess.username);
  copy_text(rec.domain, s->sess.auth);
  rec.case_sensitive = s->sess.case_sensitive;
  std::memcpy(rec.u.groups, s->sess.groups, sizeof rec.u.groups);
  const bool sent = send_data_to_personad(&rec) == 0;
  s->registered = sent ? run : PersonadRun{};
  return sent;
}

}  // namespace

void fwvpnlink_read_pending_setting() {
  pending_seconds = static_cast<long>(
      vk_setting_number(FWVPNLINKD_PENDING_SETTING, FWVPNLINK_PENDING_SECONDS, 1, FWVPNLINK_PENDING_MAX_SECONDS));
}

PersonadRun personad_run() {
  const std::string path = vk_pid_file_path("fwpersonad");
  struct stat st {};
  pid_t pid = 0;
  if (stat(path.c_str(), &st) != 0 || vk_read_pid_file(path.c_str(), &pid) != 0) return PersonadRun{};
  return PersonadRun{pid, st.st_ino};
}

int connect_to_personad() {
  SOCKET s = -1;
  const std::string path = vk_root_path(FWVPNLINKD_PERSONAD_SOCK);
  return fwtd_create_dgram_socket(&s, nullptr, path.c_str()) == 0 ? s : -1;
}

int send_data_to_personad(const fwpersonad_local_add* rec) {
  const int s = connect_to_personad();
  if (s < 0) return -1;
  const int rc = fwtd_send_timeout(s, rec, sizeof *rec, FWVPNLINK_PEER_SEND_MS, MSG_NOSIGNAL);
  close(s);
  return rc == SocketNoError ? 0 : -2;
}

int treat_openvpn_auth_message(const fwvpnlink_msg* msg, int sock, const FwvpnlinkPeer* peer) {
  if (msg->id != FWVPNLINK_AUTH_MSG) return -1;
  proxy_auth_com ans{};
  const int rc = try_authenticate(msg, &ans);
  bool accepted = false;
  if (rc == 0) {
    VpnSession* s = static_cast<VpnSession*>(std::calloc(1, sizeof(VpnSession)));
    if (s != nullptr) {
      copy_text(s->sess.username, msg->u.sess.username);
      copy_text(s->sess.auth, ans.u.resp_auth.auth);
      s->sess.case_sensitive = ans.u.resp_auth.case_sensitive;
      std::memcpy(s->sess.groups, ans.u.resp_auth.groups, sizeof s->sess.groups);
      s->sess.groups[sizeof s->sess.groups - 1] = '\0';
      s->sess.state = SESSION_ESTABLISHING;
      append(s);
      // OpenVPN checks the credentials again at every renegotiation, and a
      // client may never get as far as its address: without an end, pending
      // sessions would pile up, and a late report could complete a stale one.
      if (fwd_add_timer(from_now(pending_seconds), drop_pending_session, s, &s->timer, "drop_pending_session") == 0) {
        accepted = true;
      } else {
        unlink_free(s);
      }
    }
  }
  send_verdict(sock, peer, msg, accepted);
  return rc < 0 ? rc : 0;
}

int treat_openvpn_c_sess_message(const fwvpnlink_msg* msg) {
  if (msg->id != FWVPNLINK_C_SESS_MSG) return -1;
  vku32 ip = 0;
  if (!parse_ip(msg->u.sess.vpn_ip, &ip)) return -3;
  drop_expired_pending();
  VpnSession* s = find_user(msg->u.sess.username, SESSION_ESTABLISHING, nullptr);
  if (s == nullptr) return -2;
  copy_text(s->sess.local_ip, msg->u.sess.local_ip);
  copy_text(s->sess.vpn_ip, msg->u.sess.vpn_ip);
  copy_text(s->sess.remote_ip, msg->u.sess.remote_ip);
  s->sess.src_port = msg->u.sess.src_port;
  s->sess.dst_port = msg->u.sess.dst_port;
  s->sess.state = SESSION_ESTABLISHED;
  // The pending timer becomes the refresh timer, due at the next pass: the
  // first refresh follows the add at once.
  fwd_add_timer(fwd_now, refresh_session, s, &s->timer, "refresh_session");
  return register_session(s, ip, personad_run()) ? 0 : -4;
}

void refresh_session(void* data, FwdTimer*) {
  VpnSession* s = static_cast<VpnSession*>(data);
  vku32 ip = 0;
  if (parse_ip(s->sess.vpn_ip, &ip)) {
    const PersonadRun run = personad_run();
    if (run.pid != 0 && !same_run(run, s->registered)) (void)register_session(s, ip, run);
    fwpersonad_local_add rec;
    fill_personad_data(&rec, FWPERSONAD_LOCAL_REFRESH, ip);
    (void)send_data_to_personad(&rec);  // lost refreshes are tried again in 30 seconds
  }
  timeval next = from_now(FWVPNLINK_REFRESH_SECONDS);
  next.tv_usec = 0;
  fwd_add_timer(next, refresh_session, s, &s->timer, "refresh_session");
}

void drop_pending_session(void* data, FwdTimer*) {
  VpnSession* s = static_cast<VpnSession*>(data);
  if (s->sess.state == SESSION_ESTABLISHING) unlink_free(s);
}

int treat_openvpn_r_sess_message(const fwvpnlink_msg* msg) {
  if (msg->id != FWVPNLINK_R_SESS_MSG) return -1;
  vku32 ip = 0;
  if (!parse_ip(msg->u.sess.vpn_ip, &ip)) return -3;
  // User and address: one user may hold two sessions.
  VpnSession* s = find_user(msg->u.sess.username, SESSION_ESTABLISHED, msg->u.sess.vpn_ip);
  if (s != nullptr) {
    unlink_free(s);
  } else if (find_address(msg->u.sess.vpn_ip) != nullptr) {
    return -2;
  }
  // Without a session here the address still goes: it is one that an
  // earlier run of this daemon registered, and fwpersonad would otherwise
  // keep it until it expires.
  fwpersonad_local_add rec;
  fill_personad_data(&rec, FWPERSONAD_LOCAL_LOGOUT, ip);
  return send_data_to_personad(&rec) == 0 ? 0 : -4;
}

int treat_openvpn_r_conn_message(const fwvpnlink_msg* msg) {
  if (msg->id != FWVPNLINK_R_CONN_MSG) return -1;
  VpnSession* s = find_address(msg->u.sess.vpn_ip);
  if (s == nullptr) return -2;
  remove_conexao rc{};
  vku32 ip = 0;
  if (parse_ip(s->sess.remote_ip, &ip)) rc.ip_origem = ip;
  if (parse_ip(s->sess.local_ip, &ip)) rc.ip_destino = ip;
  rc.porta_origem = htons(s->sess.src_port);
  rc.porta_destino = htons(s->sess.dst_port);
  fwstatex_data req{};
  req.len = sizeof rc;
  req.st = FWSTATEXD_CONF_DEL_CON_TCP;
  std::memcpy(req.buffer, &rc, sizeof rc);
  // Bounded: fwstatexd's full queue must not stop the whole daemon.
  if (confl_send_conf_to_statexd_within(&req, FWVPNLINK_PEER_SEND_MS) != 0) return -4;
  unlink_free(s);
  return 0;
}

void fwvpnlink_free_sessions() {
  while (session_list.first != nullptr) unlink_free(session_list.first);
}
