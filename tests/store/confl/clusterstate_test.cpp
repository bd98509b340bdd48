// Cluster state: the dealers file, registration, commits through the
// fwledgerd stand-in, delivery between two roots, and the dealer-side reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "conflsupport.h"
#include "ledger/ledgerstandin.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "support/testroot.h"

namespace {

// The result lacks the sandbox root, as the dealers file stores it; touching the socket itself
// needs vk_root_path first.
std::string reply_path(pid_t pid) {
  char sys[100];
  std::snprintf(sys, sizeof sys, FWLEDGERD_RESP_PATTERN, static_cast<int>(pid));
  return sys;
}

// Builds the record the dealers file should hold for a process. Starting from all zeroes matters,
// since records are compared byte for byte, the unused tail of sock included.
ConfLStReg dealer_rec(vki32 st, pid_t pid) {
  ConfLStReg r{};
  r.st = st;
  std::string p = reply_path(pid);
  std::memcpy(r.sock, p.data(), p.size());
  r.sock_len = static_cast<vki32>(p.size());
  return r;
}

// The file is expected to be records laid end to end, with no header or separator, so their memory
// image is compared directly with what was read.
std::string bytes_of(const std::vector<ConfLStReg>& regs) {
  return std::string(reinterpret_cast<const char*>(regs.data()), regs.size() * sizeof(ConfLStReg));
}

// Runs `body` in a child process and gives its exit status (0: passed).
template <typename F>
int in_child(F body) {
  pid_t c = fork();
  // _exit leaves without running inherited exit handlers or returning into the test, whose fixture
  // belongs to the parent. A failed gtest check in the child would not reach the parent, so a body
  // reports through its return value.
  if (c == 0) _exit(body());
  int status = 0;
  waitpid(c, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class ClusterStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / "/vekmar/config/firewall");
    ASSERT_EQ(ledger.start(root.path()), 0);
  }
  void TearDown() override { ledger.stop(); }
  TestRoot root;
  LedgerStandIn ledger;
};

