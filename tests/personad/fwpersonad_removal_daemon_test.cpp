// The listing and the expiry sweep of the fwpersonad program: a user logged
// in over UDP by the independent test client shows in the listing read from
// socket.get_prof, and leaves the table, the kernel and the cluster when the
// daemon's clock (moved through VEKMAR_CLOCK_FILE) passes the timeout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "configfix.h"
#include "daemonfix.h"
#include "personad/fwpersonad_remove.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "verifyd/verifydstandin.h"

namespace {

using daemonfix::kWaitMs;
using daemonfix::loopback;

class DaemonListing : public daemonfix::Daemon {
 protected:
  void SetUp() override {
    daemonfix::Daemon::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the daemon would still be started.
    if (IsSkipped() || HasFatalFailure()) return;
    use_clock_file();
    rulefix::save_table({rulefix::host("h", "10.0.0.1")});
    configfix::save_params(3600, 180);  // the profile timeout: 3600 s
    configfix::save_profiles({{"P1", 11}});
    verifyd.add_user(daemonfix::alice("P1"));
    ASSERT_EQ(verifyd.start(root.path()), 0);
    ASSERT_TRUE(start());
    client = std::make_unique<PersonaClient>(loopback(FWPERSONAD_PORT), htonl(INADDR_LOOPBACK));
    // The login payload needs the daemon's public key, so this comes before any log_in; an answer
    // also shows that the daemon is serving.
    ASSERT_EQ(client->fetch_key(kWaitMs), 0);
  }
  void TearDown() override {
    daemonfix::Daemon::TearDown();
    verifyd.stop();
  }

  // Returns 0 only for a granted session. A failed send, a timeout, a reply that does not open and
  // a refusal (nonzero sessao_ok) all give -1 and leave user_num unchanged.
  int log_in(const char* user, const char* password) {
    PersonaLogin l;
    l.user = user;
    l.password = password;
    // Bytes 1 to 16. The same login record must go to open_session_reply below, since the reply is
    // opened with it.
    for (int i = 0; i < 16; ++i) l.key[i] = static_cast<vku8>(i + 1);
    PersonaReply reply;
    PersonaSession s;
    if (client->send(FWP_REQ_SESS_V2, client->session_payload(FWP_REQ_SESS_V2, l, false)) != 0) return -1;
    if (client->receive(&reply, kWaitMs) != 0) return -1;
    if (client->open_session_reply(reply, l, false, &s) != 0 || s.sessao_ok != 0) return -1;
    user_num = ntohl(s.user_num);
    return 0;
  }

  static bool list(vku32* count, std::vector<fwpersonad_users>* recs) { return daemonfix::list_sessions(count, recs); }

  VerifydStandIn verifyd;
  std::unique_ptr<PersonaClient> client;
  vku32 user_num = 0;
};

TEST_F(DaemonListing, ALoggedInUserIsListedUntilTheSweepExpiresTheSession) {
  // Starts nonzero so that the 0 expected below can only come from the listing.
  vku32 n = 99;
  std::vector<fwpersonad_users> recs;
  ASSERT_TRUE(list(&n, &recs));
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(recs.empty());

  ASSERT_EQ(log_in("alice", "pw"), 0);
  ASSERT_TRUE(list(&n, &recs));
  ASSERT_EQ(n, 1u);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].ip, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(recs[0].prof, 1);
  EXPECT_EQ(recs[0].crypt, 0);
  EXPECT_STREQ(recs[0].nome, "alice");
  EXPECT_STREQ(recs[0].profile, "P1");
  EXPECT_EQ(recs[0].user_num, user_num);
  EXPECT_EQ(recs[0].req_type, APROF_REQ_NORMAL);
  // Gives the later check for an empty kernel its meaning: there was a profile to remove.
  ASSERT_EQ(kernel.profiles().size(), 1u);

  // Past the timeout; the next datagram wakes the loop, whose next pass
  // sweeps.
  set_clock(3700);
  ASSERT_EQ(client->fetch_key(kWaitMs), 0);
  // The key reply does not prove that the sweep has run, so the listing is polled. n is still 1 on
  // entry; if the session never goes, it stays 1 and the check after the loop fails.
  for (int i = 0; i < kWaitMs / 10 && n != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(list(&n, &recs));
  }
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(kernel.profiles().empty());

  bool killed = false;
  for (int i = 0; i < kWaitMs / 10 && !killed; ++i) {
    // The login may have left commits too, so this searches by state instead of counting, with the
    // no-wait flag masked out.
    for (const LedgerCommit& c : ledger.commits())
      killed = killed || (c.head.st & ~CONFL_ST_NO_WAIT) == CONFL_ST_PERSONAD_KILL_SESS;
    if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(killed);
  bool event = false;
  // The text must match as well as the type: a killed session raises the same type, but with
  // "(kill)" in place of "(timeout)".
  for (int i = 0; i < kWaitMs / 10 && !event; ++i) {
    for (const log_pacote& p : eventd.packets())
      event = event || (p.u.log.tipo_msg == FWP_EV_SESSION_ENDED &&
                        std::strcmp(p.u.log.u.eve.msg2, "Origem: 127.0.0.1 (timeout) Grupo: staff") == 0);
    if (!event) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(event);
}

}  // namespace
