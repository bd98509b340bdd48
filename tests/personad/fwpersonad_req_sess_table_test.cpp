// Session requests that find no room in the session table, run in process
// through the real main loop and request handler (reqrig.h) against a table
// of a few addresses: the reply opened by the independent test client, the
// events at the fweventd stand-in, and the kernel and fwledgerd stand-ins
// checked for what they were not told.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/personaclient.h"
#include "personad/fwpersonad_st_id.h"
#include "reqrig.h"
#include "store/kernel/fwcarga.h"
#include "support/testroot.h"
#include "testkey.h"

namespace {

constexpr int kWaitMs = 5000;
const vku32 kFirst = htonl(INADDR_LOOPBACK);       // 127.0.0.1
const vku32 kSecond = htonl(INADDR_LOOPBACK + 1);  // 127.0.0.2

// The table's records come from here; while `starved` is set none do.
std::atomic<bool> starved{false};
void* starving_alloc(void* p, size_t bytes) { return starved ? nullptr : std::realloc(p, bytes); }

PersonaLogin login_of(const char* user, vku8 key_base) {
  PersonaLogin l;
  l.user = user;
  l.password = "pw";
  for (int i = 0; i < 16; ++i) l.key[i] = static_cast<vku8>(key_base + i);
  l.iv[0] = key_base;
  return l;
}

// One session as the table holds it, for comparing before and after.
struct Held {
  vku32 ip;
  std::vector<vku8> bytes;
  bool operator==(const Held&) const = default;
};

class TableRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the replies leave through a raw socket and fwledgerd serves only root";
    fwpersonad_cert cert;
    vku8 priv[FWPERSONAD_RSA_BYTES];
    test_key(&cert, priv);
    ASSERT_EQ(rig.start(root.path(), table_size(), cert, priv), "");
    for (const char* name : {"alice", "bob"}) {
      VerifydUser u;
      u.name = name;
      u.secret = "pw";
      u.profile = reqrig::kProfile;
      u.groups = {"staff"};
      rig.verifyd.add_user(u);
    }
    fwpersonad_set_sessao_alloc(starving_alloc);
  }
  void TearDown() override {
    starved = false;
    fwpersonad_set_sessao_alloc(nullptr);
    rig.stop();
  }

  virtual vku32 table_size() const { return 4; }

  // A client at `ip` holding the daemon's public key.
  std::unique_ptr<PersonaClient> client_at(vku32 ip) {
    auto c = std::make_unique<PersonaClient>(rig.address(), kFirst);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    if (c->bind_local(a) != 0) return nullptr;
    std::thread loop([this] { rig.pass(); });
    const int got = c->fetch_key(kWaitMs);
    loop.join();
    return got == 0 ? std::move(c) : nullptr;
  }

  // A version-2 login through one pass: 0 with the reply opened, or -1.
  int log_in(PersonaClient& c, const PersonaLogin& l, bool many, PersonaReply* reply, PersonaSession* s) {
    if (c.send(FWP_REQ_SESS_V2, c.session_payload(FWP_REQ_SESS_V2, l, many)) != 0) return -1;
    if (rig.pass() != 1) return -1;
    if (c.receive(reply, kWaitMs) != 0) return -1;
    return c.open_session_reply(*reply, l, many, s);
  }

  std::vector<Held> table() const {
    std::vector<Held> out;
    for (vku32 i = 0; i < rig.d->sessoes.n_sess; ++i) {
      const fwpersonad_indice& e = rig.d->sessoes.entries[i];
      for (vku32 j = 0; j < e.n_users; ++j) {
        const auto* b = reinterpret_cast<const vku8*>(&e.sessao[j]);
        out.push_back({e.ip_src, std::vector<vku8>(b, b + sizeof(fwpersonad_sessao))});
      }
    }
    return out;
  }

  // What the stand-ins were told so far, once the event queue is empty and
  // what was sent without waiting has had time to arrive.
  struct Told {
    size_t events, kernel_logins, commits;
    bool operator==(const Told&) const = default;
  };
  Told told() const {
    fwpersonad_events_drain(kWaitMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return {rig.eventd.packets().size(), rig.kernel.requests_of(FW_IOC_PERFIL).size(), rig.ledger.commits().size()};
  }

  TestRoot root;
  reqrig::Rig rig;
};

class FullTable : public TableRoom {
 protected:
  vku32 table_size() const override { return 1; }
};

