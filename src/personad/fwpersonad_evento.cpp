#include "personad/fwpersonad_evento.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "personad/fwpersonad_msgs.h"
#include "store/eventlog/fweventdqueue.h"

namespace {

constexpr size_t kCommitTextMax = 99;
constexpr int kErrClusterFull = 11;

// Polls `done` every 5 ms for at most `max_ms` milliseconds of real time: the
// event queue's sender tells no one when it has finished a batch.
template <typename Done>
bool wait_until(Done done, int max_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

void fwpersonad_gera_evento(int pri, int tipo, const char* msg1, const char* msg2) {
  // With the queue full the event would be refused (by an exception, caught
  // and reported) anyway: under a flood of bad requests that would cost each
  // one a thrown exception and a write.
  if (FWEventdQueue::getInstance()->pending() >= VkLogEvQueue::kMaxPending) return;
  fwqueue_ev(FWP_EV_ACTION, FWP_EV_MODULE, pri, tipo, msg1 != nullptr ? msg1 : "", msg2 != nullptr ? msg2 : "");
}

void fwpersonad_raise(const FwpEvento& ev) {
  if (ev.raised) fwpersonad_gera_evento(ev.pri, ev.tipo, ev.msg1.c_str(), ev.msg2.c_str());
}

std::string fwpersonad_commit_text(int st, int result, int err) {
  char text[kCommitTextMax + 1];
  if (err == kErrClusterFull)
    std::snprintf(text, sizeof text, "%s - %i",
                  "Cluster alem da capacidade: nao foi possivel replicar alguma informacao.", result);
  else
    std::snprintf(text, sizeof text, "st: %d num: %d errno: %d", st, result, err);
  return text;
}

void gera_evento_commit(int tipo, int st, int result, int err) {
  fwpersonad_gera_evento(FWP_PRI_ERROR, tipo, prof_msg[PROF_COMMIT], fwpersonad_commit_text(st, result, err).c_str());
}

std::string fwpersonad_invalid_text(const sockaddr_in& from, vku8 tipo_req) {
  char addr[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
  const bool control = tipo_req < 0x20 || tipo_req == 0x7F;
  char text[128];
  std::snprintf(text, sizeof text, "%s: %s tipo_req: %c", prof_msg[PROF_ORIGEM], addr,
                control ? '?' : static_cast<char>(tipo_req));
  return text;
}

bool fwpersonad_gera_evento_final(int pri, int tipo, const char* msg1, const char* msg2, int max_ms) {
  FWEventdQueue* q = FWEventdQueue::getInstance();
  const unsigned long before = q->batches();
  fwpersonad_gera_evento(pri, tipo, msg1, msg2);
  // A batch being sent no longer counts as pending: the event is out once
  // nothing is pending and a batch has finished since it was queued.  Events
  // that could not be sent are put back and stay pending.
  return wait_until([&] { return q->pending() == 0 && q->batches() != before; }, max_ms);
}

bool fwpersonad_events_drain(int max_ms) {
  FWEventdQueue* q = FWEventdQueue::getInstance();
  return wait_until([&] { return q->pending() == 0; }, max_ms);
}
