#include "plugin/fwvpnlink_plugin.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

// The server hands the plug-in these event numbers; the type mask and the
// dispatch below are written against them.
static_assert(OPENVPN_PLUGIN_UP == 0 && OPENVPN_PLUGIN_DOWN == 1 && OPENVPN_PLUGIN_IPCHANGE == 3 &&
              OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY == 5 && OPENVPN_PLUGIN_CLIENT_DISCONNECT == 7 &&
              OPENVPN_PLUGIN_LEARN_ADDRESS == 8);
static_assert(FWVPNLINK_PLUGIN_MASK == 427);
static_assert(OPENVPN_PLUGIN_FUNC_SUCCESS == 0 && OPENVPN_PLUGIN_FUNC_ERROR == 1);

namespace fwvpnlink_plugin {

namespace {

constexpr int OPENVPN_INFO = 382;
constexpr int OPENVPN_INFO_PRI = 6;
// A send to fwvpnlinkd that cannot go within this time fails, so a stuck
// companion cannot hold the server's only thread for ever.
constexpr int SEND_TIMEOUT_SECONDS = 5;

char instance_name[256];

// Copies at most N-1 characters of `src` and ends them with a zero byte.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
  const size_t n = strnlen(src, N - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// A decimal port: digits only, at most 65535.
bool parse_port(const char* text, vku16* port) {
  if (*text == '\0') return false;
  unsigned long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 65535) return false;
  }
  *port = static_cast<vku16>(v);
  return true;
}

// The named environment strings, all of them or none.
template <size_t N>
bool get_envs(const char* const envp[], const char* const (&names)[N], const char* (&values)[N]) {
  for (size_t i = 0; i < N; ++i)
    if ((values[i] = get_env(names[i], envp)) == nullptr) return false;
  return true;
}

int build_instance_event(const char* const envp[], const char* verb, fwvpnlink_msg* msg) {
  const char* name = get_instance_name(envp);
  if (name == nullptr) return -1;
  msg->id = FWVPNLINK_EVENT_MSG;
  msg->u.event.id = OPENVPN_INFO;
  msg->u.event.pri = OPENVPN_INFO_PRI;
  snprintf(msg->u.event.msg1, sizeof msg->u.event.msg1, "Instancia %s %s", name, verb);
  return 0;
}

int build_connected_event(const char* const envp[], fwvpnlink_msg* msg) {
  const char* v[2];
  if (!get_envs(envp, {"trusted_ip", "username"}, v)) return -1;
  msg->id = FWVPNLINK_EVENT_MSG;
  msg->u.event.id = OPENVPN_INFO;
  msg->u.event.pri = OPENVPN_INFO_PRI;
  snprintf(msg->u.event.msg1, sizeof msg->u.event.msg1, "IP: %s Usuario: %s conectado", v[0], v[1]);
  return 0;
}

int build_credentials(const char* const envp[], fwvpnlink_msg* msg) {
  const char* v[3];
  if (!get_envs(envp, {"username", "password", "untrusted_ip"}, v)) return -1;
  msg->id = FWVPNLINK_AUTH_MSG;
  copy_text(msg->u.sess.username, v[0]);
  copy_text(msg->u.sess.password, v[1]);
  copy_text(msg->u.sess.remote_ip, v[2]);
  return 0;
}

int build_disconnected(const char* const envp[], fwvpnlink_msg* msg) {
  const char* v[2];
  if (!get_envs(envp, {"username", "ifconfig_pool_remote_ip"}, v)) return -1;
  msg->id = FWVPNLINK_R_SESS_MSG;
  copy_text(msg->u.sess.username, v[0]);
  copy_text(msg->u.sess.vpn_ip, v[1]);
  return 0;
}

int build_connected(const char* const envp[], fwvpnlink_msg* msg) {
  const char* v[6];
  if (!get_envs(envp, {"username", "local_1", "ifconfig_pool_remote_ip", "trusted_ip", "trusted_port", "remote_port_1"},
                v))
    return -1;
  fwvpnlink_sess& s = msg->u.sess;
  if (!parse_port(v[4], &s.src_port) || !parse_port(v[5], &s.dst_port)) return -1;
  msg->id = FWVPNLINK_C_SESS_MSG;
  copy_text(s.username, v[0]);
  copy_text(s.local_ip, v[1]);
  copy_text(s.vpn_ip, v[2]);
  copy_text(s.remote_ip, v[3]);
  return 0;
}

long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Verdicts of checks given up earlier may still sit in the queue.
void drain(int sock) {
  fwvpnlink_verdict v;
  while (recv(sock, &v, sizeof v, MSG_DONTWAIT) >= 0 || errno == EINTR) {
  }
}

// The plug-in socket's path, under VEKMAR_ROOT when that is set (the
// plug-in links nothing of the system's path helper, so it builds the path
// itself): 0, or -1 when it does not fit.
int vpnlinkd_address(sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  const char* root = getenv("VEKMAR_ROOT");
  if (root == nullptr) root = "";
  const int n = snprintf(a->sun_path, sizeof a->sun_path, "%s%s", root, FWVPNLINKD_SOCKET);
  return n > 0 && static_cast<size_t>(n) < sizeof a->sun_path ? 0 : -1;
}

// A datagram socket bound to an abstract name that the kernel picks (so
// fwvpnlinkd can answer the sender) and connected to fwvpnlinkd (so only
// fwvpnlinkd's socket can send to it), into the handle with the socket file
// it reached: the socket, -1 no socket, -2 no connection.
int connect_to_vpnlinkd(fwvpnlink_ctx* ctx) {
  ctx->sock = -1;
  sockaddr_un to;
  if (vpnlinkd_address(&to) != 0) return -2;
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sa_family_t autobind = AF_UNIX;
  const timeval send_timeout{SEND_TIMEOUT_SECONDS, 0};
  if (bind(s, reinterpret_cast<const sockaddr*>(&autobind), sizeof autobind) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0) {
    close(s);
    return -1;
  }
  struct stat st {};
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 || stat(to.sun_path, &st) != 0) {
    close(s);
    return -2;
  }
  ctx->peer_dev = st.st_dev;
  ctx->peer_ino = st.st_ino;
  return ctx->sock = s;
}

