// Ending sessions in bulk and listing them, on tables of 10,000 and 40,000
// single-user addresses (the table's limit), with the cluster peer
// (fwledgerd stand-in) and fweventd present under a root of the benchmark's
// own and the other peers absent, so that every notice still costs its
// system calls.
//
// Pairs ("<case>/ours" against "<case>/ref", ratio printed = ref / ours):
// - kill_all_N: kill-all, which empties the table from its end, against the
//   same removals taking the first session of the first entry each time
//   (every removal then moves the whole index).  Goal: at least 1 at both
//   sizes.  The notices of each session (a few system calls each) dominate
//   both, so the gap is only the index moves, which grow with N squared.
// - list_N: the listing's snapshot under the read lock against a bare copy
//   of N records of 212 bytes.  No goal for the ratio (it is the price of
//   building each record from its session); the goal is growth.
// - sweep_N: the expiry sweep ending every session against kill-all of the
//   same sessions.  Goal: at least 1 (a sweep costs no more than kill-all).
// *_growth: both sizes alternately, best of each.  Goal for all three:
// per_item_large_over_small near 1 (linear), where quadratic work would
// give 4.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "eventd/eventdstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_lista.h"
#include "personad/fwpersonad_remove.h"
#include "personad/fwpersonad_rwlock.h"
#include "runtime/sys/vkclock.h"
#include "support/growth.h"

namespace {

constexpr int kSmall = 10000;
constexpr int kLarge = FWPERSONAD_TABLE_SIZE;

const bool kHeapKept = keep_freed_heap(64 << 20);

// The root, its peers and one daemon whose table the cases fill.
struct Bench {
  std::string root;
  LedgerStandIn ledger;
  EventdStandIn eventd;
  FwpDaemon d;
  std::unique_ptr<fwpersonad_users[]> copy_src{new fwpersonad_users[kLarge]()};
  Bench() {
    char tmpl[] = "/tmp/vk-remove-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    setenv("VEKMAR_ROOT", root.c_str(), 1);
    if (ledger.start(root) != 0 || eventd.start(root) != 0) std::abort();
    if (fwpersonad_init_locks(&d.locks) != 0 || fwpersonad_init_table(&d) != 0) std::abort();
    d.pid_main_thread = getpid();
    if (fwpersonad_open_cluster(&d) != 0) std::abort();
    d.conf.req.perfis_tout = 600;
  }
  ~Bench() {
    eventd.stop();
    ledger.stop();
    std::filesystem::remove_all(root);
  }

