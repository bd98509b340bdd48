/*
 * Answers configuration-lock requests and takes in consistent-state commits on one datagram
 * socket. handle() filters by sender, length and magic number, then passes lock requests to
 * handle_lock(), which writes changes to the configuration log, and commits to handle_commit(),
 * which tries to forward them to a dealer under the peer's root. lock_ guards the lock state, the
 * records and the peer's dealers table, so the server's callback and a test's readers can run side
 * by side.
 */
#include "ledger/ledgerstandin.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "runtime/sys/vkclock.h"

int LedgerStandIn::start(const std::string& root) {
  root_ = root;
  // A peer root given by set_peer_root() beforehand wins over the environment. With neither,
  // deliver() returns false and commits are recorded without being passed on.
  if (peer_root_.empty()) {
    const char* env = std::getenv("VK_LEDGER_PEER_ROOT");
    if (env != nullptr) peer_root_ = env;
  }
  std::error_code ec;
  std::filesystem::create_directories(root + "/vekmar/config/firewall", ec);
  // Room for the longest thing a client sends, plus one byte to see longer ones.
  fd_ = server_.add(root + FWLEDGERD_SOCK_PATH, CONFL_ST_MAX_COMMIT + 1, [this](const Datagram& d) { handle(d); });
  if (fd_ < 0) return -1;
  if (server_.run() != 0) {
    server_.stop();
    return -1;
  }
  return 0;
}

void LedgerStandIn::stop() {
  // The server goes first, since its callback uses the dealers table freed below.
  server_.stop();
  std::lock_guard<std::mutex> g(lock_);
  confl_dealers_free(&peer_dealers_);
}

void LedgerStandIn::set_peer_root(const std::string& root) {
  std::lock_guard<std::mutex> g(lock_);
  peer_root_ = root;
}

std::vector<HCnfPkt> LedgerStandIn::requests() const {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}

std::vector<LedgerCommit> LedgerStandIn::commits() const {
  std::lock_guard<std::mutex> g(lock_);
  return commits_;
}

void LedgerStandIn::clear_commits() {
  std::lock_guard<std::mutex> g(lock_);
  commits_.clear();
}

int LedgerStandIn::refused() const {
  std::lock_guard<std::mutex> g(lock_);
  return refused_;
}

int LedgerStandIn::malformed() const {
  std::lock_guard<std::mutex> g(lock_);
  return malformed_;
}

int LedgerStandIn::delivered() const {
  std::lock_guard<std::mutex> g(lock_);
  return delivered_;
}

vku32 LedgerStandIn::lock_held() const {
  std::lock_guard<std::mutex> g(lock_);
  return lock_num_;
}

void LedgerStandIn::handle(const Datagram& d) {
  // Senders other than uid 0 are counted and get no answer, so a client waiting for one sees
  // silence rather than HCNFOP_ERR.
  if (d.uid != 0) {
    std::lock_guard<std::mutex> g(lock_);
    ++refused_;
    return;
  }
  HCnfPkt pkt;
  if (d.real_len < sizeof pkt || d.real_len > CONFL_ST_MAX_COMMIT) {
    std::lock_guard<std::mutex> g(lock_);
    ++malformed_;
    return;
  }
  std::memcpy(&pkt, d.bytes.data(), sizeof pkt);
  if (pkt.magicNum != HCNF_MAGIC) {
    std::lock_guard<std::mutex> g(lock_);
    ++malformed_;
    return;
  }
  // A commit has a body behind the header, so handle_commit() checks its length; other requests
  // must be exactly one header long.
  if (pkt.op == HCNFOP_ST_CHG)
    handle_commit(d);
  else if (d.real_len == sizeof pkt)
    handle_lock(d, pkt);
  else {
    std::lock_guard<std::mutex> g(lock_);
    ++malformed_;
  }
}