// Errors of a send whose peer has gone: a restarted fwvpnlinkd left the
// socket connected to a closed one (refused, then no longer connected), or a
// reconnection failed earlier (no socket).
bool peer_gone(int err) {
  return err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET || err == EPIPE || err == EBADF;
}

// One send of the whole datagram: 0, or the errno of the failure.
int send_whole(int sock, const fwvpnlink_msg* msg) {
  // A datagram goes whole or not at all: sending "the rest" of a short send
  // would put a fragment on the wire as a message of its own.
  ssize_t n;
  do n = send(sock, msg, sizeof *msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof *msg)) return 0;
  return n < 0 ? errno : EMSGSIZE;
}

fwvpnlink_ctx* init_ctx() { return static_cast<fwvpnlink_ctx*>(calloc(1, sizeof(fwvpnlink_ctx))); }

void destroy_ctx(fwvpnlink_ctx* ctx) {
  if (ctx == nullptr) return;
  if (ctx->sock >= 0) close(ctx->sock);
  free(ctx);
}

// The credential check: the message goes out with a tag of its own, then
// the verdict on exactly that check decides.
int check_credentials(fwvpnlink_ctx* ctx, fwvpnlink_msg* msg) {
  if (++ctx->next_tag == 0) ++ctx->next_tag;  // 0 is the tag of untagged messages
  msg->tag = ctx->next_tag;
  drain(ctx->sock);
  const bool sent = send_msg(ctx, msg) == 0;
  explicit_bzero(msg->u.sess.password, sizeof msg->u.sess.password);
  if (!sent) return OPENVPN_PLUGIN_FUNC_ERROR;
  return wait_verdict(ctx, msg->tag, msg->u.sess.username) ? OPENVPN_PLUGIN_FUNC_SUCCESS : OPENVPN_PLUGIN_FUNC_ERROR;
}

}  // namespace

const char* get_env(const char* name, const char* const envp[]) {
  if (name == nullptr || envp == nullptr) return nullptr;
  const size_t n = strlen(name);
  for (const char* const* e = envp; *e != nullptr; ++e)
    if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  return nullptr;
}

const char* get_instance_name(const char* const envp[]) {
  const char* config = get_env("config", envp);
  if (config == nullptr) return nullptr;
  const char* slash = strrchr(config, '/');
  const char* start = slash != nullptr ? slash + 1 : config;
  const char* dot = strchr(start, '.');
  size_t n = dot != nullptr ? static_cast<size_t>(dot - start) : strlen(start);
  if (n > sizeof instance_name - 1) n = sizeof instance_name - 1;
  memcpy(instance_name, start, n);
  instance_name[n] = '\0';
  return instance_name;
}

int parse_args(const char* const argv[], int* wait_seconds) {
  *wait_seconds = FWVPNLINK_VERDICT_WAIT_SECONDS;
  if (argv == nullptr || argv[0] == nullptr || argv[1] == nullptr) return 0;
  if (argv[2] != nullptr || strncmp(argv[1], "wait=", 5) != 0) return -1;
  vku16 v = 0;
  if (!parse_port(argv[1] + 5, &v) || v < 1 || v > FWVPNLINK_VERDICT_WAIT_SECONDS) return -1;
  *wait_seconds = v;
  return 0;
}

