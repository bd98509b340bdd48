#include "personad/fwpersonad_init.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_units.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/eventlog/fweventdqueue.h"
#include "store/kernel/fwkdev.h"

namespace {

// How long the last event before giving up may take to reach fweventd.
constexpr int kFinalEventMs = 3000;

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// A local socket of `type` bound at the system path `sys_path`, given to
// root:daemon with `mode`.  The file is made under a umask that lets nobody
// but its owner near it until it has its group and mode.
int local_socket(int type, const char* sys_path, mode_t mode, int* out) {
  *out = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (vk_root_path_buf(sys_path, addr.sun_path, sizeof addr.sun_path) != 0) return PROF_ERRO_BIND_LOCAL;
  unlink(addr.sun_path);
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return PROF_ERRO_SOCKET_LOCAL;
  const mode_t old_mask = umask(0177);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  umask(old_mask);
  int rc = 0;
  if (bound != 0)
    rc = PROF_ERRO_BIND_LOCAL;
  else if (fw_chown(addr.sun_path, "root", "daemon") != 0)
    rc = PROF_ERRO_CHOWN;
  else if (chmod(addr.sun_path, mode) != 0)
    rc = PROF_ERRO_CHMOD;
  if (rc != 0) {
    if (bound == 0) unlink(addr.sun_path);
    close(fd);
    return rc;
  }
  *out = fd;
  return 0;
}

}  // namespace

int fwpersonad_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() gives the lowest free number: this one, as the lower ones are open.
    const int got = open("/dev/null", O_RDWR);
    if (got != fd) {
      if (got >= 0) close(got);
      return -1;
    }
  }
  return 0;
}

int fwpersonad_args(int argc, char** argv, bool* single) {
  *single = false;
  if (argc < 2) return 0;
  if (std::strcmp(argv[1], "single") != 0) return PROF_ERRO_PAR;
  *single = true;
  return 0;
}