// One process registers three states on one socket, then a child takes over the middle one. Only
// that record changes, in place, so the order 1, 2, 3 stays.
TEST_F(ClusterStateTest, DealersFileBytesAfterAnotherProcessTakesAStateOver) {
  int s = confl_open_st(CONFL_ST_PERSONAD_LOGIN, -1);
  ASSERT_GE(s, 0);
  // Passing s instead of -1 adds the state to the socket already open, which is why the same
  // descriptor comes back.
  ASSERT_EQ(confl_open_st(CONFL_ST_PERSONAD_LOGOUT, s), s);
  ASSERT_EQ(confl_open_st(CONFL_ST_PERSONAD_PING, s), s);
  EXPECT_EQ(root.read(CONFL_DEALERS_PATH),
            bytes_of({dealer_rec(1, getpid()), dealer_rec(2, getpid()), dealer_rec(3, getpid())}));
  struct stat st;
  ASSERT_EQ(stat((root / CONFL_DEALERS_PATH).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  pid_t other = 0;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  EXPECT_EQ(in_child([&] {
              pid_t me = getpid();
              if (write(pipefd[1], &me, sizeof me) != sizeof me) return 1;
              int t = confl_open_st(CONFL_ST_PERSONAD_LOGOUT, -1);
              if (t < 0) return 2;
              confl_close_st_ex(t, -1);
              return 0;
            }),
            0);
  ASSERT_EQ(read(pipefd[0], &other, sizeof other), static_cast<ssize_t>(sizeof other));
  close(pipefd[0]);
  close(pipefd[1]);
  // The child has closed its socket and exited by now, yet its record stays: closing does not take
  // a dealer out of the file.
  EXPECT_EQ(root.read(CONFL_DEALERS_PATH),
            bytes_of({dealer_rec(1, getpid()), dealer_rec(2, other), dealer_rec(3, getpid())}));
  confl_close_st_ex(s, -1);
  EXPECT_NE(access(vk_root_path(reply_path(getpid())).c_str(), F_OK), 0);
}

TEST_F(ClusterStateTest, CommitSizesAndTheNoWaitBit) {
  int s = confl_open_st(CONFL_ST_PERSONAD_LOGIN, -1);
  ASSERT_GE(s, 0);
  std::string data(2500, 'x');
  // Waits for the acknowledgement: nothing is left behind on the socket.
  ASSERT_EQ(confl_commit_st_perm(s, data.data(), 2500, CONFL_ST_PERSONAD_LOGIN, 9, 60, 0, 0, 0), 0);
  // 2500 is the largest payload accepted; 2501 and -1 fail before reaching the daemon, as the
  // count of two commits below confirms.
  EXPECT_EQ(confl_commit_st_perm(s, data.data(), 2501, CONFL_ST_PERSONAD_LOGIN, 9, 60, 0, 0, 0), -1);
  EXPECT_EQ(confl_commit_st_perm(s, data.data(), -1, CONFL_ST_PERSONAD_LOGIN, 9, 60, 0, 0, 0), -1);
  ASSERT_EQ(confl_commit_st_perm(s, nullptr, 0, CONFL_ST_PERSONAD_KILL_SESS | CONFL_ST_NO_WAIT, 0, 60,
                                 CONFL_ST_PERSONAD_LOGIN, 9, 4321),
            0);
  // The no-wait commit left its acknowledgement for the dealer's reader.
  vki32 st = -1;
  void* got = reinterpret_cast<void*>(1);
  int len = -1;
  // Waits up to 2 seconds (200 times 10 ms) for the second commit to be recorded; the further 20
  // ms gives its acknowledgement time to arrive.
  for (int i = 0; i < 200 && ledger.commits().size() < 2; ++i) usleep(10000);
  usleep(20000);
  // An acknowledgement reads as success with state 0 and no data, and the preset values above show
  // that each output is written.
  EXPECT_EQ(confl_read_st(s, &st, &got, &len), 0);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(len, 0);

  std::vector<LedgerCommit> seen = ledger.commits();
  ASSERT_EQ(seen.size(), 2u);
  // 88 bytes of head plus 2500 of data; the commit without data below is the head alone.
  EXPECT_EQ(seen[0].wire_len, 2588u);
  EXPECT_EQ(seen[0].head.st_id, 9u);
  EXPECT_EQ(seen[0].head.st_timeout, 60);
  // A pid argument of 0 is replaced by the sender's own pid, while 4321 is passed on as given.
  EXPECT_EQ(seen[0].pid, getpid());
  EXPECT_EQ(seen[1].wire_len, 88u);
  EXPECT_EQ(seen[1].head.st, CONFL_ST_PERSONAD_KILL_SESS);  // without the bit
  EXPECT_EQ(seen[1].head.st_timeout, 0);                    // no item id: no lifetime
  EXPECT_EQ(seen[1].head.st_cancel, CONFL_ST_PERSONAD_LOGIN);
  EXPECT_EQ(seen[1].head.st_cancel_id, 9u);
  EXPECT_EQ(seen[1].pid, 4321);
  confl_close_st_ex(s, -1);
}

TEST(ClusterStateParse, DatagramsAreReadOnlyWhenConsistent) {
  struct Case {
    const char* what;
    std::vector<vku8> bytes;
    int want;
    vki32 st;
    int len;
  };
  // len goes into the head while data sets how many bytes really follow, so the two can disagree:
  // change(1, 100, 8) announces 100 bytes and carries 8.
  auto change = [](vki32 st, vki32 len, size_t data) {
    ConfLStPkt h{CONFL_ST_PKT_ID, 0, st, 0, 0, 0, 0, len};
    std::vector<vku8> b(sizeof h + data, 0xAB);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
  };
  auto ack = [](vku32 magic, HCnfOp op) {
    HCnfPkt p{};
    p.magicNum = magic;
    p.op = op;
    std::vector<vku8> b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
  };
  Case cases[] = {
      {"change", change(3, 5, 5), 0, 3, 5},
      {"empty change", change(43, 0, 0), 0, 43, 0},
      {"largest change", change(1, 2500, 2500), 0, 1, 2500},
      {"len over the datagram", change(1, 100, 8), -2, 0, 0},
      {"negative len", change(1, -8, 0), -2, 0, 0},
      {"len over the limit", change(1, 2501, 2501), -2, 0, 0},
      {"short", std::vector<vku8>(31, 0), -1, 0, 0},
      {"ack", ack(HCNF_MAGIC, HCNFOP_OK), 0, 0, 0},
      {"ack wrong magic", ack(1, HCNFOP_OK), -12, 0, 0},
      {"ack not ok", ack(HCNF_MAGIC, HCNFOP_ERR), -13, 0, 0},
  };
  for (const Case& c : cases) {
    vki32 st = -1;
    const void* data = &st;
    int len = -1;
    EXPECT_EQ(confl_parse_st(c.bytes.data(), c.bytes.size(), &st, &data, &len), c.want) << c.what;
    EXPECT_EQ(st, c.st) << c.what;
    EXPECT_EQ(len, c.len) << c.what;
    EXPECT_EQ(data == nullptr, c.len == 0) << c.what;
  }
}

TEST_F(ClusterStateTest, ChangeFromAnotherUserIsRefused) {
  int s = confl_open_st(CONFL_ST_PERSONAD_LOGIN, -1);
  ASSERT_GE(s, 0);
  // A well-formed change without data, so the sender's user is the one thing that can cause the
  // -4.
  ConfLStPkt h{CONFL_ST_PKT_ID, 0, CONFL_ST_PERSONAD_LOGIN, 1, 0, 0, 0, 0};
  ASSERT_TRUE(send_as_nobody(vk_root_path(reply_path(getpid())), &h, sizeof h));
  usleep(20000);
  vki32 st = -1;
  void* data = nullptr;
  int len = -1;
  EXPECT_EQ(confl_read_st(s, &st, &data, &len), -4);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(confl_read_st(s, &st, &data, &len), -1);  // dropped, nothing else queued
  confl_close_st_ex(s, -1);
}

TEST_F(ClusterStateTest, DealerLookupHoldsAndClears) {
  int s = confl_open_st(CONFL_ST_NEW_USER_CODE, -1);
  ASSERT_GE(s, 0);
  sockaddr_un a;
  // The third argument asks for a reread of the dealers file and the last is the current time, so
  // holds can be tested without waiting.
  ASSERT_EQ(confl_get_st_sock(CONFL_ST_NEW_USER_CODE, &a, 1, 500), 0);
  EXPECT_EQ(std::string(a.sun_path), vk_root_path(reply_path(getpid())));
  EXPECT_EQ(confl_get_st_sock(CONFL_ST_PERSONAD_LOGIN, &a, 0, 500), -1);
  confl_hold_st_sock(CONFL_ST_NEW_USER_CODE, 980);  // held until 1000
  // A hold set at 980 lasts 20 units: 999 is still inside it, 1000 is the first moment outside.
  EXPECT_EQ(confl_get_st_sock(CONFL_ST_NEW_USER_CODE, &a, 0, 999), -7);
  EXPECT_EQ(confl_get_st_sock(CONFL_ST_NEW_USER_CODE, &a, 0, 1000), 0);
  confl_hold_st_sock(CONFL_ST_NEW_USER_CODE, 980);
  EXPECT_EQ(confl_get_st_sock(CONFL_ST_NEW_USER_CODE, &a, 1, 999), 0);  // a reread clears holds
  confl_close_st_ex(s, -1);

  // A damaged file (a part of a record) is not used at all.
  std::string file = root.read(CONFL_DEALERS_PATH);
  // One extra byte makes the size no multiple of a record. Lookup and registration then both give
  // -5, and registration must leave the file as it was.
  root.write(CONFL_DEALERS_PATH, file + "x", 0600);
  EXPECT_EQ(confl_get_st_sock(CONFL_ST_NEW_USER_CODE, &a, 1, 0), -5);
  EXPECT_EQ(confl_open_st(CONFL_ST_PERSONAD_LOGIN, -1), -5);
  EXPECT_EQ(root.read(CONFL_DEALERS_PATH), file + "x");
  // A path that fills its field without an end is no dealer.
  ConfLStReg r = dealer_rec(5, 1);
  std::memset(r.sock, 'a', sizeof r.sock);
  root.write(CONFL_DEALERS_PATH, bytes_of({r}), 0600);
  EXPECT_EQ(confl_get_st_sock(5, &a, 1, 0), -1);
}

TEST(ClusterTwoRoots, StateCommittedOnOneRootIsReadOnTheOther) {
  TestRoot a;
  TestRoot b;  // VEKMAR_ROOT now names b; the child below deals there
  for (const TestRoot* r : {&a, &b}) std::filesystem::create_directories(*r / "/vekmar/config/firewall");
  LedgerStandIn la, lb;
  la.set_peer_root(b.path());
  lb.set_peer_root(a.path());
  ASSERT_EQ(la.start(a.path()), 0);
  ASSERT_EQ(lb.start(b.path()), 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The fork comes before VEKMAR_ROOT is switched to a, so the child keeps working on b.
  pid_t dealer = fork();
  if (dealer == 0) {
    // The dealer of logins on root b: registers, then reads one change.
    int s = confl_open_st(CONFL_ST_PERSONAD_LOGIN, -1);
    char ok = s >= 0 ? 'r' : 'x';
    // Reports failure as well as success, so the parent's read ends either way. The parent must
    // not commit until the dealer is registered, or the change would have nobody to go to.
    if (write(ready[1], &ok, 1) != 1 || s < 0) _exit(2);
    // The limit keeps a lost change from blocking the child, and with it the parent's waitpid, for
    // ever.
    if (!readable_within(s, 10000)) _exit(4);
    vki32 st = 0;
    void* data = nullptr;
    int len = 0;
    int r = confl_read_st(s, &st, &data, &len);
    bool good = r == 0 && st == CONFL_ST_PERSONAD_LOGIN && len == 5 && std::memcmp(data, "hello", 5) == 0;
    std::free(data);
    confl_close_st_ex(s, -1);
    _exit(good ? 0 : 3);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'r');

  // The sender on root a.
  setenv("VEKMAR_ROOT", a.path().c_str(), 1);
  int s = confl_open_st(CONFL_ST_PERSONAD_LOGIN, -1);
  ASSERT_GE(s, 0);
  EXPECT_EQ(confl_commit_st_perm(s, "hello", 5, CONFL_ST_PERSONAD_LOGIN, 77, 300, 0, 0, 0), 0);
  int status = 0;
  waitpid(dealer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(la.delivered(), 1);
  confl_close_st_ex(s, -1);
  setenv("VEKMAR_ROOT", b.path().c_str(), 1);
  la.stop();
  lb.stop();
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
