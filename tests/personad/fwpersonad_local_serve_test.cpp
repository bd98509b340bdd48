// The local socket's dispatch to the kill hooks and the single-login check,
// in process over a real session table: the kills are the removal unit's
// hooks, recorded here.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "personad/fwpersonad_crypt.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_local.h"

namespace {

// Calls fwpersonad_local_serve and check_single_login directly on a daemon object, with no socket
// or thread between. The session table is real, but both kill hooks are replaced by free functions
// that record into these globals. A recorded kill removes nothing, so the sessions a test sets up
// stay the same through all its cases. The records must be cleared before each case, or earlier
// kills would be counted again.
std::vector<fwpersonad_kill_sess> g_kills;
int g_kill_alls = 0;

void record_kill(FwpDaemon*, const fwpersonad_kill_sess& k, int commit) {
  EXPECT_EQ(commit, 1);
  g_kills.push_back(k);
}
void record_kill_all(FwpDaemon*) { ++g_kill_alls; }

class LocalServe : public ::testing::Test {
 protected:
  void SetUp() override {
    g_kills.clear();
    g_kill_alls = 0;
    ASSERT_EQ(fwpersonad_init_locks(&d.locks), 0);
    ASSERT_EQ(fwpersonad_init_table(&d), 0);
    d.conf.locks = &d.locks;
    d.hooks.mata_sessao = record_kill;
    d.hooks.mata_todas_sessoes = record_kill_all;
  }
  void TearDown() override {
    // Takes the last user of the last entry and looks both up again on each turn, since a removal
    // changes the counts. The table is emptied before the locks are destroyed.
    while (d.sessoes.n_sess > 0) {
      fwpersonad_indice& last = d.sessoes.entries[d.sessoes.n_sess - 1];
      fwpersonad_remove_sessao(&d.sessoes, &last, &last.sessao[last.n_users - 1]);
    }
    fwpersonad_destroy_locks(&d.locks);
  }

  // The request only obtains the slot; name and code are written into it here, and they are what
  // the single-login cases search for and expect back. An address shared by several users needs
  // `many` on each of its sessions.
  void session(const char* ip, const char* nome, vku32 user_num, bool many = false) {
    fwpersonad_request_sessao rq{};
    rq.ip_src = inet_addr(ip);
    rq.flags = many ? FWPERSONAD_MULTI_USER : 0;
    rq.nome = nome;
    ASSERT_EQ(fwpersonad_request_session(&d.sessoes, &rq), 0);
    std::snprintf(rq.sessao->nome, sizeof rq.sessao->nome, "%s", nome);
    rq.sessao->user_num = user_num;
  }

  FwpDaemon d;
};

TEST_F(LocalServe, KillRecordsGoToTheirHooksOnlyWhenWhole) {
  fwpersonad_kill_sess kill{FWPERSONAD_KILL, inet_addr("10.0.0.1"), 42};
  // Sized as a registration record so that one buffer serves every kill-all length in the cases;
  // only its first byte is set.
  std::vector<vku8> kill_all(sizeof(fwpersonad_local_add), 0);
  kill_all[0] = FWPERSONAD_LOCAL_KILL_ALL;
  struct Case {
    const char* what;
    const void* data;
    size_t len;
    // The request's own type when it was served, FWP_LOCAL_DROPPED when it was too short.
    int result;
    size_t kills;
    int kill_alls;
  };
  const Case cases[] = {
      {"kill", &kill, sizeof kill, FWPERSONAD_LOCAL_KILL, 1, 0},
      {"kill one byte short", &kill, sizeof kill - 1, FWP_LOCAL_DROPPED, 0, 0},
      {"kill-all", kill_all.data(), sizeof(fwpersonad_local_req), FWPERSONAD_LOCAL_KILL_ALL, 0, 1},
      {"kill-all as a registration record", kill_all.data(), kill_all.size(), FWPERSONAD_LOCAL_KILL_ALL, 0, 1},
      {"kill-all one byte short", kill_all.data(), sizeof(fwpersonad_local_req) - 1, FWP_LOCAL_DROPPED, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_kills.clear();
    g_kill_alls = 0;
    EXPECT_EQ(fwpersonad_local_serve(&d, c.data, c.len, fwpersonad_local_self()), c.result);
    ASSERT_EQ(g_kills.size(), c.kills);
    if (c.kills == 1) {
      EXPECT_EQ(g_kills[0].ip, kill.ip);
      EXPECT_EQ(g_kills[0].user_num, 42u);
    }
    EXPECT_EQ(g_kill_alls, c.kill_alls);
  }
}

TEST_F(LocalServe, SingleLoginKillsTheUsersFirstSessionElsewhere) {
  session("10.0.0.1", "alice", 5);
  session("10.0.0.2", "bob", 6);
  // Another user joins the shared address before carol, so finding her takes a look past the
  // entry's first user.
  session("10.0.0.3", "x", 8, true);
  session("10.0.0.3", "carol", 7, true);
  session("10.0.0.4", "alice", 9);  // a second session of alice: only the first is killed
  struct Case {
    bool single;
    const char* nome;
    const char* ip;
    int case_sensitive;
    // Address and user code of the session expected to be killed, or nothing when the login must
    // leave the others alone.
    std::optional<std::pair<const char*, vku32>> killed;
  };
  const Case cases[] = {
      {false, "alice", "10.0.0.9", 1, std::nullopt},  // mode off
      {true, "alice", "10.0.0.9", 1, std::make_pair("10.0.0.1", 5u)},
      {true, "ALICE", "10.0.0.9", 1, std::nullopt},  // case counts
      {true, "ALICE", "10.0.0.9", 0, std::make_pair("10.0.0.1", 5u)},
      {true, "alice", "10.0.0.1", 1, std::nullopt},                    // the login's own address
      {true, "carol", "10.0.0.9", 1, std::make_pair("10.0.0.3", 7u)},  // a user of a multi-user address
      {true, "dave", "10.0.0.9", 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.nome) + " at " + c.ip);
    g_kills.clear();
    d.single_login = c.single;
    // The address is that of the new login. With case_sensitive 0, "ALICE" matches alice and her
    // session with code 5 is reported; with 1 the same name matches nobody.
    check_single_login(&d, c.nome, inet_addr(c.ip), c.case_sensitive);
    ASSERT_EQ(g_kills.size(), c.killed ? 1u : 0u);
    if (!c.killed) continue;
    EXPECT_EQ(g_kills[0].tipo_req, FWPERSONAD_KILL);
    EXPECT_EQ(g_kills[0].ip, inet_addr(c.killed->first));
    EXPECT_EQ(g_kills[0].user_num, c.killed->second);
  }
}

}  // namespace
