// fwledgerd, the configuration-log and cluster-state daemon, on a sandbox
// root: it grants the configuration lock, writes each reported change into
// the change log, keeps the dealers of the cluster states and relays every
// committed state change to the dealer of its number on a peer root, so two
// roots form a cluster in one test.  Only root senders are served.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "standin/dgramserver.h"
#include "standin/standin.h"
#include "store/confl/clfwadminlog.h"

// A state change as it arrived.
struct LedgerCommit {
  size_t wire_len = 0;  // the whole datagram, head included
  vki32 pid = 0;
  ConfLStPkt head{};
  std::vector<vku8> data;
};

class LedgerStandIn : public StandIn {
 public:
  const char* name() const override { return "fwledgerd"; }
  // The peer root comes from VK_LEDGER_PEER_ROOT when set_peer_root() was
  // not called (two runner processes, one per root).
  int start(const std::string& root) override;
  void stop() override;

  // Where committed state changes go: the dealers of that root.
  void set_peer_root(const std::string& root);

  // What it was told.
  std::vector<HCnfPkt> requests() const;
  std::vector<LedgerCommit> commits() const;
  // Forgets the state changes committed so far (a long run would keep them all).
  void clear_commits();
  int refused() const;    // datagrams from users other than root
  int malformed() const;  // datagrams it could not read
  int delivered() const;  // changes handed to a dealer on the peer
  vku32 lock_held() const;

 private:
  void handle(const Datagram& d);
  void handle_lock(const Datagram& d, HCnfPkt pkt);
  void handle_commit(const Datagram& d);
  bool append_change(const ConfLSet& confs);
  bool deliver(vki32 st, const vku8* p, size_t n);

  UnixDgramServer server_;
  std::string root_;
  std::string peer_root_;
  int fd_ = -1;

  mutable std::mutex lock_;  // guards everything below
  vku32 lock_num_ = 0;
  vku32 next_lock_ = 0;
  char lock_user_[HCNF_USER_LEN] = {};
  bool in_mult_ = false;
  ConfLSet pending_{};
  bool pending_any_ = false;
  ConfLDealers peer_dealers_;
  long long peer_mtime_ = -1;
  std::vector<HCnfPkt> requests_;
  std::vector<LedgerCommit> commits_;
  int refused_ = 0;
  int malformed_ = 0;
  int delivered_ = 0;
};