void LedgerStandIn::handle_lock(const Datagram& d, HCnfPkt pkt) {
  // The error answer stands unless a case below replaces it, for example when a sender without the
  // lock tries to release it.
  HCnfOp answer = HCNFOP_ERR;
  {
    std::lock_guard<std::mutex> g(lock_);
    pkt.d.userName[HCNF_USER_LEN - 1] = '\0';
    requests_.push_back(pkt);
    // A free lock is also 0, so without the first test a request carrying 0 would pass as the
    // holder's while nobody has the lock.
    const bool holder = pkt.lockNum != 0 && pkt.lockNum == lock_num_;
    switch (pkt.op) {
      case HCNFOP_GETLOCK:
        if (lock_num_ == 0) {
          lock_num_ = ++next_lock_;
          std::memcpy(lock_user_, pkt.d.userName, sizeof lock_user_);
          pkt.lockNum = lock_num_;
          answer = HCNFOP_GRANTLOCK;
        } else {
          answer = HCNFOP_REFUSELOCK;
        }
        break;
      case HCNFOP_RELLOCK:
        if (holder) {
          lock_num_ = 0;
          in_mult_ = false;
          answer = HCNFOP_OK;
        }
        break;
      case HCNFOP_CNFCHANGED:
        if (holder && pkt.d.confNum < CONFL_LAST) {
          ConfLSet one{};
          confl_set_add(&one, static_cast<ConfLTag>(pkt.d.confNum));
          if (in_mult_) {
            // Sets are merged bit by bit, so changes to 3, 5 and 3 again within a bracket leave
            // the same set as 3 and 5.
            for (int i = 0; i < 6; ++i) pending_.d[i] |= one.d[i];
            pending_any_ = true;
            answer = HCNFOP_OK;
          } else if (append_change(one)) {
            answer = HCNFOP_OK;
          }
        }
        break;
      case HCNFOP_STARTMULT:
        // A bracket without a lock changes nothing, and is still answered.
        if (holder) in_mult_ = true;
        if (holder || pkt.lockNum == 0) answer = HCNFOP_OK;
        break;
      case HCNFOP_ENDMULT:
        if (holder) {
          // The whole series becomes one version of the configuration.
          bool ok = !pending_any_ || append_change(pending_);
          in_mult_ = false;
          pending_ = ConfLSet{};
          pending_any_ = false;
          answer = ok ? HCNFOP_OK : HCNFOP_ERR;
        } else if (pkt.lockNum == 0) {
          answer = HCNFOP_OK;
        }
        break;
      case HCNFOP_REGISTER_ST:
        // Registrations are read from the dealers file when needed; no answer.
        return;
      default:
        break;
    }
  }
  pkt.op = answer;
  UnixDgramServer::reply(d, &pkt, sizeof pkt);
}

// Called with lock_ held.
bool LedgerStandIn::append_change(const ConfLSet& confs) {
  ConfLogCtx log;
  std::string path = root_ + CONFL_LOG_PATH;
  if (confl_open_at(&log, CONFL_OPEN_WRITE, path.c_str()) != 0) return false;
  ConfLReg reg{};
  reg.timestamp = vk_time();
  reg.confs = confs;
  // An empty log starts at version 1; after a last entry of version 7 the next is 8.
  reg.version = log.nRegs == 0 ? 1 : log.prevReg.version + 1;
  // The name stored when the lock was granted is used, not the one in the request that reports the
  // change.
  std::memcpy(reg.userName, lock_user_, sizeof reg.userName);
  int r = confl_add_reg(&log, &reg);
  confl_close(&log);
  return r == 0;
}

void LedgerStandIn::handle_commit(const Datagram& d) {
  const vku8* body = d.bytes.data() + sizeof(HCnfPkt);
  const size_t n = d.real_len - sizeof(HCnfPkt);
  vki32 st = 0;
  const void* data = nullptr;
  int len = 0;
  HCnfPkt pkt;
  std::memcpy(&pkt, d.bytes.data(), sizeof pkt);
  // Only a consistent change counts: an acknowledgement in its place is not one.
  if (n < sizeof(ConfLStPkt) || confl_parse_st(body, n, &st, &data, &len) != 0 ||
      std::memcmp(body, &CONFL_ST_PKT_ID, sizeof CONFL_ST_PKT_ID) != 0) {
    std::lock_guard<std::mutex> g(lock_);
    ++malformed_;
    pkt.op = HCNFOP_ERR;
    UnixDgramServer::reply(d, &pkt, sizeof pkt);
    return;
  }
  LedgerCommit c;
  c.wire_len = d.real_len;
  c.pid = pkt.pid;
  std::memcpy(&c.head, body, sizeof c.head);
  c.data.assign(body + sizeof c.head, body + n);
  // deliver() takes lock_ itself, so it runs before the block below. Its result only feeds the
  // counter: the client gets HCNFOP_OK even when no peer dealer took the change.
  bool sent = deliver(st, body, n);
  {
    std::lock_guard<std::mutex> g(lock_);
    commits_.push_back(std::move(c));
    if (sent) ++delivered_;
  }
  pkt.op = HCNFOP_OK;
  std::memset(&pkt.d, 0, sizeof pkt.d);
  UnixDgramServer::reply(d, &pkt, sizeof pkt);
}

bool LedgerStandIn::deliver(vki32 st, const vku8* p, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  if (peer_root_.empty()) return false;
  // The peer's dealers are read again whenever its file changed.
  std::string file = peer_root_ + CONFL_DEALERS_PATH;
  struct stat sb;
  long long mtime = ::stat(file.c_str(), &sb) == 0 ? sb.st_mtim.tv_sec * 1000000000LL + sb.st_mtim.tv_nsec : -1;
  // The time is stored only after a successful load, so a failed one is tried again at the next
  // commit. A file that cannot be examined counts as -1.
  if (mtime != peer_mtime_ && confl_dealers_load(&peer_dealers_, file.c_str()) == 0) peer_mtime_ = mtime;
  const char* path = nullptr;
  time_t now = vk_time();
  if (confl_dealers_find(&peer_dealers_, st, now, &path) != 0) return false;
  if (UnixDgramServer::send_to_path(fd_, peer_root_ + path, p, n)) return true;
  // A dealer that does not take the change is left alone for a while.
  confl_dealers_hold(&peer_dealers_, st, now);
  return false;
}
