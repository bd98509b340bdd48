// The process-wide state of fwpersonad: its descriptors, key, session table,
// locks, request workers, and the hooks through which the units that serve
// sessions plug into the start-up and the main loop.
//
// One object per process, made by main and handed to every start-up step,
// the main loop and (as the workers' argument) the session-request handler.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include "personad/clfwpersona.h"
#include "personad/fwpersonad_card.h"
#include "personad/fwpersonad_config.h"
#include "personad/fwpersonad_envia.h"
#include "personad/fwpersonad_failed_auth.h"
#include "personad/fwpersonad_local.h"
#include "personad/fwpersonad_notify.h"
#include "personad/fwpersonad_replay.h"
#include "personad/fwpersonad_req_threads.h"
#include "personad/fwpersonad_sessoes.h"
#include "personad/fwpersonad_udp.h"
#include "records/system/personad_recs.h"

constexpr const char* FWPERSONAD_SOCKET_PROF = "/vekmar/bin/firewall/run/socket.prof";
constexpr const char* FWPERSONAD_SOCKET_GET_PROF = "/vekmar/bin/firewall/run/socket.get_prof";
constexpr mode_t FWPERSONAD_PROF_MODE = 0620;      // sibling daemons of group daemon send
constexpr mode_t FWPERSONAD_GET_PROF_MODE = 0660;  // and connect for the listing
constexpr int FWPERSONAD_RCVBUF = 65536;
constexpr int FWPERSONAD_LISTEN_BACKLOG = 8;
constexpr int FWPERSONAD_SWEEP_SECONDS = 120;  // between sweeps, and the longest wait
constexpr int FWPERSONAD_MAIN_NICE = -10;
constexpr int FWPERSONAD_BURST = 32;  // main-loop passes without a wait, at most

// The locks the daemon creates at start; each guards what its name says.
// The failed-login ring keeps its own mutex (fwpersonad_failed_ring).
struct FwpLocks {
  pthread_mutex_t mutex_sinais;     // the reload flags: one pass of reloads at a time
  pthread_mutex_t mutex_st_id;      // cluster state identifiers
  pthread_mutex_t mutex_challenge;  // the smart-card challenge list
  pthread_rwlock_t rwlock;          // the session table
  pthread_rwlock_t rwlock_groups;   // pseudo-groups
  pthread_rwlock_t rwlock_access;   // access rules by user and group
  pthread_rwlock_t rwlock_acesso_ip;
  pthread_rwlock_t rwlock_acls;  // access profiles with the entity table
  pthread_rwlock_t rwlock_req_type;
  pthread_rwlock_t rwlock_notify_addrs;
  pthread_rwlock_t rwlock_auths;  // authenticator hosts of the global settings
  bool made = false;
};

struct FwpDaemon;

// What a received request is handed to when the loop answers it itself.
// `rq` has been read and its digest checked; `from` is the sender and
// `arrived_on` the local address it came to (0 when unknown).
typedef void (*FwpLoopHandler)(FwpDaemon* d, const fwpersonad_request& rq, const sockaddr_in& from, vku32 arrived_on);

// The steps the main loop, the local socket and the cluster thread call
// through a pointer, so that a test can put a recorder in one's place;
// fwpersonad_plug_units (fwpersonad_units.h) sets every one to its unit, as
// main does.  The start-up, the workers and the stop call their units
// directly.
struct FwpHooks {
  // Main loop: expire the sessions whose time is up.
  void (*expire)(FwpDaemon* d) = nullptr;
  // The pending reloads (`with_global` 1: the global authentication
  // settings too).
  void (*verifica_sinais)(FwpDaemon* d, int with_global) = nullptr;
  // Requests the loop answers itself, with every handled signal blocked.
  FwpLoopHandler ping = nullptr;        // keep-alive and logout (5, 6)
  FwpLoopHandler many_ping = nullptr;   // of one user of a multi-user address (15, 16)
  FwpLoopHandler chall_card = nullptr;  // smart-card challenge (9)
  FwpLoopHandler bind_port = nullptr;   // port binding (18); never answered
  // The sessions that tunnel services hold, and kills: served on socket.prof
  // (`commit` 1) and applied when another cluster member made them
  // (`commit` 0).  The registration gives 0 or the table's error code.
  int (*inclui_sessao_crypt)(FwpDaemon* d, const fwpersonad_local_add& add, int commit) = nullptr;
  void (*refresh_dec_sessao)(FwpDaemon* d, int refresh, vku32 ip, int commit) = nullptr;
  void (*mata_sessao)(FwpDaemon* d, const fwpersonad_kill_sess& kill, int commit) = nullptr;
  // Every session, each as a kill of this member (kill-all on socket.prof).
  void (*mata_todas_sessoes)(FwpDaemon* d) = nullptr;
};

struct FwpDaemon {
  // Descriptors: UDP port 1022, socket.prof, socket.get_prof, the raw socket,
  // the kernel device, the cluster-state dealer socket.
  int se = -1;
  int us = -1;
  int ts = -1;
  int rs = -1;
  int d = -1;
  int s_st = -1;

  bool single_login = false;
  pid_t pid_main_thread = 0;  // after detaching; passed with every cluster-state commit

  fwpersonad_cert cert{};  // the public-key record as it is sent
  vku8 priv[FWPERSONAD_RSA_BYTES] = {};
  ProfRsaKeyPtr key;

  FwpSessTable sessoes;  // under locks.rwlock

  FwpLocks locks;
  // The random generator's mutex and the smart-card challenges, shared by
  // the authentication methods of the workers and the main loop.
  std::mutex mutex_random;
  fwpersonad_challenges challenges;
  // The configuration the sessions are decided with (bound to `locks` when
  // it is first loaded).
  FwpConfig conf;
  fwpersonad_failed_ring failed_auth{conf.fwpersonad_usa_ids};
  fwpersonad_replay replay;  // session requests accepted lately
  fwpersonad_req_queues queues{};
  int n_req_threads = FWPERSONAD_MAX_REQ_THREADS;

  // Answers on socket.prof dropped because the asker's queue was full (an
  // asker that stopped reading): logged when the daemon stops.
  std::atomic<vku64> local_answers_dropped{0};

  FwpHooks hooks;
  // The listeners told of every address that gains or loses a session.
  FwpNotifyAddrs notify;

  // The main loop's sweep: when it last ran (on the system's clock).
  bool swept = false;
  time_t last_sweep = 0;
  // The longest wait of one pass, in milliseconds.
  int wait_ms = FWPERSONAD_SWEEP_SECONDS * 1000;
  int burst = 0;                            // main-loop passes since its last wait, each with a datagram
  std::unique_ptr<FwpDatagramBatch> batch;  // the main loop's, made on its first read

  FwpReplyPath reply_path() const { return FwpReplyPath{rs, d, us}; }
};
