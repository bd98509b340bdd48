// The configuration lock and change reports against the fwledgerd stand-in,
// checked through the change log it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "conflsupport.h"
#include "ledger/ledgerstandin.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"
#include "store/confl/clfwadminlog.h"
#include "support/testroot.h"

namespace {

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ledger.start(root.path()), 0); }
  void TearDown() override { ledger.stop(); }

  // The records of the change log, oldest first, read back with the log reader.
  std::vector<ConfLReg> log_records() {
    ConfLogCtx ctx;
    std::vector<ConfLReg> out;
    // The reader hands out the newest record first, so each one is put in at the front. A log that
    // cannot be opened gives an empty list, which the callers' size checks catch.
    if (confl_open(&ctx, CONFL_OPEN_READ) != 0) return out;
    ConfLReg r;
    while (confl_get_next(&ctx, &r) == 0) out.insert(out.begin(), r);
    confl_close(&ctx);
    return out;
  }

  TestRoot root;
  LedgerStandIn ledger;
};

TEST_F(LockTest, LockChangeReleaseRoundTripIsLogged) {
  vku32 lock = 0;
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  EXPECT_NE(lock, 0u);
  EXPECT_EQ(ledger.lock_held(), lock);
  EXPECT_EQ(confl_conf_changed_ex(CONFL_PARAMETERS, lock, -1), 0);
  EXPECT_EQ(confl_conf_changed_ex(CONFL_ENTITY, lock, -1), 0);
  EXPECT_EQ(confl_release_lock_ex(lock, -1), 0);
  EXPECT_EQ(ledger.lock_held(), 0u);

  std::vector<ConfLReg> regs = log_records();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0].version, 1u);
  EXPECT_EQ(regs[1].version, 2u);
  EXPECT_TRUE(confl_set_has(regs[0].confs, CONFL_PARAMETERS));
  EXPECT_FALSE(confl_set_has(regs[0].confs, CONFL_ENTITY));
  EXPECT_TRUE(confl_set_has(regs[1].confs, CONFL_ENTITY));
  // The name was given with the lock request; the reports that make the record pass none.
  EXPECT_STREQ(regs[1].userName, "admin");
  for (const ConfLReg& r : regs) EXPECT_EQ(confl_verify_reg(&r), 0);

  // The temporary reply socket is gone after each exchange.
  char sys[100];
  std::snprintf(sys, sizeof sys, FWLEDGERD_RESP_PATTERN, static_cast<int>(getpid()));
  EXPECT_NE(access(vk_root_path(sys).c_str(), F_OK), 0);
}

TEST_F(LockTest, BracketMakesOneVersionAndIsSentWithoutLock) {
  vku32 lock = 0;
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  // Reports between start and end are gathered, so rule and NAT share one record and one version.
  ASSERT_EQ(confl_start_multiple_conf_ex(lock, -1), 0);
  ASSERT_EQ(confl_conf_changed_ex(CONFL_RULE, lock, -1), 0);
  ASSERT_EQ(confl_conf_changed_ex(CONFL_NAT, lock, -1), 0);
  ASSERT_EQ(confl_end_multiple_conf_ex(lock, -1), 0);
  std::vector<ConfLReg> regs = log_records();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_TRUE(confl_set_has(regs[0].confs, CONFL_RULE));
  EXPECT_TRUE(confl_set_has(regs[0].confs, CONFL_NAT));

  // Lock 0: a change report and a release send nothing; the bracket still goes out.
  size_t before = ledger.requests().size();
  // Both calls return 0 without sending, so lock 0 reads as success for a caller that holds no
  // lock.
  EXPECT_EQ(confl_conf_changed_ex(CONFL_RULE, 0, -1), 0);
  EXPECT_EQ(confl_release_lock_ex(0, -1), 0);
  EXPECT_EQ(ledger.requests().size(), before);
  EXPECT_EQ(confl_start_multiple_conf_ex(0, -1), 0);
  EXPECT_EQ(confl_end_multiple_conf_ex(0, -1), 0);
  std::vector<HCnfPkt> seen = ledger.requests();
  // Five requests came before (lock, start, two changes, end), so the new start is seen[5] and the
  // list holds 7.
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen[before].op, HCNFOP_STARTMULT);
  EXPECT_EQ(seen[before].lockNum, 0u);
}