int fwpersonad_open_udp(FwpDaemon* d, vku16 port) {
  d->se = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (d->se < 0) return PROF_ERRO_SOCKET;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (bind(d->se, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close_fd(&d->se);
    return PROF_ERRO_BIND;
  }
  // Neither is essential: a smaller buffer drops more in a burst, and without
  // the arrival address replies leave from the header's address alone.
  const int room = FWPERSONAD_RCVBUF;
  setsockopt(d->se, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  fwpersonad_want_pktinfo(d->se);
  return 0;
}

int fwpersonad_open_prof(FwpDaemon* d) {
  const int rc = local_socket(SOCK_DGRAM, FWPERSONAD_SOCKET_PROF, FWPERSONAD_PROF_MODE, &d->us);
  if (rc != 0) return rc;
  const int room = FWPERSONAD_RCVBUF;
  setsockopt(d->us, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  // From the first datagram on, each comes with its sender's credentials
  // (the local-socket thread checks the paths a sender names with them).
  const int on = 1;
  setsockopt(d->us, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  return 0;
}

int fwpersonad_open_get_prof(FwpDaemon* d) {
  const int rc = local_socket(SOCK_STREAM, FWPERSONAD_SOCKET_GET_PROF, FWPERSONAD_GET_PROF_MODE, &d->ts);
  if (rc != 0) return rc;
  if (listen(d->ts, FWPERSONAD_LISTEN_BACKLOG) != 0) {
    close_fd(&d->ts);
    unlink(vk_root_path(FWPERSONAD_SOCKET_GET_PROF).c_str());
    return PROF_ERRO_LISTEN;
  }
  return 0;
}

int fwpersonad_open_raw_socket(FwpDaemon* d) {
  d->rs = fwpersonad_open_raw();
  if (d->rs < 0) return PROF_ERRO_RAW_SOCKET;
  const int on = 1;
  if (setsockopt(d->rs, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
    close_fd(&d->rs);
    return PROF_ERRO_RAW_SOCKET;
  }
  return 0;
}

int fwpersonad_open_device(FwpDaemon* d) {
  d->d = fw_kdev_open(vk_root_path("/dev/vekmar-api").c_str());
  return d->d >= 0 ? 0 : PROF_ERRO_DEVICE;
}

int fwpersonad_load_keys(FwpDaemon* d) {
  if (fw_recebe_prof_cert(&d->cert, d->priv) < 0) return PROF_ERRO_MEMORIA;
  d->key = prof_rsa_key(d->cert, d->priv);
  return d->key ? 0 : PROF_ERRO_MEMORIA;
}

int fwpersonad_init_table(FwpDaemon* d) {
  return fwpersonad_init_sessoes(&d->sessoes, FWPERSONAD_TABLE_SIZE) == 0 ? 0 : PROF_ERRO_MEMORIA;
}

int fwpersonad_detach(FwpDaemon* d) {
  if (daemon(0, 0) != 0) return PROF_ERRO_MEMORIA;
  d->pid_main_thread = getpid();
  return create_pid_file(vk_pid_file_path("fwpersonad").c_str()) == 0 ? 0 : PROF_ERRO_PID;
}

int fwpersonad_log_stop(const char* text) {
  std::string line = text != nullptr ? text : "";
  while (!line.empty() && line.back() == '\n') line.pop_back();
  char stamp[32] = "";
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%b %e %H:%M:%S ", &local);
  // Facility daemon (3), severity error (3).
  const std::string msg = "<27>" + std::string(stamp) + "fwpersonad[" + std::to_string(getpid()) + "]: " + line;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (vk_root_path_buf(FWPERSONAD_SYSLOG_SOCKET, a.sun_path, sizeof a.sun_path) != 0) return -1;
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const ssize_t n =
      sendto(s, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  close(s);
  return n == static_cast<ssize_t>(msg.size()) ? 0 : -1;
}

int fwpersonad_open_cluster(FwpDaemon* d) {
  for (int st : FWPERSONAD_CLUSTER_STATES) {
    const int s = confl_open_st(st, d->s_st);
    if (s < 0) {
      fwpersonad_log_stop((std::string("fwpersonad - ") + prof_msg[PROF_ERR0_OPEN_ST]).c_str());
      fwpersonad_gera_evento_final(FWP_PRI_ERROR, FWP_EV_CLUSTER_STATE, prof_msg[PROF_THREAD_MAIN],
                                   prof_msg[PROF_ERR0_OPEN_ST], kFinalEventMs);
      confl_close_st_ex(d->s_st, d->pid_main_thread);
      d->s_st = -1;
      return -1;
    }
    d->s_st = s;
  }
  return 0;
}

int fwpersonad_init_locks(FwpLocks* l) {
  int rc = 0;
  for (pthread_mutex_t* m : {&l->mutex_sinais, &l->mutex_st_id, &l->mutex_challenge})
    rc |= pthread_mutex_init(m, nullptr);
  for (pthread_rwlock_t* rw : {&l->rwlock, &l->rwlock_groups, &l->rwlock_access, &l->rwlock_acesso_ip, &l->rwlock_acls,
                               &l->rwlock_req_type, &l->rwlock_notify_addrs, &l->rwlock_auths})
    rc |= fwpersonad_rwlock_init(rw);
  // Default attributes: neither call fails on Linux but for lack of memory,
  // and a daemon that cannot make a lock stops before it starts threads.
  l->made = rc == 0;
  return l->made ? 0 : PROF_ERRO_MEMORIA;
}

void fwpersonad_destroy_locks(FwpLocks* l) {
  if (!l->made) return;
  for (pthread_mutex_t* m : {&l->mutex_sinais, &l->mutex_st_id, &l->mutex_challenge}) pthread_mutex_destroy(m);
  for (pthread_rwlock_t* rw : {&l->rwlock, &l->rwlock_groups, &l->rwlock_access, &l->rwlock_acesso_ip, &l->rwlock_acls,
                               &l->rwlock_req_type, &l->rwlock_notify_addrs, &l->rwlock_auths})
    fwpersonad_rwlock_destroy(rw);
  l->made = false;
}

int fwpersonad_start_workers(FwpDaemon* d) {
  d->n_req_threads = fwpersonad_read_n_req_threads();
  return init_req_threads(&d->queues, d->n_req_threads, fwpersonad_req_sess_handler, d) == 0 ? 0 : PROF_ERRO_MEMORIA;
}

void fwpersonad_shutdown(FwpDaemon* d) {
  fwpersonad_stop_units(d);
  destroy_req_threads(&d->queues);
  // Every session still in the table goes, so that the process ends owning
  // nothing: the workers and service threads are gone by now.
  fwpersonad_free_sessoes(&d->sessoes);
  fwpersonad_events_drain(kFinalEventMs);
  fwqueue_ev_close();
  if (d->s_st >= 0) confl_close_st_ex(d->s_st, d->pid_main_thread);
  d->s_st = -1;
  for (int* fd : {&d->se, &d->us, &d->ts, &d->rs}) close_fd(fd);
  fw_kdev_close(d->d);
  d->d = -1;
  fwpersonad_destroy_locks(&d->locks);
}
