#include "personad/fwpersonad_local.h"

#include "personad/fwpersonad_services.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_crypt.h"
#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_msgs.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_signals.h"
#include "runtime/sys/vkowner.h"

namespace {

constexpr int kLocalNice = -5;

std::string dotted(vku32 ip) {
  char buf[INET_ADDRSTRLEN] = "";
  in_addr a{ip};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// An entity's address (or mask) text, terminated inside its field: false
// when it is not a dotted address.
template <size_t N>
bool parse_addr(const char (&text)[N], vku32* out) {
  char buf[N + 1];
  std::memcpy(buf, text, N);
  buf[N] = '\0';
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

bool entity_holds(const Entity& e, vku32 ip) {
  vku32 addr = 0;
  vku32 mask = 0xFFFFFFFFu;
  if (!parse_addr(e.u.net.ip, &addr)) return false;
  if (e.type == ENT_NETWORK && !parse_addr(e.u.net.mask, &mask)) return false;
  return (ip & mask) == (addr & mask);
}

// The answers to the requests that the thread read in one call, sent
// together once all of them are served; each holds its asker's checked
// socket file open until then.
struct AnswerBatch {
  static constexpr int kSize = 16;
  sockaddr_un to[kSize];
  int target[kSize];
  fwpersonad_local_resp resp[kSize];
  int count = 0;
};
thread_local AnswerBatch* t_answers = nullptr;  // set while the thread serves a batch

// The address of a socket file held open as a path: the descriptor's link,
// so that what is sent to is the file that was checked.
sockaddr_un fd_address(int fd) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d", fd);
  return a;
}

// One unbound datagram socket, kept for the answers: most answers go out
// with this single call.
int answer_socket() {
  static const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return s;
}

// An answer never waits: an asker whose queue is full (it stopped reading)
// loses it, counted, and the other askers go on.
void count_failed_send(FwpDaemon* d, int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) d->local_answers_dropped.fetch_add(1, std::memory_order_relaxed);
}

void answer(FwpDaemon* d, int target, const fwpersonad_local_resp& resp) {
  AnswerBatch* b = t_answers;
  if (b != nullptr && b->count < AnswerBatch::kSize) {
    b->to[b->count] = fd_address(target);
    b->target[b->count] = target;
    b->resp[b->count++] = resp;
    return;
  }
  const sockaddr_un a = fd_address(target);
  const int s = answer_socket();
  if (s >= 0 &&
      ::sendto(s, &resp, sizeof resp, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0)
    count_failed_send(d, errno);
  ::close(target);
}

bool in_groups(const std::vector<gid_t>& groups, gid_t g) {
  for (gid_t x : groups)
    if (x == g) return true;
  return false;
}

// The sender's groups: its gid and the groups its user belongs to.
std::vector<gid_t> groups_of(const FwpLocalSender& from) {
  std::vector<gid_t> out{from.gid};
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(from.uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return out;
  for (gid_t g : vk_user_groups(pw.pw_name, from.gid))
    if (!in_groups(out, g)) out.push_back(g);
  return out;
}

// Whether a file of `st` grants `bits` (of the owner's triple: S_IWUSR or
// S_IXUSR) to the sender, as the kernel decides: the owner's bits for the
// owner, the group's for a member, the others' for everyone else.
bool grants(const struct stat& st, const FwpLocalSender& from, const std::vector<gid_t>& groups, mode_t bits) {
  if (st.st_uid == from.uid) return (st.st_mode & bits) != 0;
  if (in_groups(groups, st.st_gid)) return (st.st_mode & (bits >> 3)) != 0;
  return (st.st_mode & (bits >> 6)) != 0;
}

// Search permission on every directory on the way to the file that `fd`
// holds, by its name as the kernel resolved it.
bool path_searchable(int fd, const FwpLocalSender& from, const std::vector<gid_t>& groups) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char real[PATH_MAX];
  const ssize_t n = ::readlink(link, real, sizeof real - 1);
  if (n <= 0 || real[0] != '/') return false;
  real[n] = '\0';
  std::string dir = "/";
  for (char* p = real + 1; (p = std::strchr(p, '/')) != nullptr; ++p) {
    struct stat st {};
    dir.assign(real, static_cast<size_t>(p - real));
    if (::stat(dir.empty() ? "/" : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !grants(st, from, groups, S_IXUSR))
      return false;
  }
  struct stat root {};
  return ::stat("/", &root) == 0 && grants(root, from, groups, S_IXUSR);
}

// The request with every text terminated at its field's last byte.
fwpersonad_local_req terminated(const void* data) {
  fwpersonad_local_req r;
  std::memcpy(&r, data, sizeof r);
  r.username[sizeof r.username - 1] = '\0';
  r.authenticator[sizeof r.authenticator - 1] = '\0';
  r.sock_name[sizeof r.sock_name - 1] = '\0';
  return r;
}

// Fills the answer from the session the who-is found; the caller holds the
// session table's write lock (the profile lookup updates the session).
void identified(FwpDaemon* d, fwpersonad_sessao* s, vku32 ip, fwpersonad_local_resp* resp) {
  fwpersonad_copy_text(resp->nome, s->nome, sizeof s->nome);
  if (!s->smart_card) fwpersonad_copy_text(resp->domain, s->domain, sizeof s->domain);
  if (s->smart_card)
    fwpersonad_pesquisa_perfil_smart_card(&d->conf, &s->u.user, s->domain, s->perfil, &s->prof_serial);
  else
    fwpersonad_pesquisa_perfil_usuario(&d->conf, s, ip);
  fwpersonad_copy_text(resp->perfil, s->perfil, sizeof s->perfil);
  resp->user_serial = static_cast<vku32>(prof_get_user_serial(s, get_session_group(s)));
  resp->prof_serial = s->prof_serial;
  fwpersonad_copy_text(resp->group, get_session_group(s), sizeof resp->group);
}

}  // namespace

size_t fwpersonad_local_record_size(vku8 first) {
  switch (first) {
    case FWPERSONAD_LOCAL_KILL:
      return sizeof(fwpersonad_kill_sess);
    case FWPERSONAD_LOCAL_ADD:
      return sizeof(fwpersonad_local_add);
    default:
      return sizeof(fwpersonad_local_req);
  }
}

void fwpersonad_ip_user_name(vku32 ip, char (&name)[64]) {
  vku8 b[4];
  std::memcpy(b, &ip, sizeof b);
  const vku32 le = vku32{b[0]} | vku32{b[1]} << 8 | vku32{b[2]} << 16 | vku32{b[3]} << 24;
  std::snprintf(name, sizeof name, "**IP**_%08X", le);
}

vki64 fwpersonad_ip_user_code(vku32 ip) {
  clfwverify_user_code rec{};
  fwpersonad_ip_user_name(ip, rec.username);
  std::snprintf(rec.authenticator, sizeof rec.authenticator, "**IP**");
  return prof_get_code(&rec);
}

int procura_perfil_por_ip(FwpConfig* c, vku32 ip, char (&perfil)[64], vku32* serial) {
  bool found = false;
  {
    RwReadLock r(&c->locks->rwlock_acesso_ip);
    for (const acesso_ip_def_exp* rule = c->acesso_ip_exp; rule != nullptr && !found; rule = rule->prox) {
      for (int i = 0; i < rule->n_src_ents && !found; ++i) found = entity_holds(rule->src_ents[i], ip);
      if (found) fwpersonad_copy_text(perfil, rule->acl, sizeof rule->acl);
    }
  }
  if (!found) return 0;
  if (serial != nullptr) *serial = fwpersonad_get_prof_serial(c, perfil);
  return 1;
}

void trata_proxy(FwpDaemon* d, const fwpersonad_local_req& req, int target) {
  fwpersonad_local_resp resp{};
  resp.id = req.id;
  resp.ip_src = req.ip_src;
  bool found = false;
  bool multi = false;
  {
    RwWriteLock table(&d->locks.rwlock);
    fwpersonad_port_ctl port{};
    port.ip_src = req.ip_src;
    port.port = req.port_src;
    port.protocol = IPPROTO_TCP;
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* entry = nullptr;
    const int r = fwpersonad_procura_sessao_port(&d->sessoes, &s, &entry, req.ip_src, &port);
    multi = r == PROF_DIDNT_FIND_PORT && entry->flags == FWPERSONAD_MULTI_USER;
    found = r == 0 || (r == PROF_DIDNT_FIND_PORT && !multi);
    if (found) {
      identified(d, s, req.ip_src, &resp);
      resp.port_src = req.port_src;
    }
  }
  if (!found) {
    if (d->conf.acesso_ip_enabled.load() != 0 &&
        procura_perfil_por_ip(&d->conf, req.ip_src, resp.perfil, &resp.prof_serial) == 1)
      fwpersonad_copy_text(resp.nome, prof_msg[PROF_UNKNOWN_USER], FWPERSONAD_LOCAL_NAME);
    resp.user_serial = static_cast<vku32>(fwpersonad_ip_user_code(req.ip_src));
    if (multi) {
      fwpersonad_copy_text(resp.nome, prof_msg[PROF_UNKNOWN_USER], FWPERSONAD_LOCAL_NAME);
      std::memset(resp.domain, 0, sizeof resp.domain);
      if (resp.perfil[0] == '\0') {
        d->conf.acl_default.get(resp.perfil);
        resp.prof_serial = fwpersonad_get_prof_serial(&d->conf, resp.perfil);
      }
      char texto[256];
      std::snprintf(texto, sizeof texto, prof_msg[PROF_SET_DEFAULT_PROF], resp.perfil, resp.nome);
      fwpersonad_gera_evento(FWP_PRI_INFO, FWP_EV_DEFAULT_PROFILE, dotted(req.ip_src).c_str(), texto);
    }
  }
  answer(d, target, resp);
}

void get_user_code(FwpDaemon* d, const fwpersonad_local_req& req, int target) {
  clfwverify_user_code rec{};
  fwpersonad_copy_text(rec.username, req.username, sizeof req.username);
  fwpersonad_copy_text(rec.authenticator, req.authenticator, sizeof req.authenticator);
  fwpersonad_local_resp resp{};
  resp.id = req.id;
  resp.user_serial = static_cast<vku32>(prof_get_code(&rec));
  answer(d, target, resp);
}

FwpLocalSender fwpersonad_local_self() {
  FwpLocalSender me;
  me.known = true;
  me.uid = ::getuid();
  me.gid = ::getgid();
  return me;
}

int fwpersonad_local_target(const FwpLocalSender& from, const char* path) {
  if (!from.known || path == nullptr || path[0] == '\0') return -1;
  const int fd = ::open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  if (ok && from.uid != 0) {
    const std::vector<gid_t> groups = groups_of(from);
    ok = grants(st, from, groups, S_IWUSR) && path_searchable(fd, from, groups);
  }
  if (ok) return fd;
  ::close(fd);
  return -1;
}

int fwpersonad_local_serve(FwpDaemon* d, const void* data, size_t len, const FwpLocalSender& from) {
  if (len == 0) return FWP_LOCAL_DROPPED;
  const vku8 kind = *static_cast<const vku8*>(data);
  if (len < fwpersonad_local_record_size(kind)) return FWP_LOCAL_DROPPED;
  if (kind == FWPERSONAD_LOCAL_KILL) {
    fwpersonad_kill_sess kill;
    std::memcpy(&kill, data, sizeof kill);
    d->hooks.mata_sessao(d, kill, 1);
    return kind;
  }
  if (kind == FWPERSONAD_LOCAL_ADD) {
    fwpersonad_local_add add;
    std::memcpy(&add, data, sizeof add);
    inclui_sessao_crypt(d, add, 1);
    return kind;
  }
  const fwpersonad_local_req req = terminated(data);
  // A path the daemon will send to must be one the sender could send to
  // itself: the daemon, as root, must not deliver where its sender may not.
  const bool names_target =
      kind == FWPERSONAD_LOCAL_WHOIS || kind == FWPERSONAD_LOCAL_USER_CODE || kind == FWPERSONAD_LOCAL_ADD_PATH;
  const int target = names_target ? fwpersonad_local_target(from, req.sock_name) : -1;
  if (names_target && target < 0) return FWP_LOCAL_REFUSED;
  switch (kind) {
    case FWPERSONAD_LOCAL_WHOIS:
      trata_proxy(d, req, target);
      break;
    case FWPERSONAD_LOCAL_REFRESH:
    case FWPERSONAD_LOCAL_LOGOUT:
      refresh_dec_sessao(d, kind == FWPERSONAD_LOCAL_REFRESH ? 1 : 0, req.ip_src, 1);
      break;
    case FWPERSONAD_LOCAL_FLUSH:
      flush_sessao(d);
      break;
    case FWPERSONAD_LOCAL_USER_CODE:
      get_user_code(d, req, target);
      break;
    case FWPERSONAD_LOCAL_ADD_PATH:
      ::close(target);
      add_unixpath(&d->notify, req.sock_name);
      break;
    case FWPERSONAD_LOCAL_RM_PATH:
      rm_unixpath(&d->notify, req.sock_name);
      break;
    case FWPERSONAD_LOCAL_KILL_ALL:
      d->hooks.mata_todas_sessoes(d);
      break;
    default:
      return FWP_LOCAL_IGNORED;
  }
  return kind;
}

namespace {

// Sends a batch's answers in as few calls as their askers allow; an asker
// whose queue is full, or that is gone, loses its answer and the rest go
// on.
void send_answers(FwpDaemon* d, const AnswerBatch& b) {
  const int kept = answer_socket();
  mmsghdr msgs[AnswerBatch::kSize];
  iovec iov[AnswerBatch::kSize];
  for (int i = 0; i < b.count; ++i) {
    iov[i] = iovec{const_cast<fwpersonad_local_resp*>(&b.resp[i]), sizeof b.resp[i]};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_un*>(&b.to[i]);
    msgs[i].msg_hdr.msg_namelen = sizeof b.to[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (int at = 0; kept >= 0 && at < b.count;) {
    const int sent = ::sendmmsg(kept, msgs + at, static_cast<unsigned>(b.count - at), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      at += sent;
      continue;
    }
    count_failed_send(d, errno);  // the first of the rest failed: skip it
    ++at;
  }
  for (int i = 0; i < b.count; ++i) ::close(b.target[i]);
}

// The sender's credentials among a datagram's control messages.
FwpLocalSender sender_of(const msghdr& h) {
  FwpLocalSender from;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS || c->cmsg_len < CMSG_LEN(sizeof(ucred)))
      continue;
    ucred cred;
    std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
    // Without credentials attached at sending (pid 0) the kernel reports
    // the overflow uid: that is not a sender.
    from.known = cred.pid != 0;
    from.uid = cred.uid;
    from.gid = cred.gid;
  }
  return from;
}

}  // namespace

void* fwpersonad_thread_local(void* arg) {
  auto* d = static_cast<FwpDaemon*>(arg);
  sigset_t reload;
  fwpersonad_reload_set(&reload);
  pthread_sigmask(SIG_BLOCK, &reload, nullptr);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLocalNice);  // not permitted: runs as it is

  // Room for the largest record; MSG_TRUNC gives each datagram's real
  // length, so a longer one is cut to its record and a shorter one is seen
  // short.  What is waiting is read in one call and answered in one.
  constexpr int kBatch = AnswerBatch::kSize;
  alignas(8) static thread_local vku8 bufs[kBatch][sizeof(fwpersonad_local_add)];
  static thread_local AnswerBatch answers;
  // Room for the sender's credentials alone: descriptors a sender passes
  // do not fit and the kernel closes them.
  union Control {
    cmsghdr align;
    char buf[CMSG_SPACE(sizeof(ucred))];
  };
  static thread_local Control control[kBatch];
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  while (fwpersonad_flags().deve_encerrar.load() == 0) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = iovec{bufs[i], sizeof bufs[i]};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i].buf;
      msgs[i].msg_hdr.msg_controllen = sizeof control[i].buf;
    }
    // The socket first: under load the next requests are already there.
    int n = ::recvmmsg(d->us, msgs, kBatch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      if (!fwpersonad_service_wait(d->us)) continue;
      n = ::recvmmsg(d->us, msgs, kBatch, MSG_TRUNC | MSG_DONTWAIT, nullptr);
      if (n <= 0) continue;
    }
    answers.count = 0;
    t_answers = &answers;
    for (int i = 0; i < n; ++i) {
      if (fwpersonad_flags().sinais.load() != 0) d->hooks.verifica_sinais(d, 0);
      fwpersonad_local_serve(d, bufs[i], msgs[i].msg_len, sender_of(msgs[i].msg_hdr));
    }
    t_answers = nullptr;
    send_answers(d, answers);
  }
  return nullptr;
}

int fwpersonad_start_local(FwpDaemon* d) {
  if (d->us < 0) return -1;
  return fwpersonad_start_service([](FwpDaemon* dd) { fwpersonad_thread_local(dd); }, d);
}