TEST_F(LockTest, RefusalsAndErrorsKeepTheCallersLock) {
  vku32 first = 0;
  ASSERT_EQ(confl_get_lock_ex(&first, "alice", -1), 0);
  vku32 second = 777;
  EXPECT_EQ(confl_get_lock_ex(&second, "bob", -1), -1);
  EXPECT_EQ(second, 777u);  // a refusal leaves the caller's number untouched
  // A change under a lock the daemon does not know is answered with an error.
  EXPECT_EQ(confl_conf_changed_ex(CONFL_NAT, first + 1, -1), -1);
  EXPECT_EQ(confl_release_lock_ex(first + 1, -1), -1);
  // The refused and wrong requests have not cost alice her lock: the right number still releases
  // it.
  EXPECT_EQ(confl_release_lock_ex(first, -1), 0);
}

TEST_F(LockTest, UserNameIsCutTo39Characters) {
  std::string long_name(60, 'u');
  vku32 lock = 0;
  ASSERT_EQ(confl_get_lock_ex(&lock, long_name.c_str(), -1), 0);
  std::vector<HCnfPkt> seen = ledger.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::string(seen[0].d.userName), std::string(39, 'u'));
  EXPECT_EQ(seen[0].pid, getpid());
  EXPECT_EQ(seen[0].magicNum, HCNF_MAGIC);
}

// With a socket passed in, the calls neither bind nor remove the reply path; the caller does both.
// A call given -1 would bind a temporary socket at this same per-pid path and remove it
// afterwards.
TEST_F(LockTest, CallersOwnSocketIsUsedAndKept) {
  int s = confl_get_bound_sock(FWLEDGERD_RESP_PATTERN);
  ASSERT_GE(s, 0);
  vku32 lock = 0;
  EXPECT_EQ(confl_get_lock_ex(&lock, "admin", s), 0);
  EXPECT_EQ(confl_conf_changed_ex(CONFL_CLUSTER, lock, s), 0);
  EXPECT_EQ(confl_release_lock_ex(lock, s), 0);
  char sys[100];
  std::snprintf(sys, sizeof sys, FWLEDGERD_RESP_PATTERN, static_cast<int>(getpid()));
  EXPECT_EQ(access(vk_root_path(sys).c_str(), F_OK), 0);
  confl_close_sock(s, FWLEDGERD_RESP_PATTERN);
  EXPECT_NE(access(vk_root_path(sys).c_str(), F_OK), 0);
}

TEST(LockNoDaemon, SendFailsWithoutDaemon) {
  TestRoot root;
  std::filesystem::create_directories(root / "/vekmar/bin/firewall/run");
  vku32 lock = 0;
  // The run directory exists, so the reply socket can be bound and the failure comes from sending.
  EXPECT_EQ(confl_get_lock_ex(&lock, "admin", -1), -21);
  // No run directory at all: the reply path cannot be bound.
  TestRoot bare;
  // Building bare has moved VEKMAR_ROOT to an empty root. The lock number must not be 0, or the
  // call would return 0 without trying to send.
  EXPECT_EQ(confl_conf_changed_ex(CONFL_NAT, 5, -1), -12);
}

// A fake daemon that answers each request with a reply the test chooses.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& root) {
    std::filesystem::create_directories(root + "/vekmar/bin/firewall/run");
    // vk_root_path goes by VEKMAR_ROOT, so root must be the sandbox currently in force for the
    // directory made above to be the one used.
    fwtd_create_dgram_socket(&fd_, vk_root_path(FWLEDGERD_SOCK_PATH).c_str(), nullptr);
  }
  ~FakeDaemon() { ::close(fd_); }
  // Answers the next request with `reply` bytes (after `edit` changes the echo).
  template <typename Edit>
  std::thread answer(Edit edit, size_t reply_len = sizeof(HCnfPkt)) {
    // The thread reads fd_ through this object, so the caller must join it before the daemon is
    // destroyed. It serves one request and ends.
    return std::thread([this, edit, reply_len] {
      HCnfPkt pkt;
      sockaddr_un from{};
      socklen_t fl = sizeof from;
      if (::recvfrom(fd_, &pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&from), &fl) != sizeof pkt) return;
      edit(&pkt);
      // The buffer is larger than a packet so that reply_len can exceed it: 60 sends the 56-byte
      // echo plus 4 zero bytes, 40 cuts it short.
      vku8 out[128] = {};
      std::memcpy(out, &pkt, sizeof pkt);
      ::sendto(fd_, out, reply_len, 0, reinterpret_cast<sockaddr*>(&from), fl);
    });
  }

 private:
  int fd_ = -1;
};