  // `n` addresses, each held by a tunnel service only (no session-ended
  // packet, no event), of the type the VPN server is told of; `stamp` is
  // their last sign of life.
  void fill(int n, vki64 stamp) {
    for (int i = 0; i < n; ++i) {
      fwpersonad_request_sessao rq{};
      rq.ip_src = htonl(0x7F000000u + 1 + static_cast<vku32>(i));
      rq.nome = "u";
      if (fwpersonad_request_session(&d.sessoes, &rq) != 0) std::abort();
      fwpersonad_sessao* s = rq.sessao;
      std::strcpy(s->nome, "user");
      std::strcpy(s->perfil, "P1");
      s->user_num = static_cast<vku32>(i);
      s->n_crypt = 1;
      s->req_type = APROF_REQ_NORMAL;
      s->log_time = s->timestamp = s->timestamp_crypt = stamp;
    }
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void kill_all_ours(FwpDaemon* d) { mata_todas_sessoes(d); }

// The removals in the order of the first session of the first entry.
void kill_all_ref(FwpDaemon* d) {
  RwWriteLock table(&d->locks.rwlock);
  while (d->sessoes.n_sess > 0) {
    fwpersonad_indice* e = &d->sessoes.entries[0];
    fwpersonad_kill_sess k{FWPERSONAD_KILL, e->ip_src, e->sessao[0].user_num};
    remove_sessao(d, k, &e->sessao[0], e, 1);
  }
}

// Milliseconds of `op` on a table of `n` filled just before.
double timed(int n, vki64 stamp, const std::function<void(FwpDaemon*)>& op) {
  Bench& b = bench();
  b.fill(n, stamp);
  const auto t0 = std::chrono::steady_clock::now();
  op(&b.d);
  const auto t1 = std::chrono::steady_clock::now();
  // What the operation left goes without notices (the listing leaves all).
  while (b.d.sessoes.n_sess > 0) {
    fwpersonad_indice* e = &b.d.sessoes.entries[b.d.sessoes.n_sess - 1];
    fwpersonad_remove_sessao(&b.d.sessoes, e, &e->sessao[e->n_users - 1]);
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void run_case(benchmark::State& st, int n, vki64 stamp, const std::function<void(FwpDaemon*)>& op) {
  for (auto _ : st) st.SetIterationTime(timed(n, stamp, op) / 1000.0);
}

void growth(benchmark::State& st, vki64 stamp, const std::function<void(FwpDaemon*)>& op) {
  double best_small = 1e12, best_large = 1e12;
  for (auto _ : st) {
    best_small = std::min(best_small, timed(kSmall, stamp, op));
    best_large = std::min(best_large, timed(kLarge, stamp, op));
  }
  st.counters["best_ms_small"] = best_small;
  st.counters["best_ms_large"] = best_large;
  st.counters["per_item_large_over_small"] = (best_large / kLarge) / (best_small / kSmall);
}

void snapshot(FwpDaemon* d) {
  FwpUsersPtr recs;
  vku32 n = 0;
  fwpersonad_lista_snapshot(d, &recs, &n);
  benchmark::DoNotOptimize(recs.get());
}

// The least any snapshot does: one allocation and a copy of n records.
void bare_copy(FwpDaemon* d) {
  const fwpersonad_users* src = bench().copy_src.get();
  RwReadLock table(&d->locks.rwlock);
  FwpUsersPtr out(static_cast<fwpersonad_users*>(std::calloc(d->sessoes.n_logins, sizeof(fwpersonad_users))));
  std::memcpy(out.get(), src, d->sessoes.n_logins * sizeof(fwpersonad_users));
  benchmark::DoNotOptimize(out.get());
}

vki64 fresh() { return vk_time(); }
vki64 stale() { return vk_time() - 100000; }

using Op = std::function<void(FwpDaemon*)>;

void pair(const std::string& name, int n, vki64 (*stamp)(), const Op& ours, const Op& ref, int iterations) {
  for (const auto& [side, op] : {std::pair<const char*, Op>{"/ours", ours}, std::pair<const char*, Op>{"/ref", ref}})
    benchmark::RegisterBenchmark((name + side).c_str(),
                                 [n, stamp, op](benchmark::State& st) { run_case(st, n, stamp(), op); })
        ->UseManualTime()
        ->Iterations(iterations);
}

void register_all() {
  for (int n : {kSmall, kLarge}) {
    const std::string sz = std::to_string(n);
    pair("kill_all_" + sz, n, fresh, kill_all_ours, kill_all_ref, 3);
    pair("list_" + sz, n, fresh, snapshot, bare_copy, 20);
    pair("sweep_" + sz, n, stale, limpa_perfis, kill_all_ours, 3);
  }
  benchmark::RegisterBenchmark("kill_all_growth", [](benchmark::State& st) {
    growth(st, fresh(), kill_all_ours);
  })->Iterations(2);
  benchmark::RegisterBenchmark("list_growth", [](benchmark::State& st) {
    growth(st, fresh(), snapshot);
  })->Iterations(3);
  benchmark::RegisterBenchmark("sweep_growth", [](benchmark::State& st) {
    growth(st, stale(), limpa_perfis);
  })->Iterations(2);
}

const bool kRegistered = (register_all(), true);

}  // namespace
