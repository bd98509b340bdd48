#include "personad/fwpersonad_main_loop.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "personad/fwpersonad_cmds.h"
#include "personad/fwpersonad_envia.h"
#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_msgs.h"
#include "personad/fwpersonad_signals.h"
#include "runtime/sys/vkclock.h"
#include "store/eventlog/fweventdqueue.h"

namespace {

// Turns the `many` field of a version-2 record in a received datagram into
// host order, as the workers' queues take it.
void many_to_host(vku8* dgram, size_t at) {
  vku32 many;
  std::memcpy(&many, dgram + sizeof(fwpersonad_header) + at, sizeof many);
  many = ntohl(many);
  std::memcpy(dgram + sizeof(fwpersonad_header) + at, &many, sizeof many);
}

void dispatch(FwpDaemon* d, vku8* dgram, size_t len, const fwpersonad_request& rq, const sockaddr_in& from,
              vku32 arrived_on) {
  switch (rq.cmd) {
    case FWP_CMD_REQ_PUB:
      req_pub_command(d->reply_path(), rq, from, arrived_on, d->cert);
      break;
    case FWP_CMD_REQ_SESS:
      adiciona_fila_req(&d->queues, d->se, &from, dgram, len);
      break;
    case FWP_CMD_REQ_SESS_V2:
      many_to_host(dgram, offsetof(fwpersonad_req_v2, many));
      adiciona_fila_req_sec(&d->queues, d->se, &from, dgram, len);
      break;
    case FWP_CMD_CARD_SESS:
      adiciona_fila_cartao(&d->queues, d->se, &from, dgram, len);
      break;
    case FWP_CMD_CARD_SESS_V2:
      many_to_host(dgram, offsetof(fwpersonad_req_card_v2, req.many));
      adiciona_fila_cartao_sec(&d->queues, d->se, &from, dgram, len);
      break;
    // The main thread holds every handled signal blocked outside its wait,
    // so these run with the reload signals blocked, as they must.
    case FWP_CMD_PING:
      d->hooks.ping(d, rq, from, arrived_on);
      break;
    case FWP_CMD_MANY_PING:
      d->hooks.many_ping(d, rq, from, arrived_on);
      break;
    case FWP_CMD_CHALL_CARD:
      d->hooks.chall_card(d, rq, from, arrived_on);
      break;
    case FWP_CMD_BIND_PORT:
      d->hooks.bind_port(d, rq, from, arrived_on);
      break;
    case FWP_CMD_INVALID:
      break;
  }
}

// pselect lets a pending signal in only when it returns for the signal: with
// a datagram ready it returns at once and puts the old mask back first, so
// under a steady stream of datagrams the reload and stop signals would wait
// for ever.  A signal that the wait would have let in is let in here.
void let_pending_signals_in(const sigset_t* wait_mask) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&pending, sig) != 1 || sigismember(wait_mask, sig) == 1) continue;
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, wait_mask, &old);  // delivered here
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return;
  }
}

bool reload_pending() {
  const FwpSignalFlags& f = fwpersonad_flags();
  return f.sinais.load() != 0 || f.sinal_auth_global.load() != 0;
}

}  // namespace

void fwpersonad_wait_mask(sigset_t* mask) {
  pthread_sigmask(SIG_SETMASK, nullptr, mask);
  sigset_t handled;
  fwpersonad_handled_set(&handled);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&handled, sig) == 1) sigdelset(mask, sig);
}

void invalid_command(const sockaddr_in& from, vku8 tipo_req) {
  fwpersonad_gera_evento(FWP_PRI_REFUSED, FWP_EV_INVALID_REQUEST, prof_msg[PROF_ERRO_OP],
                         fwpersonad_invalid_text(from, tipo_req).c_str());
}

void fwpersonad_run_reloads(FwpDaemon* d, int with_global) { d->hooks.verifica_sinais(d, with_global); }

bool fwpersonad_main_loop_take(FwpDaemon* d) {
  if (!d->batch) d->batch = std::make_unique<FwpDatagramBatch>();
  FwpDatagramBatch& b = *d->batch;
  if (b.empty() && fwpersonad_recv_batch(d->se, &b) <= 0) return false;
  const int i = b.next++;
  vku8* dgram = b.data[i];
  // A longer datagram is cut to its type's length, a shorter one dropped.
  if (b.len[i] < sizeof(fwpersonad_header)) return true;
  const handler_task_t& task = fwpersonad_command(dgram[offsetof(fwpersonad_header, tipo_req)]);
  if (b.len[i] < task.expected_read) return true;
  const size_t n = task.expected_read;
  fwpersonad_request rq;
  switch (fwpersonad_read_request(dgram, n, &rq)) {
    case FWP_READ_OK:
      dispatch(d, dgram, n, rq, b.from[i], b.arrived_on[i]);
      break;
    case FWP_READ_INVALID:
      invalid_command(b.from[i], rq.hdr.tipo_req);
      break;
    default:  // a bad digest: dropped without a word
      break;
  }
  return true;
}

void fwpersonad_main_loop(FwpDaemon* d, const sigset_t* wait_mask) {
  const time_t now = vk_time();
  if (!d->swept || now - d->last_sweep >= FWPERSONAD_SWEEP_SECONDS) {
    d->hooks.expire(d);
    d->swept = true;
    d->last_sweep = now;
  }

  // Datagrams are read several at a time, and right after one the next is
  // usually waiting already: within a burst they are taken without the wait.
  // The wait is the moment the signals come in, so a busy socket still lets
  // them in every FWPERSONAD_BURST passes.
  if (d->batch && !d->batch->empty()) {
    fwpersonad_main_loop_take(d);
    if (++d->burst >= FWPERSONAD_BURST) {
      d->burst = 0;
      let_pending_signals_in(wait_mask);
      if (reload_pending()) fwpersonad_run_reloads(d, 1);
    }
    return;
  }
  if (d->burst > 0 && d->burst < FWPERSONAD_BURST) {
    if (fwpersonad_main_loop_take(d)) {
      ++d->burst;
      return;
    }
  }
  d->burst = 0;

  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(d->se, &rd);
  const timespec limit{d->wait_ms / 1000, static_cast<long>(d->wait_ms % 1000) * 1000000L};
  const int ready = pselect(d->se + 1, &rd, nullptr, nullptr, &limit, wait_mask);
  if (ready > 0) let_pending_signals_in(wait_mask);

  if (reload_pending()) fwpersonad_run_reloads(d, 1);
  if (ready <= 0) return;  // the time is up, or a signal ended the wait
  if (fwpersonad_main_loop_take(d)) d->burst = 1;
}

void fwpersonad_run_loop(FwpDaemon* d) {
  sigset_t wait_mask;
  fwpersonad_wait_mask(&wait_mask);
  // Without the privilege the loop runs at the process's own priority.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), FWPERSONAD_MAIN_NICE);
  while (fwpersonad_flags().deve_encerrar.load() == 0) fwpersonad_main_loop(d, &wait_mask);
}