// A table that holds as many addresses as it can take answers a login from
// one more address with an internal error and no event: the session there
// stays as it was, and neither the kernel nor the cluster hears of the
// refused login.
TEST_F(FullTable, LoginFromOneMoreAddressIsAnInternalError) {
  std::unique_ptr<PersonaClient> a = client_at(kFirst);
  std::unique_ptr<PersonaClient> b = client_at(kSecond);
  ASSERT_TRUE(a && b);
  PersonaReply reply;
  PersonaSession s;
  ASSERT_EQ(log_in(*a, login_of("alice", 0x10), false, &reply, &s), 0);
  ASSERT_EQ(s.sessao_ok, 0);
  const Told before_told = told();
  ASSERT_EQ(before_told.events, 1u) << "the login event";
  const std::vector<Held> before = table();
  const std::vector<vku32> ids = prof_st_id_snapshot();

  ASSERT_EQ(log_in(*b, login_of("bob", 0x20), false, &reply, &s), 0);
  EXPECT_EQ(reply.tipo, FWP_RESP_SESS);
  EXPECT_EQ(s.sessao_ok, 3);
  EXPECT_EQ(s.time_ping, 0);
  EXPECT_EQ(s.user_num, 0u);
  EXPECT_EQ(table(), before);
  EXPECT_EQ(rig.d->sessoes.n_logins, 1u);
  EXPECT_EQ(prof_st_id_snapshot(), ids);
  EXPECT_EQ(told(), before_told) << "no event, no kernel login, no cluster commit";
  ASSERT_EQ(rig.kernel.profiles().size(), 1u);
  EXPECT_EQ(rig.kernel.profiles()[0].ip, kFirst);

  // The address that holds the room still logs in again.
  ASSERT_EQ(log_in(*a, login_of("alice", 0x30), false, &reply, &s), 0);
  EXPECT_EQ(s.sessao_ok, 0);
}

// Without memory for the session record (a new address's first one, or the
// larger array a multi-user address needs for one more user) the login is
// an internal error with event 49: the table, the state ids, the kernel and
// the cluster are as they were, and the next login with memory succeeds.
TEST_F(TableRoom, NoMemoryForTheSessionIsEventFortyNine) {
  struct Case {
    const char* what;
    const char* first;  // a user logged in at the address beforehand, or null
    bool many;
  } cases[] = {
      {"first session of an address", nullptr, false},
      {"one more user of a multi-user address", "alice", true},
  };
  std::unique_ptr<PersonaClient> c = client_at(kFirst);
  ASSERT_TRUE(c);
  vku8 key_base = 0x10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PersonaReply reply;
    PersonaSession s;
    if (k.first != nullptr) {
      ASSERT_EQ(log_in(*c, login_of(k.first, key_base += 0x10), k.many, &reply, &s), 0);
      ASSERT_EQ(s.sessao_ok, 0);
    }
    const Told before_told = told();
    const std::vector<Held> before = table();
    const std::vector<vku32> ids = prof_st_id_snapshot();

    starved = true;
    ASSERT_EQ(log_in(*c, login_of("bob", key_base += 0x10), k.many, &reply, &s), 0);
    starved = false;
    EXPECT_EQ(reply.tipo, FWP_RESP_SESS);
    EXPECT_EQ(s.sessao_ok, 3);
    EXPECT_EQ(s.time_ping, 0);
    EXPECT_EQ(table(), before);
    EXPECT_EQ(prof_st_id_snapshot(), ids);
    const Told after_told = told();
    EXPECT_EQ(after_told.kernel_logins, before_told.kernel_logins);
    EXPECT_EQ(after_told.commits, before_told.commits);
    ASSERT_EQ(after_told.events, before_told.events + 1);
    const fwloga_reg e = rig.eventd.packets().back().u.log;
    EXPECT_EQ(e.tipo_msg, FWP_EV_NO_MEMORY);
    EXPECT_EQ(int{e.prioridade}, 3);
    EXPECT_STREQ(e.u.eve.msg, "Tratamento de Pedidos de Sessoes Externos");

    ASSERT_EQ(log_in(*c, login_of("bob", key_base += 0x10), k.many, &reply, &s), 0);
    EXPECT_EQ(s.sessao_ok, 0);
    EXPECT_EQ(told().kernel_logins, before_told.kernel_logins + 1);
    while (rig.d->sessoes.n_sess > 0)
      fwpersonad_remove_sessao(&rig.d->sessoes, &rig.d->sessoes.entries[0], &rig.d->sessoes.entries[0].sessao[0]);
  }
}

}  // namespace
