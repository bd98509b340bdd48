// Queueing a session request in fwpersonad's main thread.  Every request is
// first checked for a repeat (one pending request per source address)
// against the addresses of all pending ones; the main thread also answers
// keep-alives, so that check must not grow with the backlog.
//
// Pair ("queue_backlog/ours" against "queue_backlog/ref", ratio printed =
// ref / ours): queueing and taking back one request with the rings of 15
// workers holding the capped backlog (all but one of the cap), against the
// same with empty rings.  Goal: at least 0.4.  With a backlog the record
// taken back is a cold one a ring's length behind the one pushed, which
// alone about doubles the cost; the repeat check must add little to that.
// (A walk over every pending record, the plain reading of the check, gave
// 0.01 here: about 70 us a request.)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "personad/fwpersonad_req_threads.h"

namespace {

constexpr size_t kLen = sizeof(fwpersonad_header) + sizeof(fwpersonad_req);

sockaddr_in source(vku32 n) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x0A000000u + n);
  return a;
}

void queue_one(fwpersonad_req_queues* q, vku32 n, const std::vector<vku8>& d) {
  sockaddr_in a = source(n);
  if (adiciona_fila_req(q, 3, &a, d.data(), d.size()) != 0) std::abort();
}

void run(benchmark::State& st, vku32 backlog) {
  fwpersonad_req_queues q{};
  if (fwpersonad_req_queues_init(&q, FWPERSONAD_MAX_REQ_THREADS, FWPERSONAD_MAX_PENDING) != 0) std::abort();
  std::vector<vku8> d(kLen);
  d[1] = 3;
  for (vku32 i = 0; i < backlog; i++) queue_one(&q, i, d);
  // Each request lands in the next worker's ring and that ring's oldest is
  // taken back, so the backlog keeps its size; addresses are never reused,
  // so none is a repeat.  Untimed first: a round over every slot of every
  // ring, so that neither case is charged for the rings' one growth or for
  // faulting their pages in.
  vku32 next = backlog;
  fwpersonad_req_sess r;
  auto step = [&] {
    int w = q.next_req_thread;
    queue_one(&q, next++, d);
    if (fwpersonad_req_take(&q, w, &r) != w) std::abort();
  };
  for (int i = 0; i < FWPERSONAD_MAX_REQ_THREADS * 2 * FWPERSONAD_RING_STEP; i++) step();
  for (auto _ : st) step();
  destroy_req_threads(&q);
}

void queue_backlog_ours(benchmark::State& st) { run(st, FWPERSONAD_MAX_PENDING - 1); }
void queue_backlog_ref(benchmark::State& st) { run(st, 0); }

}  // namespace

BENCHMARK(queue_backlog_ours)->Name("queue_backlog/ours");
BENCHMARK(queue_backlog_ref)->Name("queue_backlog/ref");