int build_message(int type, const char* const envp[], fwvpnlink_msg* msg) {
  memset(msg, 0, sizeof *msg);
  int rc = -1;
  switch (type) {
    case OPENVPN_PLUGIN_UP:
      rc = build_instance_event(envp, "iniciada", msg);
      break;
    case OPENVPN_PLUGIN_DOWN:
      rc = build_instance_event(envp, "parada", msg);
      break;
    case OPENVPN_PLUGIN_IPCHANGE:
      rc = build_connected_event(envp, msg);
      break;
    case OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY:
      rc = build_credentials(envp, msg);
      break;
    case OPENVPN_PLUGIN_CLIENT_DISCONNECT:
      rc = build_disconnected(envp, msg);
      break;
    case OPENVPN_PLUGIN_LEARN_ADDRESS:
      rc = build_connected(envp, msg);
      break;
  }
  if (rc != 0) explicit_bzero(msg, sizeof *msg);
  return rc;
}

int read_verdict(const void* buf, long n, vku32 tag, const char* user) {
  fwvpnlink_verdict v;
  if (buf == nullptr || n != static_cast<long>(sizeof v)) return -1;
  memcpy(&v, buf, sizeof v);
  if (v.tag != tag) return -1;
  v.username[sizeof v.username - 1] = '\0';
  if (strcmp(v.username, user) != 0) return -1;
  return v.accepted == 1 ? 1 : 0;
}

bool wait_verdict(const fwvpnlink_ctx* ctx, vku32 tag, const char* user) {
  const long deadline = now_ms() + ctx->wait_seconds * 1000L;
  for (long left; (left = deadline - now_ms()) > 0;) {
    pollfd p{ctx->sock, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left < FWVPNLINK_PEER_CHECK_MS ? left : FWVPNLINK_PEER_CHECK_MS));
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && !peer_alive(ctx)) return false;
    if (r <= 0) continue;
    fwvpnlink_verdict v;
    const ssize_t n = recv(ctx->sock, &v, sizeof v, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const int verdict = read_verdict(&v, n, tag, user);
    if (verdict >= 0) return verdict == 1;
  }
  return false;
}

bool peer_alive(const fwvpnlink_ctx* ctx) {
  sockaddr_un to;
  struct stat st {};
  if (ctx->sock < 0 || vpnlinkd_address(&to) != 0 || stat(to.sun_path, &st) != 0 || st.st_dev != ctx->peer_dev ||
      st.st_ino != ctx->peer_ino)
    return false;
  // The same socket file: a connection without data (which sends nothing to
  // fwvpnlinkd) is refused only when no socket is bound to it any more.
  const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: the wait's own bound stands
  const bool refused = connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno == ECONNREFUSED;
  close(probe);
  return !refused;
}

}  // namespace fwvpnlink_plugin

using namespace fwvpnlink_plugin;

extern "C" {

int send_msg(fwvpnlink_ctx* ctx, const fwvpnlink_msg* msg) {
  if (ctx == nullptr || msg == nullptr) return -1;
  const int err = send_whole(ctx->sock, msg);
  if (err == 0) return 0;
  if (!peer_gone(err)) return -1;
  // fwvpnlinkd was restarted: without a new connection every later call
  // would fail until the server itself restarts.
  if (ctx->sock >= 0) close(ctx->sock);
  if (connect_to_vpnlinkd(ctx) < 0) return -1;
  return send_whole(ctx->sock, msg) == 0 ? 0 : -1;
}

OPENVPN_EXPORT openvpn_plugin_handle_t openvpn_plugin_open_v1(unsigned int* type_mask, const char* argv[],
                                                              const char*[]) {
  *type_mask = FWVPNLINK_PLUGIN_MASK;
  int wait_seconds = 0;
  if (parse_args(argv, &wait_seconds) != 0) return nullptr;
  fwvpnlink_ctx* ctx = init_ctx();
  if (ctx == nullptr) return nullptr;
  ctx->wait_seconds = wait_seconds;
  if (connect_to_vpnlinkd(ctx) < 0) {
    destroy_ctx(ctx);
    return nullptr;
  }
  return ctx;
}

OPENVPN_EXPORT int openvpn_plugin_func_v1(openvpn_plugin_handle_t handle, const int type, const char*[],
                                          const char* envp[]) {
  if (type < 0 || type > 31 || (FWVPNLINK_PLUGIN_MASK & OPENVPN_PLUGIN_MASK(type)) == 0)
    return OPENVPN_PLUGIN_FUNC_SUCCESS;
  fwvpnlink_ctx* ctx = static_cast<fwvpnlink_ctx*>(handle);
  if (ctx == nullptr) return OPENVPN_PLUGIN_FUNC_ERROR;
  fwvpnlink_msg msg;
  if (build_message(type, envp, &msg) != 0) return OPENVPN_PLUGIN_FUNC_ERROR;
  if (type == OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY) return check_credentials(ctx, &msg);
  return send_msg(ctx, &msg) == 0 ? OPENVPN_PLUGIN_FUNC_SUCCESS : OPENVPN_PLUGIN_FUNC_ERROR;
}

OPENVPN_EXPORT void openvpn_plugin_close_v1(openvpn_plugin_handle_t handle) {
  destroy_ctx(static_cast<fwvpnlink_ctx*>(handle));
}

}  // extern "C"
