// The session daemon's UDP side in this process: a daemon object with the
// units plugged in as main plugs them, a session table of the caller's size,
// the key pair it is given and one access profile, on a sandbox root with
// the stand-ins of the kernel, fweventd, fwledgerd and fwverifyd.  Each
// pass() is one pass of the real main loop over its UDP socket; the session
// requests that pass queued are then run to their end by the real request
// handler on the calling thread, as a worker would, so that what a request
// did is done when pass() returns.
//
// Needs root: the replies leave through a raw socket and fwledgerd serves
// only root.  Free of the test framework, so that a fuzz target can use it.
#pragma once

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "eventd/eventdstandin.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/clfwpersona.h"
#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_envia.h"
#include "personad/fwpersonad_evento.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_main_loop.h"
#include "personad/fwpersonad_req_sess.h"
#include "personad/fwpersonad_st_id.h"
#include "personad/fwpersonad_units.h"
#include "records/engine/recmem.h"
#include "store/confl/clfwadminlog.h"
#include "store/eventlog/fweventdqueue.h"
#include "store/kernel/fwclcarg.h"
#include "store/profiles/clfwverify_acl.h"
#include "verifyd/verifydstandin.h"

namespace reqrig {

constexpr const char* kProfile = "P1";
constexpr vku32 kSerial = 11;  // the profile's serial number, as the kernel gets it

class Rig {
 public:
  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() { stop(); }

  // Starts on `root` (VEKMAR_ROOT already names it) with a table of `size`
  // addresses: "" once it serves, else what failed.  fwverifyd's users may
  // be added before or after.
  std::string start(const std::string& root, vku32 size, const fwpersonad_cert& cert,
                    const vku8 priv[FWPERSONAD_RSA_BYTES]) {
    prof_st_id_reset();
    prof_user_codes_reset();
    prof_user_codes_set_evento(fwpersonad_raise);
    prof_st_id_set_evento(fwpersonad_raise);
    std::filesystem::create_directories(root + "/vekmar/bin/firewall/run");
    std::filesystem::create_directories(root + "/vekmar/config/firewall");
    if (kernel.start(root) != 0 || eventd.start(root) != 0 || ledger.start(root) != 0 || verifyd.start(root) != 0)
      return "a stand-in does not start";
    // The process's event queue, made afresh for this root's fweventd: one
    // left by an earlier rig would still send to that one's.
    fwqueue_ev_close();
    fwqueue_ev_init();
    if (fw_init() != 0) return "the kernel device";
    kernel_open = true;
    d = std::make_unique<FwpDaemon>();
    if (fwpersonad_init_locks(&d->locks) != 0) return "locks";
    d->conf.locks = &d->locks;
    if (fwpersonad_init_sessoes(&d->sessoes, size) != 0) return "session table";
    if (init_notify_addrs(&d->notify, &d->locks.rwlock_notify_addrs) != 0) return "listener list";
    d->cert = cert;
    std::memcpy(d->priv, priv, sizeof d->priv);
    d->key = prof_rsa_key(cert, priv);
    if (!d->key) return "the key pair";
    d->pid_main_thread = getpid();
    if (fwpersonad_open_cluster(d.get()) != 0) return "cluster states";
    prof_user_codes_set_cluster(d->s_st, d->pid_main_thread);
    d->rs = fwpersonad_open_raw();
    if (d->rs < 0) return "raw socket";
    if (fwpersonad_open_udp(d.get(), 0) != 0) return "UDP socket";
    if (fwpersonad_req_queues_init(&d->queues, 1, FWPERSONAD_RING_STEP) != 0) return "request ring";
    queues_made = true;
    bn = BN_CTX_new();
    if (bn == nullptr) return "big-number context";

    auto* p = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
    std::snprintf(p->nome, sizeof p->nome, "%s", kProfile);
    p->prof_serial = kSerial;
    d->conf.acls = p;

    // The units as main plugs them; what runs beside the loop (threads,
    // reloads, the sweep) is not this rig's to start.
    fwpersonad_plug_units(&d->hooks);
    d->hooks.expire = [](FwpDaemon*) {};
    d->hooks.verifica_sinais = [](FwpDaemon*, int) {};
    d->wait_ms = 2000;
    fwpersonad_wait_mask(&mask);
    return "";
  }

  void stop() {
    if (d) {
      while (d->sessoes.n_sess > 0)
        fwpersonad_remove_sessao(&d->sessoes, &d->sessoes.entries[0], &d->sessoes.entries[0].sessao[0]);
      if (queues_made) destroy_req_threads(&d->queues);
      for (int* fd : {&d->se, &d->rs})
        if (*fd >= 0) close(*fd);
      if (d->s_st >= 0) confl_close_st_ex(d->s_st, d->pid_main_thread);
      prof_user_codes_set_cluster(-1, 0);
      free_notify_addrs(&d->notify);
      libera_acl(&d->conf.acls);
      fwpersonad_destroy_locks(&d->locks);
      d.reset();
    }
    if (bn != nullptr) BN_CTX_free(bn);
    bn = nullptr;
    queues_made = false;
    if (kernel_open) fw_close();
    kernel_open = false;
    fwqueue_ev_close();
    verifyd.stop();
    ledger.stop();
    eventd.stop();
    kernel.stop();
  }

  // Where clients send: 127.0.0.1 and the UDP socket's port.
  sockaddr_in address() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(d->se, reinterpret_cast<sockaddr*>(&a), &n);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // One pass of the main loop (a datagram waits at most d->wait_ms), then
  // every session request it queued, each to its end.  How many ran.
  int pass() {
    fwpersonad_main_loop(d.get(), &mask);
    int n = 0;
    fwpersonad_req_sess req;
    while (fwpersonad_req_take(&d->queues, 0, &req) >= 0) {
      fwpersonad_req_sess_handler(&req, bn, d.get());
      ++n;
    }
    return n;
  }

  KernelStandIn kernel;
  EventdStandIn eventd;
  LedgerStandIn ledger;
  VerifydStandIn verifyd;
  std::unique_ptr<FwpDaemon> d;

 private:
  sigset_t mask{};
  BN_CTX* bn = nullptr;
  bool kernel_open = false;
  bool queues_made = false;
};

}  // namespace reqrig
