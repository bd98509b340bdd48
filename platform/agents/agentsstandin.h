// The anti-spam classifier agent (TCP port 231) and the antivirus agent (TCP
// port 1017) on an address of this machine, speaking the agents' side of
// their protocols with the keys the system derives: a test points an agent
// entity at them and sees what they were asked.
//
// Neither needs the sandbox root; they bind the address given beforehand
// (127.0.0.1 by default), so tests run them in a network namespace of their
// own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/types/vktypes.h"
#include "standin/standin.h"
#include "standin/unixserver.h"

// One request an agent received and accepted.
struct AgentRequest {
  int op = 0;
  vku32 context = 0;
  std::vector<vku8> data;
};

class AgentStandInBase : public StandIn {
 public:
  // Before start: the address (dotted IPv4) and the shared secret.
  void set_address(const std::string& ip) { address_ = ip; }
  void set_secret(const std::string& secret);
  // Sessions whose opening the agent accepted (a wrong secret is refused).
  int sessions() const { return sessions_; }
  std::vector<AgentRequest> requests() const;
  void stop() override { server_.stop(); }

 protected:
  int listen_on(vku16 port);
  std::string secret() const;
  void record(AgentRequest r);
  virtual void serve(StandInConnection& c) = 0;

  std::atomic<int> sessions_{0};

 private:
  UnixStreamServer server_;
  std::string address_ = "127.0.0.1";
  mutable std::mutex lock_;  // guards what follows
  std::string secret_;
  std::vector<AgentRequest> requests_;
};

// The anti-spam agent: contexts counted from 1, every known context freed
// once, scores of 0.99 for every message.
class BayesAgentStandIn : public AgentStandInBase {
 public:
  ~BayesAgentStandIn() override { stop(); }
  const char* name() const override { return "bayesagent"; }
  int start(const std::string& root) override;
  // Every answer from now on carries this status instead of the usual one.
  void force_status(vku32 status) { forced_ = static_cast<long long>(status); }

 private:
  void serve(StandInConnection& c) override;
  std::atomic<vku32> next_context_{1};
  std::atomic<long long> forced_{-1};
};

// The antivirus agent: announces the extended mode, and answers a scan
// (operation 2) of the standard test file with status 1 and its name, any
// other content with status 0.
class VirusAgentStandIn : public AgentStandInBase {
 public:
  ~VirusAgentStandIn() override { stop(); }
  const char* name() const override { return "virusagent"; }
  int start(const std::string& root) override;
  // Whether the test file is reported as found (default yes).
  void set_detects(bool on) { detects_ = on; }

 private:
  void serve(StandInConnection& c) override;
  std::atomic<bool> detects_{true};
};
