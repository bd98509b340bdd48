/*
 * Plays the peer's side of two agent protocols over TCP, answering from a few settings instead of
 * real analysis. Both classes listen through the shared base, which hands each accepted connection
 * to the subclass's serve(). There a handshake keyed from the current secret comes first; then
 * each request is read, recorded and answered in turn until a read or write fails. The secret and
 * the recorded requests are touched only under lock_.
 */
#include "agents/agentsstandin.h"

#include <arpa/inet.h>

#include <cstring>

#include "modules/agents/clfwstat.h"
#include "modules/agents/fwvirusg.h"
#include "modules/agents/vekmar_bayes_cli.h"
#include "runtime/crypto/fwrandom.h"

namespace {

// Each read of a request that has begun to arrive; the wait before it is
// the connection's own (which a stop ends).
constexpr int kReadMs = 10000;

}  // namespace

void AgentStandInBase::set_secret(const std::string& secret) {
  std::lock_guard<std::mutex> hold(lock_);
  secret_ = secret;
}

std::string AgentStandInBase::secret() const {
  std::lock_guard<std::mutex> hold(lock_);
  return secret_;
}

// Returns a copy made under the lock, so the caller can walk it while connections go on recording.
std::vector<AgentRequest> AgentStandInBase::requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void AgentStandInBase::record(AgentRequest r) {
  std::lock_guard<std::mutex> hold(lock_);
  requests_.push_back(std::move(r));
}

int AgentStandInBase::listen_on(vku16 port) {
  in_addr a{};
  if (inet_pton(AF_INET, address_.c_str(), &a) != 1) {
    errno = EINVAL;
    return -1;
  }
  const int fd = standin_listen_tcp(a.s_addr, port);
  if (fd < 0) return -1;
  return server_.adopt(fd, [this](StandInConnection& c) { serve(c); });
}

int BayesAgentStandIn::start(const std::string&) { return listen_on(BAYES_PORT); }

void BayesAgentStandIn::serve(StandInConnection& c) {
  bayes_comm_header_key km{};
  // One draw fills chave and n together, so these two must stay the first fields of the header, in
  // adjacent bytes.
  if (fw_gera_random(sizeof km.chave + sizeof km.n, &km) != 0) return;
  km.versao = 1;
  km.release = 1;
  bayes_comm_key key;
  if (bayes_comm_gera_chave(secret().c_str(), km.chave, &key) != 0) return;
  // n is sent just as drawn, in network order; only the local key takes the converted value.
  bayes_comm_init_n(&key, ntohl(km.n));
  if (!c.write(&km, sizeof km)) return;
  bayes_comm_packet p;
  vku16 op;
  vku32 ctx, st;
  int tam;
  // Anything but a greeting first ends the connection, uncounted; the greeting itself is neither
  // recorded nor answered.
  if (!c.readable() || bayes_comm_recv(c.fd(), &p, &key, &op, &ctx, &st, &tam, kReadMs) != 0 || op != BAYES_OP_GREETING)
    return;
  ++sessions_;
  while (c.readable() && bayes_comm_recv(c.fd(), &p, &key, &op, &ctx, &st, &tam, kReadMs) == 0) {
    record({op, ctx, std::vector<vku8>(p.data, p.data + tam)});
    vku32 status = 0;
    int len = 0;
    // The request was recorded with the ctx it carried; the answer bears the new one.
    if (op == BAYES_OP_GET_CONTEXT) ctx = next_context_++;
    if (op == BAYES_OP_CLASS_END) {
      bayes_comm_class_end r{};
      std::strcpy(r.classif, "0.99");
      std::snprintf(r.msg_id, sizeof r.msg_id, "msg-%u", ctx);
      std::memcpy(p.data, &r, sizeof r);
      len = sizeof r;
    }
    // Zero or more replaces the status of every answer, but leaves its body and context alone.
    if (forced_ >= 0) status = static_cast<vku32>(forced_);
    const int n = bayes_comm_preenche_header(&p, &key, op, len, status, ctx);
    if (n < 0 || !c.write(&p, static_cast<size_t>(n))) return;
  }
}

int VirusAgentStandIn::start(const std::string&) { return listen_on(VIRUS_PORT); }

void VirusAgentStandIn::serve(StandInConnection& c) {
  vku8 opening[VIRUS_OPENING_LEN];
  if (!c.read(opening, sizeof opening)) return;
  virus_sess s;
  s.s = c.fd();
  if (virus_le_abertura(&s, secret().c_str(), opening) != 0) return;
  ++sessions_;
  virus_packet p{};
  // The answer to an opening: the agent's version, above 1 for the extended mode.
  const vku8 hello[3] = {2, 0, 0};
  std::memcpy(p.data, hello, sizeof hello);
  p.h.tam_pack = sizeof hello;
  if (virus_envia_pacote(&s, &p) != 0) return;
  int len;
  while (c.readable() && virus_recebe_header(&s, &p, &len, 0) == 0 && virus_recebe_pacote(&s, &p) == 0) {
    const size_t n = p.h.tam_pack;
    record({p.h.operacao, 0, std::vector<vku8>(p.data, p.data + n)});
    const bool test_file = n == FWSTAT_EICAR_LEN && std::memcmp(p.data, FWSTAT_EICAR, n) == 0;
    const bool found = test_file && detects_;
    const char* what = found ? "Eicar-Test-Signature" : "";
    // The answer reuses the request's packet, so the length and the comparison are taken
    // beforehand. A detection sends status 1 and 20 bytes of name; otherwise both are 0.
    std::memset(&p.h, 0, sizeof p.h);
    p.h.operacao = 2;
    p.h.status = found ? 1 : 0;
    p.h.tam_pack = static_cast<vku32>(std::strlen(what));
    std::memcpy(p.data, what, p.h.tam_pack);
    if (virus_envia_pacote(&s, &p) != 0) return;
  }
}
