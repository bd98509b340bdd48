#include "modules/agents/clfwstat.h"
#include "modules/agents/vekmar_bayes_cli.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "agentfix.h"
#include "agents/agentsstandin.h"
#include "runtime/sys/vkclock.h"
#include "statusshm/statusshmstandin.h"
#include "support/testroot.h"
#include "verifyd/verifydstandin.h"

namespace {

using agentfix::agent;

// No probe here gives this value, so finding it afterwards proves that the status was not written.
constexpr vku32 kUntouched = 0xABCD;

// Each row: the daemon's status and the agent it serves, and what the probe
// of an entity named "agent-1" of that type gives.
TEST(AgentStatus, SegmentProbesReadTheDaemonsStatus) {
  // The mapping differs by daemon. For fwsitefilterd the values 0 to 3 become 1, 2, 4 and 8. For
  // fweventd the bits from 4 upwards move down two places, so 0x1C (28) gives 7 and 0x10 gives 4.
  // Serving another agent gives 32, but the rows with 128 show that this state is reported whoever
  // is served. The row with agent-10 makes sure the whole name is compared and not just its
  // beginning.
  const struct {
    int type;
    const char* program;
    vku16 daemon_status;
    const char* serves;
    vku32 want;
  } kCases[] = {
      {ENT_AGENT_8, "fwsentryd", 0, "agent-1", 1},      {ENT_AGENT_8, "fwsentryd", 2, "other", 128},
      {ENT_AGENT_8, "fwsentryd", 0, "other", 32},       {ENT_AGENT_8, "fwsentryd", 5, "agent-1", 8},
      {ENT_AGENT_10, "fwsitefilterd", 0, "agent-1", 1}, {ENT_AGENT_10, "fwsitefilterd", 1, "agent-1", 2},
      {ENT_AGENT_10, "fwsitefilterd", 2, "agent-1", 4}, {ENT_AGENT_10, "fwsitefilterd", 3, "agent-1", 8},
      {ENT_AGENT_10, "fwsitefilterd", 4, "other", 128}, {ENT_AGENT_10, "fwsitefilterd", 1, "agent-2", 32},
      {ENT_AGENT_13, "fweventd", 0x1C, "agent-1", 7},   {ENT_AGENT_13, "fweventd", 0x08, "agent-1", 2},
      {ENT_AGENT_13, "fweventd", 0x10, "agent-1", 4},   {ENT_AGENT_13, "fweventd", 0, "agent-1", 0},
      {ENT_AGENT_13, "fweventd", 1, "agent-1", 8},      {ENT_AGENT_13, "fweventd", 2, "other", 128},
      {ENT_AGENT_13, "fweventd", 4, "agent-10", 32},
  };
  TestRoot root;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.program) + " " + std::to_string(c.daemon_status) + " " + c.serves);
    // Built anew for each row, so that a status set for one daemon cannot answer for the next.
    StatusShmStandIn daemon(c.program);
    ASSERT_EQ(daemon.start(root.path()), 0) << std::strerror(errno);
    daemon.set(c.daemon_status, c.serves);
    const Entity e = agent("agent-1", c.type, {}, "");
    vku32 status = kUntouched;
    // The return code only says that the probe could be made; a daemon in a bad state still gives
    // 0, and the state itself is in the status.
    EXPECT_EQ(fwstat_get_status(&e, &status), 0);
    EXPECT_EQ(status, c.want);
  }
}

TEST(AgentStatus, SegmentProbesWithoutTheirSegment) {
  TestRoot root;
  // A daemon's segment under another directory is not this root's.
  StatusShmStandIn elsewhere("fwsentryd");
  ASSERT_EQ(elsewhere.start(root.path() + "/elsewhere"), 0);
  elsewhere.set(0, "agent-1");
  for (int type : {int{ENT_AGENT_8}, int{ENT_AGENT_10}, int{ENT_AGENT_13}}) {
    const Entity e = agent("agent-1", type, {}, "");
    vku32 status = kUntouched;
    // With no segment the caller's status keeps its old value, unlike the authentication probe,
    // which writes 8 along with the same -2. A caller has to look at the return code before using
    // the status.
    EXPECT_EQ(fwstat_get_status(&e, &status), -2) << type;
    EXPECT_EQ(status, kUntouched);
  }
  // Once the daemon's own program file keys one, it is found.
  StatusShmStandIn daemon("fwsentryd");
  ASSERT_EQ(daemon.start(root.path()), 0);
  daemon.set(0, "agent-1");
  const Entity e = agent("agent-1", ENT_AGENT_8, {}, "");
  vku32 status = kUntouched;
  EXPECT_EQ(fwstat_get_status(&e, &status), 0);
  EXPECT_EQ(status, 1u);
}

// A type that has no probe returns -1 but does write a status, 32, the same value as for a daemon
// that serves another agent.
TEST(AgentStatus, TypesWithoutAProbe) {
  for (int type : {int{ENT_HOST}, int{ENT_NETWORK}, ENT_AGENT_17 + 1}) {
    const Entity e = agent("h", type, {}, "");
    vku32 status = 0;
    EXPECT_EQ(fwstat_get_status(&e, &status), -1) << type;
    EXPECT_EQ(status, 32u);
  }
}