TEST(LockReplies, BadRepliesGiveTheirCodes) {
  TestRoot root;
  FakeDaemon fake(root.path());
  // A reply must be exactly 56 bytes and carry the magic number, while a foreign pid in it is
  // accepted.
  struct Case {
    const char* what;
    void (*edit)(HCnfPkt*);
    size_t len;
    int want;
  } cases[] = {
      {"ok", [](HCnfPkt* p) { p->op = HCNFOP_OK; }, 56, 0},
      {"error", [](HCnfPkt* p) { p->op = HCNFOP_ERR; }, 56, -1},
      {"wrong magic", [](HCnfPkt* p) { p->op = HCNFOP_OK, p->magicNum = 1; }, 56, -2},
      {"short", [](HCnfPkt* p) { p->op = HCNFOP_OK; }, 40, -33},
      {"long", [](HCnfPkt* p) { p->op = HCNFOP_OK; }, 60, -33},
      {"other pid", [](HCnfPkt* p) { p->op = HCNFOP_OK, p->pid = 1; }, 56, 0},
  };
  for (const Case& c : cases) {
    std::thread t = fake.answer(c.edit, c.len);
    // Lock 3 is arbitrary but not 0, as 0 would send nothing and leave the answering thread
    // waiting.
    EXPECT_EQ(confl_conf_changed_ex(CONFL_SNMP, 3, -1), c.want) << c.what;
    // Joined before the next case, as two threads would otherwise compete for requests on one
    // socket.
    t.join();
  }
}

TEST(LockReplies, AReplyFromAnotherUserIsIgnored) {
  TestRoot root;
  FakeDaemon fake(root.path());
  // Bound before the call, so the forged grant can already be queued when the request goes out.
  int s = confl_get_bound_sock(FWLEDGERD_RESP_PATTERN);
  ASSERT_GE(s, 0);
  char sys[100];
  std::snprintf(sys, sizeof sys, FWLEDGERD_RESP_PATTERN, static_cast<int>(getpid()));
  // An unprivileged process grants itself a lock ahead of the daemon ...
  HCnfPkt forged{};
  // Magic number, operation and size are all right, so the sender's user alone gives the forgery
  // away.
  forged.magicNum = HCNF_MAGIC;
  forged.op = HCNFOP_GRANTLOCK;
  forged.lockNum = 4242;
  ASSERT_TRUE(send_as_nobody(vk_root_path(sys), &forged, sizeof forged));
  // ... and the daemon then refuses: the refusal is what counts.
  std::thread t = fake.answer([](HCnfPkt* p) { p->op = HCNFOP_REFUSELOCK; });
  vku32 lock = 0;
  EXPECT_EQ(confl_get_lock_ex(&lock, "admin", s), -1);
  EXPECT_EQ(lock, 0u);
  t.join();
  confl_close_sock(s, FWLEDGERD_RESP_PATTERN);
}

TEST(LockReplies, WaitTimesOut) {
  TestRoot root;
  std::filesystem::create_directories(root / "/vekmar/bin/firewall/run");
  int s = confl_get_bound_sock(FWLEDGERD_RESP_PATTERN);
  ASSERT_GE(s, 0);
  HCnfPkt p;
  // With nothing queued and a wait of 0, the call gives up at once with -2 instead of blocking.
  EXPECT_EQ(confl_get_pkt(s, &p, sizeof p, 0), -2);
  confl_close_sock(s, FWLEDGERD_RESP_PATTERN);
}

}  // namespace
