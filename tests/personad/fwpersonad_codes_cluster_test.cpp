// Two members on two sandbox roots, joined by the relaying fwledgerd
// stand-ins, each with its own fwpulsed stand-in serving half the buckets:
// member B is a child process.  A user code made on either member ends up
// the same on both, even when a member sent a record without a code.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fwpulsed/fwpulsedstandin.h"
#include "ledger/ledgerstandin.h"
#include "personad/fwpersonad_codes.h"
#include "personad/fwpersonad_loadb.h"
#include "store/confl/clfwadminlog.h"
#include "support/testroot.h"

namespace {

clfwverify_user_code rec(const char* user, const char* auth, vku32 code) {
  clfwverify_user_code r{};
  std::strncpy(r.username, user, sizeof r.username - 1);
  std::strncpy(r.authenticator, auth, sizeof r.authenticator - 1);
  r.code = code;
  return r;
}

bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Reads one state change from the dealer socket and applies it when it is
// state 43: the code the table then holds, or a negative value.
// Acknowledgements of the member's own commits (state 0, no data) are
// skipped, as the daemon's cluster-state thread skips them.
vki64 apply_next(int s) {
  for (;;) {
    if (!readable_within(s, 10000)) return -100;
    vki32 st = 0;
    void* data = nullptr;
    int len = 0;
    if (confl_read_st(s, &st, &data, &len) != 0) return -101;
    if (st == CONFL_NULL_ST && data == nullptr) continue;
    vki64 code = st == CONFL_ST_NEW_USER_CODE ? prof_aplica_st_user_code(data, len) : -102;
    std::free(data);
    return code;
  }
}

void serve_buckets(FwpulsedStandIn* pulse, int parity) {
  pulse->update([parity](fwpulse_status& st) {
    std::memset(st.hba, 0, sizeof st.hba);
    for (int b = parity; b < FWPULSE_N_BUCKETS; b += 2) st.hba[b / 8] |= static_cast<vku8>(1u << (b % 8));
  });
}

int bucket_of_code(vki64 code) { return fwpersonad_loadb_hash(static_cast<vku32>(code) + 1, FWP_LOADB_SEED_USER_CODE); }

TEST(UserCodesTwoMembers, CodesMadeOnEitherMemberAreTheSameOnBoth) {
  TestRoot a;
  TestRoot b;
  for (const TestRoot* r : {&a, &b}) {
    std::filesystem::create_directories(*r / "/vekmar/config/firewall");
    std::filesystem::create_directories(*r / "/vekmar/bin/firewall/run");
  }
  FwpulsedStandIn pa, pb;
  ASSERT_EQ(pa.start(a.path()), 0);
  ASSERT_EQ(pb.start(b.path()), 0);
  serve_buckets(&pa, 0);
  serve_buckets(&pb, 1);
  LedgerStandIn la, lb;
  la.set_peer_root(b.path());
  lb.set_peer_root(a.path());
  ASSERT_EQ(la.start(a.path()), 0);
  ASSERT_EQ(lb.start(b.path()), 0);

  int ready[2], answers[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(answers), 0);
  pid_t member_b = fork();
  if (member_b == 0) {
    // Member B on root b: deals state 43 and applies two changes.
    setenv("VEKMAR_ROOT", b.path().c_str(), 1);
    prof_user_codes_reset();
    int s = confl_open_st(CONFL_ST_NEW_USER_CODE, -1);
    prof_user_codes_set_cluster(s, getpid());
    char ok = s >= 0 ? 'r' : 'x';
    if (write(ready[1], &ok, 1) != 1 || s < 0) _exit(2);
    for (int i = 0; i < 2; ++i) {
      vki64 code = apply_next(s);
      if (write(answers[1], &code, sizeof code) != sizeof code) _exit(3);
    }
    confl_close_st_ex(s, -1);
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'r');

  // Member A on root a.
  setenv("VEKMAR_ROOT", a.path().c_str(), 1);
  prof_user_codes_reset();
  int s = confl_open_st(CONFL_ST_NEW_USER_CODE, -1);
  ASSERT_GE(s, 0);
  prof_user_codes_set_cluster(s, getpid());

  clfwverify_user_code alice = rec("alice", "radius", 0);
  const vki64 on_a = prof_get_code(&alice);
  ASSERT_GT(on_a, 0);
  EXPECT_EQ(bucket_of_code(on_a) % 2, 0);
  vki64 on_b = 0;
  ASSERT_EQ(read(answers[0], &on_b, sizeof on_b), static_cast<ssize_t>(sizeof on_b));
  EXPECT_EQ(on_b, on_a);

  // A record without a code reaches B: B gives one of its own buckets and
  // sends it back, and A takes it.
  clfwverify_user_code bob = rec("bob", "ldap", 0);
  ASSERT_EQ(confl_commit_st_perm(s, &bob, sizeof bob, CONFL_ST_NEW_USER_CODE | CONFL_ST_NO_WAIT, 0, 0, 0, 0, 0), 0);
  ASSERT_EQ(read(answers[0], &on_b, sizeof on_b), static_cast<ssize_t>(sizeof on_b));
  ASSERT_GT(on_b, 0);
  EXPECT_EQ(bucket_of_code(on_b) % 2, 1);
  EXPECT_EQ(apply_next(s), on_b);
  clfwverify_user_code again = rec("bob", "ldap", 0);
  EXPECT_EQ(prof_get_code(&again), on_b);

  int status = 0;
  waitpid(member_b, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  prof_user_codes_set_cluster(-1, 0);
  confl_close_st_ex(s, -1);
  setenv("VEKMAR_ROOT", b.path().c_str(), 1);
  la.stop();
  lb.stop();
  pa.stop();
  pb.stop();
  for (int fd : {ready[0], ready[1], answers[0], answers[1]}) close(fd);
}

}  // namespace
