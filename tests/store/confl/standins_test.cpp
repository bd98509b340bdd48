// The fwledgerd and fwstatexd stand-ins as the runner program serves them:
// two processes, one per sandbox root, form a cluster.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "conflsupport.h"
#include "store/confl/clfwadminlog.h"
#include "support/testroot.h"

namespace {

// vk-standins on `root`, relaying cluster state to `peer`; stopped on destruction.
class Runner {
 public:
  Runner(const std::string& root, const std::string& peer) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a test that was killed
      dup2(out[1], 1);
      setenv("VK_LEDGER_PEER_ROOT", peer.c_str(), 1);
      std::string exe = std::string(VK_BINARY_DIR) + "/platform/vk-standins";
      execl(exe.c_str(), exe.c_str(), "--root", root.c_str(), "fwledgerd", "fwstatexd", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char buf[6] = {};
    ready_ = read(out[0], buf, 5) == 5 && std::strcmp(buf, "ready") == 0;
    close(out[0]);
  }
  ~Runner() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(StandInRunner, TwoRootsFormACluster) {
  TestRoot a;
  TestRoot b;
  Runner ra(a.path(), b.path());
  Runner rb(b.path(), a.path());
  ASSERT_TRUE(ra.ready());
  ASSERT_TRUE(rb.ready());

  // Root b (VEKMAR_ROOT now): the dealer of user codes, and a lock round
  // trip on the dealer socket (a temporary one would take its path).
  int dealer = confl_open_st(CONFL_ST_NEW_USER_CODE, -1);
  ASSERT_GE(dealer, 0);
  vku32 lock = 0;
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", dealer), 0);
  EXPECT_EQ(confl_conf_changed_ex(CONFL_PARAMETERS, lock, dealer), 0);
  EXPECT_EQ(confl_release_lock_ex(lock, dealer), 0);
  ConfLogCtx log;
  ASSERT_EQ(confl_open(&log, CONFL_OPEN_READ), 0);
  ConfLReg reg;
  ASSERT_EQ(confl_get_next(&log, &reg), 0);
  EXPECT_TRUE(confl_set_has(reg.confs, CONFL_PARAMETERS));
  EXPECT_EQ(confl_verify_reg(&reg), 0);
  confl_close(&log);

  // Root a commits; the change arrives at b's dealer.
  pid_t sender = fork();
  if (sender == 0) {
    setenv("VEKMAR_ROOT", a.path().c_str(), 1);
    int s = confl_open_st(CONFL_ST_NEW_USER_CODE, -1);
    int r = s < 0 ? -100 : confl_commit_st_perm(s, "code", 4, CONFL_ST_NEW_USER_CODE, 0, 0, 0, 0, 0);
    confl_close_st_ex(s, -1);
    _exit(r == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(sender, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(readable_within(dealer, 10000));
  vki32 st = 0;
  void* data = nullptr;
  int len = 0;
  ASSERT_EQ(confl_read_st(dealer, &st, &data, &len), 0);
  EXPECT_EQ(st, CONFL_ST_NEW_USER_CODE);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(std::memcmp(data, "code", 4), 0);
  std::free(data);
  confl_close_st_ex(dealer, -1);

  // The generic-state stand-in of the same process answers too.
  fwstatex_data op{};
  op.st = FWSTATEXD_CONF_DEL_TUNNEL_CLI;
  op.len = 8;
  EXPECT_EQ(confl_send_conf_to_statexd(&op), 0);
  void* buf = nullptr;
  EXPECT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_TUNNEL_CLIS, &buf, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 0);
  std::free(buf);
}

}  // namespace