TEST(AgentStatus, AuthenticationAgentsAskFwverifyd) {
  TestRoot root;
  VerifydStandIn verifyd;
  ASSERT_EQ(verifyd.start(root.path()), 0);
  const struct {
    vku8 daemon;
    // Daemon values that have no meaning for the probe, here 0 and 5, give status 0 and still
    // count as an answer.
    vku32 want;
  } kMap[] = {{3, 16}, {6, 1}, {7, 2}, {8, 4}, {9, 8}, {10, 32}, {12, 256}, {0, 0}, {5, 0}};
  // The rows take these types in turn. Nine rows over five types use each at least once, which
  // shows that they share one mapping.
  const int kTypes[] = {ENT_AUTH, ENT_AUTH_2, ENT_RADIUS, ENT_LDAP, ENT_NO_DATA};
  int i = 0;
  for (const auto& m : kMap) {
    const std::string name = "auth-" + std::to_string(m.daemon);
    verifyd.set_auth_status(name, m.daemon);
    const Entity e = agent(name.c_str(), kTypes[i++ % 5], {}, "");
    vku32 status = kUntouched;
    EXPECT_EQ(fwstat_get_status(&e, &status), 0) << name;
    EXPECT_EQ(status, m.want) << name;
  }
  const std::vector<proxy_auth_com> reqs = verifyd.requests();
  // One request for each row: a probe asks once and does not repeat itself.
  ASSERT_EQ(reqs.size(), std::size(kMap));
  EXPECT_EQ(reqs[0].op, FWVERIFY_OP_AUTH_STATUS);
  EXPECT_STREQ(reqs[0].u.req.auth, "auth-3");
}

