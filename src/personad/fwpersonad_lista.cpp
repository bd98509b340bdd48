/*
 * Serves the list of logged-in users to local clients of a stream socket: a count, then that many
 * fixed-size records. One thread accepts the connections and serves them one after another. For
 * each it copies the session table into a private array under the read lock and sends only after
 * the lock is released, so a slow reader delays the next client but does not hold up the table's
 * writers.
 */
#include "personad/fwpersonad_lista.h"

#include "personad/fwpersonad_services.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_req_type.h"
#include "personad/fwpersonad_rwlock.h"
#include "personad/fwpersonad_signals.h"

namespace {

// Pause after a failed accept, so that a lasting failure (no descriptors
// left) does not spin.
constexpr int kAcceptPauseMs = 100;

// Copies at most N - 1 bytes and writes no terminator: the zero after the text comes from the
// calloc that made the record.
template <size_t N>
void set_text(char (&dst)[N], const char* src, size_t src_cap) {
  const size_t n = strnlen(src, std::min(src_cap, N - 1));
  std::memcpy(dst, src, n);
}

void fill(fwpersonad_users* u, const fwpersonad_indice& e, const fwpersonad_sessao& s) {
  u->ip = e.ip_src;
  u->crypt = s.n_crypt != 0 ? 1 : 0;
  u->prof = s.prof != 0 ? 1 : 0;
  set_text(u->nome, s.nome, sizeof s.nome);
  const char* domain = fwpersonad_strip_ip_prefix(s.domain);  // compares the prefix's bytes only
  // The limit is what remains of the field after the skipped prefix, so the scan stays inside
  // `s.domain` even without a terminator.
  set_text(u->domain, domain, sizeof s.domain - static_cast<size_t>(domain - s.domain));
  set_text(u->profile, s.perfil, sizeof s.perfil);
  u->log_time = static_cast<vki32>(static_cast<vku32>(s.log_time));
  u->user_num = s.user_num;
  u->req_type = s.req_type;
}

// Sends the whole buffer, waiting at most `stall_ms` each time the reader
// leaves no room.  True when all went out.
bool send_all(int conn, const void* buf, size_t len, int stall_ms) {
  const auto* p = static_cast<const char*>(buf);
  while (len > 0) {
    // A reader that has gone gives an error here instead of SIGPIPE, and a full socket returns at
    // once so that poll below can limit the wait.
    const ssize_t n = ::send(conn, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS)) return false;
    pollfd w{conn, POLLOUT, 0};
    int r;
    do r = ::poll(&w, 1, stall_ms);
    while (r < 0 && errno == EINTR);
    // Zero is a timeout: the reader took nothing for `stall_ms`, and the rest is given up. Each
    // partial send starts a new wait, so the limit is per stall, not for the whole list.
    if (r <= 0) return false;
  }
  return true;
}

}  // namespace

int fwpersonad_lista_snapshot(FwpDaemon* d, FwpUsersPtr* recs, vku32* n) {
  recs->reset();
  *n = 0;
  RwReadLock table(&d->locks.rwlock);
  const vku32 total = d->sessoes.n_logins;
  if (total == 0) return 0;
  FwpUsersPtr out(static_cast<fwpersonad_users*>(std::calloc(total, sizeof(fwpersonad_users))));
  if (!out) return -1;
  vku32 k = 0;
  for (vku32 i = 0; i < d->sessoes.n_sess; ++i) {
    const fwpersonad_indice& e = d->sessoes.entries[i];
    // The test against `total` keeps the copy inside the array should the entries hold more users
    // than the login counter says; the count returned is what was really filled.
    for (vku32 j = 0; j < e.n_users && k < total; ++j) fill(&out[k++], e, e.sessao[j]);
  }
  *recs = std::move(out);
  *n = k;
  return 0;
}

void fwpersonad_lista_serve(FwpDaemon* d, int conn, int stall_ms) {
  FwpUsersPtr recs;
  vku32 n = 0;
  // When memory runs out `n` is still 0, so the client gets a valid empty list while the event
  // records the cause.
  if (fwpersonad_lista_snapshot(d, &recs, &n) != 0)
    fwpersonad_gera_evento(FWP_PRI_ERROR, FWP_EV_LISTA_NO_MEMORY, FWP_LISTA_TEXT, "");
  if (send_all(conn, &n, sizeof n, stall_ms) && n > 0)
    send_all(conn, recs.get(), static_cast<size_t>(n) * sizeof(fwpersonad_users), stall_ms);
  ::close(conn);
}

void fwpersonad_thread_lista(FwpDaemon* d) {
  sigset_t reload;
  fwpersonad_reload_set(&reload);
  pthread_sigmask(SIG_BLOCK, &reload, nullptr);
  while (fwpersonad_flags().deve_encerrar == 0) {
    // A false result leads back to the loop's test, where a request to stop is noticed.
    if (!fwpersonad_service_wait(d->ts)) continue;
    const int conn = ::accept4(d->ts, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno != EINTR && errno != ECONNABORTED) ::poll(nullptr, 0, kAcceptPauseMs);
      continue;
    }
    fwpersonad_lista_serve(d, conn);
  }
}

int fwpersonad_start_lista(FwpDaemon* d) {
  if (d->ts < 0) return -1;
  return fwpersonad_start_service(fwpersonad_thread_lista, d);
}