TEST(AgentStatus, AuthenticationProbeWithoutAnAnswer) {
  TestRoot root;
  const Entity e = agent("auth-1", ENT_AUTH, {}, "");
  vku32 status = 0;
  EXPECT_EQ(fwstat_get_status(&e, &status), -2);  // no fwverifyd at all
  EXPECT_EQ(status, 8u);

  VerifydStandIn verifyd;
  ASSERT_EQ(verifyd.start(root.path()), 0);
  verifyd.set_silent(true);
  int rc = 0;
  status = 0;
  // The probe blocks until its time is up, so it runs in a thread while this one moves the clock.
  std::thread probe([&] { rc = fwstat_get_status(&e, &status); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The clock may move only after the probe is connected and waiting; moved earlier, it could be
  // the starting point of the probe's wait, which would then not run out. The limit of 30 real
  // seconds keeps a probe that never connects from holding this loop for good.
  while (verifyd.waiting_clients() == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  vk_clock_advance(FWSTAT_AUTH_WAIT_SECONDS + 1);
  // The join comes before rc and status are read, as the probe's thread writes both.
  probe.join();
  vk_clock_reset();
  EXPECT_EQ(rc, -2);
  EXPECT_EQ(status, 8u);
}

// The network agents on loopback, in a namespace of the test's own.
class NetworkAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = agentfix::own_network();
    // A skip in SetUp() also keeps the test body from running, so no test here touches the
    // machine's own loopback.
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(NetworkAgents, AntivirusProbeTriesEachAddressInTurn) {
  // The status tells which address answered: 1, 2 or 4 for the first, second or third. An address
  // that is not valid text is passed over, but an empty one ends the list, so the good address
  // behind it is never tried and the result is 8 with no session. An agent that answers without
  // reporting the test file gives 64.
  const struct {
    const char* what;
    std::initializer_list<const char*> addrs;
    const char* password;
    bool detects;
    vku32 want;
    int sessions;
  } kCases[] = {
      {"first address", {"127.0.0.3"}, "av-pw", true, 1, 1},
      {"second address only", {"127.0.0.2", "127.0.0.3"}, "av-pw", true, 2, 1},
      {"third after a bad text", {"127.0.0.2", "not-an-ip", "127.0.0.3"}, "av-pw", true, 4, 1},
      {"empty first address", {"", "127.0.0.3"}, "av-pw", true, 8, 0},
      {"test file not reported", {"127.0.0.3"}, "av-pw", false, 64, 1},
      {"wrong password", {"127.0.0.3"}, "other", true, 8, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    VirusAgentStandIn av;
    av.set_address("127.0.0.3");
    av.set_secret("av-pw");
    av.set_detects(c.detects);
    ASSERT_EQ(av.start(""), 0) << std::strerror(errno);
    const Entity e = agent("av", ENT_AGENT_9, c.addrs, c.password);
    vku32 status = 0;
    EXPECT_EQ(fwstat_get_status(&e, &status), 0);
    EXPECT_EQ(status, c.want);
    av.stop();
    EXPECT_EQ(av.sessions(), c.sessions);
    if (c.sessions == 0) continue;
    const std::vector<AgentRequest> reqs = av.requests();
    // A single request although up to three addresses were given: the probe stops at the one that
    // answers.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].op, 2);
    EXPECT_EQ(std::string(reqs[0].data.begin(), reqs[0].data.end()), std::string(FWSTAT_EICAR));
  }
}

TEST_F(NetworkAgents, SpamProbeAsksAndFreesAContext) {
  const struct {
    const char* what;
    std::initializer_list<const char*> addrs;
    const char* password;
    long long forced;
    vku32 want;
  } kCases[] = {
      {"first address", {"127.0.0.3"}, "spam-pw", -1, 1},
      {"second address only", {"127.0.0.2", "127.0.0.3"}, "spam-pw", -1, 2},
      {"no address", {}, "spam-pw", -1, 8},
      {"wrong secret", {"127.0.0.3"}, "nope", -1, 8},
      {"the agent refuses", {"127.0.0.3"}, "spam-pw", 3, 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    BayesAgentStandIn spam;
    spam.set_address("127.0.0.3");
    spam.set_secret("spam-pw");
    if (c.forced >= 0) spam.force_status(static_cast<vku32>(c.forced));
    ASSERT_EQ(spam.start(""), 0) << std::strerror(errno);
    const Entity e = agent("spam", ENT_AGENT_17, c.addrs, c.password);
    vku32 status = 0;
    EXPECT_EQ(fwstat_get_status(&e, &status), 0);
    EXPECT_EQ(status, c.want);
    spam.stop();
    // The rows with 8 never complete an exchange, so there is no pair of requests to compare.
    if (c.want == 8) continue;
    const std::vector<AgentRequest> reqs = spam.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].op, BAYES_OP_GET_CONTEXT);
    // The probe must give back the context it was given, or each status check would leave one open
    // in the agent.
    EXPECT_EQ(reqs[1].op, BAYES_OP_FREE_CONTEXT);
    EXPECT_EQ(reqs[1].context, 1u);  // the context the agent gave
  }
}

// The anti-spam client's whole classification of a message, as a mail
// filter drives it, against the agent on loopback.
TEST_F(NetworkAgents, SpamClientClassifiesAMessage) {
  BayesAgentStandIn spam;
  spam.set_secret("spam-pw");
  ASSERT_EQ(spam.start(""), 0) << std::strerror(errno);
  const vku32 lo = htonl(INADDR_LOOPBACK);
  SOCKET s = -1;
  bayes_comm_key key;
  ASSERT_EQ(bayes_cli_connect(lo, "spam-pw", &s, &key), 0);
  bayes_comm_packet p;
  vku16 op;
  vku32 ctx = 0, st;
  int tam;
  // The reply is received into the same p that held the request, so what a reply carries must be
  // taken out before the next packet is built. A failed ASSERT leaves only this lambda, not the
  // test.
  auto exchange = [&](int len) {
    ASSERT_GT(len, 0);
    ASSERT_EQ(fwtd_send_timeout(s, &p, static_cast<size_t>(len), 5000, 0), SocketNoError);
    ASSERT_EQ(bayes_cli_recv(s, &p, &key, &op, &ctx, &st, &tam), 0);
    EXPECT_EQ(st, 0u);
  };
  exchange(bayes_comm_gera_get_context(&p, &key));
  // Copied because every later receive writes ctx again.
  const vku32 context = ctx;
  EXPECT_EQ(context, 1u);
  exchange(bayes_comm_gera_class_new(&p, &key, context, 1, 0, "base"));
  bayes_comm_init_line(&p);
  ASSERT_EQ(bayes_comm_add_line(&p, "Subject: hello"), 0);
  ASSERT_EQ(bayes_comm_add_line(&p, ""), 0);
  exchange(bayes_comm_gera_data(&p, &key, BAYES_OP_CLASS_DATA, context));
  exchange(bayes_comm_gera_class_end(&p, &key, context));
  EXPECT_EQ(op, BAYES_OP_CLASS_END);
  ASSERT_EQ(tam, 48);
  double score = 0;
  char id[BAYES_MSG_ID_SIZE];
  bayes_comm_get_class(&p, &score, id);
  EXPECT_DOUBLE_EQ(score, 0.99);
  EXPECT_STREQ(id, "msg-1");
  close(s);
  spam.stop();
  const std::vector<AgentRequest> reqs = spam.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2].op, BAYES_OP_CLASS_DATA);
  // The 14 letters and their ending zero make 15 bytes, the empty line adds one zero and the end
  // of the data another, 17 in all. The length is given since a plain C string would stop at the
  // first zero.
  EXPECT_EQ(std::string(reqs[2].data.begin(), reqs[2].data.end()), std::string("Subject: hello\0\0\0", 17));

  // Nobody at the address: each form says so in its own code.
  EXPECT_EQ(bayes_cli_connect(lo, "spam-pw", &s, &key), -2);
  EXPECT_EQ(bayes_cli_connect_ex(lo, "spam-pw", &s, &key, 2), -4);
  // A failed connect also resets the socket, so the caller is not left with the number of the one
  // closed above.
  EXPECT_EQ(s, -1);
}

}  // namespace
