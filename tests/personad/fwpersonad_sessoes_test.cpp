#include "personad/fwpersonad_sessoes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/sys/vkclock.h"

namespace {

vku32 ip(const char* text) { return inet_addr(text); }

std::string dotted(vku32 addr) {
  in_addr a{addr};
  return inet_ntoa(a);
}

// The address whose place in the index is `k`: its bytes in memory are `k`
// in little-endian order.
vku32 address_at(vku32 k) {
  vku8 b[4] = {static_cast<vku8>(k), static_cast<vku8>(k >> 8), static_cast<vku8>(k >> 16), static_cast<vku8>(k >> 24)};
  vku32 a;
  std::memcpy(&a, b, sizeof a);
  return a;
}

// The inverse: the place in the index of an address.
vku32 key_of(vku32 addr) {
  vku8 b[4];
  std::memcpy(b, &addr, sizeof b);
  return b[0] | static_cast<vku32>(b[1]) << 8 | static_cast<vku32>(b[2]) << 16 | static_cast<vku32>(b[3]) << 24;
}

fwpersonad_port_ctl port_rec(vku16 port, vku8 protocol) {
  fwpersonad_port_ctl p{};
  p.port = htons(port);
  p.protocol = protocol;
  return p;
}

// A fresh table of the daemon's size; every session
// left at the end goes through the removal step, so the leak checker sees
// any port entry it forgets.
class SessionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    vk_clock_reset();
    ASSERT_EQ(0, fwpersonad_init_sessoes(&table_, FWPERSONAD_TABLE_SIZE));
  }
  void TearDown() override {
    // From the back: the cheapest order for the index and the arrays.
    while (table_.n_sess > 0) {
      fwpersonad_indice* e = &table_.entries[table_.n_sess - 1];
      ASSERT_EQ(0, fwpersonad_remove_sessao(&table_, e, &e->sessao[e->n_users - 1]));
    }
    EXPECT_EQ(0u, table_.n_logins);
    vk_clock_reset();
  }

  int login(const char* addr, int flags, const char* name, fwpersonad_sessao** out = nullptr) {
    return login(ip(addr), flags, name, out);
  }
  int login(vku32 addr, int flags, const char* name, fwpersonad_sessao** out = nullptr) {
    fwpersonad_request_sessao req{addr, ip("192.168.0.1"), flags, name, nullptr};
    int rc = fwpersonad_request_session(&table_, &req);
    if (rc == 0 && name != nullptr && req.sessao->nome[0] == 0)
      std::snprintf(req.sessao->nome, sizeof req.sessao->nome, "%s", name);
    if (out != nullptr) *out = req.sessao;
    return rc;
  }

  std::vector<std::string> order() const {
    std::vector<std::string> v;
    for (vku32 i = 0; i < table_.n_sess; i++) v.push_back(dotted(table_.entries[i].ip_src));
    return v;
  }

  // The counters agree with the entries, and no entry is empty.
  void expect_counts() const {
    vku32 sum = 0;
    for (vku32 i = 0; i < table_.n_sess; i++) {
      EXPECT_GT(table_.entries[i].n_users, 0);
      sum += table_.entries[i].n_users;
    }
    EXPECT_EQ(sum, table_.n_logins);
  }

  FwpSessTable table_;
};

TEST_F(SessionTable, IndexIsOrderedByTheLastOctetFirst) {
  for (const char* a : {"10.0.0.2", "11.0.0.1", "10.0.0.1"}) ASSERT_EQ(0, login(a, 0, "u"));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "11.0.0.1", "10.0.0.2"}), order());

  vku32 pos = 99;
  EXPECT_EQ(1, fwpersonad_get_prof_indice(&table_, ip("11.0.0.1"), &pos));
  EXPECT_EQ(1u, pos);
  struct {
    const char* addr;
    vku32 pos;
  } absent[] = {{"9.0.0.1", 0}, {"12.0.0.1", 2}, {"10.0.0.3", 3}, {"0.0.0.0", 0}};
  for (const auto& c : absent) {
    EXPECT_EQ(0, fwpersonad_get_prof_indice(&table_, ip(c.addr), &pos)) << c.addr;
    EXPECT_EQ(c.pos, pos) << c.addr;
  }
  // A position from elsewhere than the lookup is refused, not inserted.
  EXPECT_EQ(PROF_WRONG_ARG, fwpersonad_new_prof_indice(&table_, ip("12.0.0.1"), 0, 0, 0));
  EXPECT_EQ(3u, table_.n_sess);
}

TEST_F(SessionTable, ManyAddressesInAnyOrderStayFindable) {
  std::mt19937 rng(7);
  std::vector<vku32> addrs;
  for (int i = 0; i < 3000; i++) addrs.push_back(static_cast<vku32>(rng()));
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  std::shuffle(addrs.begin(), addrs.end(), rng);
  for (vku32 a : addrs) ASSERT_EQ(0, login(a, 0, "u"));
  ASSERT_EQ(addrs.size(), table_.n_sess);
  for (vku32 i = 1; i < table_.n_sess; i++)
    ASSERT_LT(key_of(table_.entries[i - 1].ip_src), key_of(table_.entries[i].ip_src));
  // Remove every other one, from anywhere in the index.
  for (size_t k = 0; k < addrs.size(); k += 2) {
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    ASSERT_EQ(0, fwpersonad_procura_sessao_ip(&table_, &s, &e, addrs[k]));
    ASSERT_EQ(0, fwpersonad_remove_sessao(&table_, e, s));
  }
  for (size_t k = 0; k < addrs.size(); k++) {
    fwpersonad_sessao* s = nullptr;
    fwpersonad_indice* e = nullptr;
    EXPECT_EQ(k % 2 == 0 ? PROF_DIDNT_FIND_SESSIONS : 0, fwpersonad_procura_sessao_ip(&table_, &s, &e, addrs[k]));
  }
  expect_counts();
}

// Logins in order on one table; each row's result and the address's user
// count after it.
TEST_F(SessionTable, LoginCodes) {
  const int M = FWPERSONAD_MULTI_USER;
  struct Step {
    const char* addr;
    int flags;
    const char* name;
    int rc;
    int users;
  } steps[] = {
      {"10.0.0.1", 0, "ana", 0, 1},
      {"10.0.0.1", 0, "bob", 0, 1},  // a single-user address: the one record, whoever logs in
      {"10.0.0.1", M, "bob", PROF_CANT_DO_MULTIPLE_USER, 1},
      {"10.0.0.2", M, "ana", 0, 1},
      {"10.0.0.2", M, "Ana", 0, 2},  // names differ in case: two users
      {"10.0.0.2", M, "ana", 0, 2},  // known: its own record again
      {"10.0.0.2", 0, "ana", PROF_CANT_DO_MULTIPLE_WITH_OLD_USER, 2},
      {"10.0.0.2", 8, "carl", PROF_CANT_DO_MULTIPLE_WITH_OLD_USER, 2},  // only 16 asks for multi-user
      {"10.0.0.2", M, nullptr, PROF_WRONG_ARG, 2},
      {"10.0.0.3", 17, "dan", 0, 1},  // not 16: a single-user entry
      {"10.0.0.3", M, "dan", PROF_CANT_DO_MULTIPLE_USER, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.addr) + " " + std::to_string(s.flags) + " " + (s.name ? s.name : "(none)"));
    fwpersonad_request_sessao req{ip(s.addr), ip("192.168.0.1"), s.flags, s.name, nullptr};
    int rc = fwpersonad_request_session(&table_, &req);
    EXPECT_EQ(s.rc, rc);
    EXPECT_EQ(rc == 0, req.sessao != nullptr);  // set only on success
    if (rc == 0 && req.sessao->nome[0] == 0) std::snprintf(req.sessao->nome, sizeof req.sessao->nome, "%s", s.name);
    fwpersonad_sessao* sess = nullptr;
    fwpersonad_indice* entry = nullptr;
    ASSERT_EQ(0, fwpersonad_procura_sessao_ip(&table_, &sess, &entry, ip(s.addr)));
    EXPECT_EQ(s.users, entry->n_users);
  }
  EXPECT_EQ(PROF_WRONG_ARG, fwpersonad_request_session(&table_, nullptr));
  expect_counts();

  fwpersonad_sessao* a = nullptr;
  fwpersonad_sessao* b = nullptr;
  ASSERT_EQ(0, login("10.0.0.2", M, "ana", &a));
  ASSERT_EQ(0, login("10.0.0.2", M, "Ana", &b));
  EXPECT_NE(a, b);
  EXPECT_STREQ("ana", a->nome);
}

TEST_F(SessionTable, MultiUserAddressHoldsAThousandUsers) {
  const int M = FWPERSONAD_MULTI_USER;
  for (int i = 0; i < FWPERSONAD_MAX_USERS_PER_IP; i++)
    ASSERT_EQ(0, login("10.1.1.1", M, ("user" + std::to_string(i)).c_str())) << i;
  fwpersonad_sessao* sess = nullptr;
  fwpersonad_indice* entry = nullptr;
  ASSERT_EQ(0, fwpersonad_procura_sessao_ip(&table_, &sess, &entry, ip("10.1.1.1")));
  EXPECT_TRUE(is_table_full(entry));

  EXPECT_EQ(PROF_MAX_USER_PER_IP_REACHED, login("10.1.1.1", M, "user1000"));
  fwpersonad_sessao* again = nullptr;
  EXPECT_EQ(0, login("10.1.1.1", M, "user500", &again));
  EXPECT_STREQ("user500", again->nome);
  EXPECT_EQ(&entry->sessao[500], again);
  EXPECT_EQ(1000u, table_.n_logins);
}

TEST_F(SessionTable, FullTableRefusesNewAddressesOnly) {
  // Addresses in index order, so that filling costs no moves.
  ASSERT_EQ(0, fwpersonad_new_prof_indice(&table_, address_at(0), 0, FWPERSONAD_MULTI_USER, 0));
  std::strcpy(table_.entries[0].sessao[0].nome, "first");
  for (vku32 k = 1; k < FWPERSONAD_TABLE_SIZE; k++)
    ASSERT_EQ(0, fwpersonad_new_prof_indice(&table_, address_at(k), 0, 0, k));
  ASSERT_EQ(static_cast<vku32>(FWPERSONAD_TABLE_SIZE), table_.n_sess);

  std::vector<fwpersonad_indice> before(table_.entries, table_.entries + 3);
  fwpersonad_request_sessao fresh{address_at(FWPERSONAD_TABLE_SIZE), 0, 0, "x", nullptr};
  EXPECT_EQ(PROF_TABLE_FULL, fwpersonad_request_session(&table_, &fresh));
  EXPECT_EQ(nullptr, fresh.sessao);
  EXPECT_EQ(static_cast<vku32>(FWPERSONAD_TABLE_SIZE), table_.n_sess);
  EXPECT_EQ(static_cast<vku32>(FWPERSONAD_TABLE_SIZE), table_.n_logins);
  EXPECT_EQ(0, std::memcmp(before.data(), table_.entries, before.size() * sizeof before[0]));

  // Known addresses still log in, and a multi-user one still takes users.
  fwpersonad_request_sessao relogin{address_at(7), 0, 0, "y", nullptr};
  EXPECT_EQ(0, fwpersonad_request_session(&table_, &relogin));
  fwpersonad_request_sessao more{address_at(0), 0, FWPERSONAD_MULTI_USER, "second", nullptr};
  EXPECT_EQ(0, fwpersonad_request_session(&table_, &more));
  EXPECT_EQ(FWPERSONAD_TABLE_SIZE + 1u, table_.n_logins);
}

TEST_F(SessionTable, LookupsByUserCode) {
  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* e = nullptr;
  EXPECT_EQ(PROF_EMPTY_SESSIONS, fwpersonad_procura_sessao_user(&table_, &s, &e, ip("10.0.0.1"), 1));
  EXPECT_EQ(PROF_EMPTY_SESSIONS, fwpersonad_procura_sessao_ip(&table_, &s, &e, ip("10.0.0.1")));

  fwpersonad_sessao* a = nullptr;
  ASSERT_EQ(0, login("10.0.0.1", FWPERSONAD_MULTI_USER, "a", &a));
  a->user_num = 41;
  ASSERT_EQ(0, login("10.0.0.1", FWPERSONAD_MULTI_USER, "b", &a));
  a->user_num = 42;

  EXPECT_EQ(0, fwpersonad_procura_sessao_user(&table_, &s, &e, ip("10.0.0.1"), 42));
  EXPECT_STREQ("b", s->nome);
  fwpersonad_sessao* untouched = nullptr;
  fwpersonad_indice* untouched_entry = nullptr;
  EXPECT_EQ(PROF_DIDNT_FIND_SESSIONS,
            fwpersonad_procura_sessao_user(&table_, &untouched, &untouched_entry, ip("10.0.0.1"), 43));
  EXPECT_EQ(nullptr, untouched_entry);
  EXPECT_EQ(PROF_DIDNT_FIND_SESSIONS, fwpersonad_procura_sessao_user(&table_, &s, &e, ip("10.0.0.9"), 42));
}

TEST_F(SessionTable, PortBindingsLiveFifteenSeconds) {
  const int M = FWPERSONAD_MULTI_USER;
  fwpersonad_sessao* a = nullptr;
  fwpersonad_sessao* b = nullptr;
  ASSERT_EQ(0, login("10.0.0.5", M, "a", &a));
  ASSERT_EQ(0, login("10.0.0.5", M, "b", &b));
  // Pointers are taken after the last growth of the address's array.
  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* e = nullptr;
  ASSERT_EQ(0, fwpersonad_procura_sessao_ip(&table_, &s, &e, ip("10.0.0.5")));
  a = &e->sessao[0];
  b = &e->sessao[1];

  fwpersonad_port_ctl tcp80 = port_rec(80, 6), udp80 = port_rec(80, 17), other80 = port_rec(80, 0);
  fwpersonad_port_ctl udp53 = port_rec(53, 17);
  ASSERT_EQ(0, fwpersonad_add_sessao_port(b, &tcp80));
  vk_clock_advance(10);
  ASSERT_EQ(0, fwpersonad_add_sessao_port(b, &udp53));
  ASSERT_EQ(0, fwpersonad_add_sessao_port(a, &udp80));
  EXPECT_EQ(PROF_WRONG_ARG, fwpersonad_add_sessao_port(nullptr, &tcp80));
  EXPECT_EQ(PROF_WRONG_ARG, fwpersonad_add_sessao_port(a, nullptr));

  struct Find {
    const fwpersonad_port_ctl* port;
    int rc;
    fwpersonad_sessao* sess;
  } at10[] = {
      {&tcp80, 0, b},   {&udp80, 0, a},
      {&other80, 0, a},  // any protocol but 6 is UDP
      {&udp53, 0, b},   {nullptr, PROF_WRONG_ARG, nullptr},
  };
  for (const Find& f : at10) {
    s = nullptr;
    e = nullptr;
    EXPECT_EQ(f.rc, fwpersonad_procura_sessao_port(&table_, &s, &e, ip("10.0.0.5"), f.port));
    if (f.sess != nullptr) {
      EXPECT_EQ(f.sess, s);
    }
  }

  vk_clock_advance(5);  // tcp80 is 15 s old: still bound
  EXPECT_EQ(0, fwpersonad_procura_sessao_port(&table_, &s, &e, ip("10.0.0.5"), &tcp80));
  vk_clock_advance(1);  // 16 s: gone, and the search gives the address's first session
  s = nullptr;
  EXPECT_EQ(PROF_DIDNT_FIND_PORT, fwpersonad_procura_sessao_port(&table_, &s, &e, ip("10.0.0.5"), &tcp80));
  EXPECT_EQ(a, s);
  EXPECT_EQ(nullptr, b->tcp_ports);
  EXPECT_NE(nullptr, b->udp_ports);  // bound 10 s later

  EXPECT_EQ(PROF_DIDNT_FIND_SESSIONS, fwpersonad_procura_sessao_port(&table_, &s, &e, ip("10.0.0.6"), &tcp80));
  // Bindings of removed sessions are freed with them (the leak checker watches).
  ASSERT_EQ(0, fwpersonad_add_sessao_port(a, &tcp80));
}

TEST_F(SessionTable, RemovalKeepsOrderAndDropsEmptyEntries) {
  const int M = FWPERSONAD_MULTI_USER;
  for (const char* a : {"10.0.0.1", "11.0.0.1", "10.0.0.2"}) ASSERT_EQ(0, login(a, 0, "u"));
  for (const char* n : {"a", "b", "c"}) ASSERT_EQ(0, login("12.0.0.1", M, n));
  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* e = nullptr;
  ASSERT_EQ(0, fwpersonad_procura_sessao_ip(&table_, &s, &e, ip("12.0.0.1")));
  fwpersonad_port_ctl p = port_rec(1234, 6);
  ASSERT_EQ(0, fwpersonad_add_sessao_port(&e->sessao[1], &p));
  ASSERT_EQ(0, fwpersonad_add_sessao_port(&e->sessao[1], &p));

  ASSERT_EQ(0, fwpersonad_remove_sessao(&table_, e, &e->sessao[1]));
  ASSERT_EQ(2, e->n_users);
  EXPECT_STREQ("a", e->sessao[0].nome);
  EXPECT_STREQ("c", e->sessao[1].nome);
  EXPECT_EQ(5u, table_.n_logins);

  ASSERT_EQ(0, fwpersonad_procura_sessao_ip(&table_, &s, &e, ip("11.0.0.1")));
  ASSERT_EQ(0, fwpersonad_remove_sessao(&table_, e, s));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "12.0.0.1", "10.0.0.2"}), order());
  expect_counts();

  // Pointers that name no session of the table change nothing.
  fwpersonad_sessao stray{};
  fwpersonad_indice outside{};
  ASSERT_EQ(0, fwpersonad_procura_sessao_ip(&table_, &s, &e, ip("12.0.0.1")));
  EXPECT_EQ(PROF_WRONG_ARG, fwpersonad_remove_sessao(&table_, e, &stray));
  EXPECT_EQ(PROF_WRONG_ARG, fwpersonad_remove_sessao(&table_, &outside, s));
  EXPECT_EQ(PROF_WRONG_ARG, fwpersonad_remove_sessao(&table_, e, &e->sessao[2]));
  EXPECT_EQ(PROF_WRONG_ARG,
            fwpersonad_remove_sessao(&table_, e, reinterpret_cast<fwpersonad_sessao*>(reinterpret_cast<char*>(s) + 8)));
  EXPECT_EQ(4u, table_.n_logins);
  expect_counts();
}

// Each table is its own: a second one made beside the first neither sees
// nor disturbs the first's sessions, and releasing a table frees every
// session still in it with its ports (the leak checker watches) and leaves
// it ready to be made again.
TEST_F(SessionTable, TablesAreIndependentAndReleaseTheirSessions) {
  ASSERT_EQ(0, login("10.0.0.1", 0, "u"));
  FwpSessTable other;
  ASSERT_EQ(0, fwpersonad_init_sessoes(&other, 2));
  fwpersonad_request_sessao req{ip("10.0.0.2"), 0, FWPERSONAD_MULTI_USER, "v", nullptr};
  ASSERT_EQ(0, fwpersonad_request_session(&other, &req));
  fwpersonad_port_ctl p = port_rec(80, 6);
  ASSERT_EQ(0, fwpersonad_add_sessao_port(req.sessao, &p));

  fwpersonad_sessao* s = nullptr;
  fwpersonad_indice* e = nullptr;
  EXPECT_EQ(PROF_DIDNT_FIND_SESSIONS, fwpersonad_procura_sessao_ip(&table_, &s, &e, ip("10.0.0.2")));
  EXPECT_EQ(PROF_DIDNT_FIND_SESSIONS, fwpersonad_procura_sessao_ip(&other, &s, &e, ip("10.0.0.1")));
  EXPECT_EQ(0, fwpersonad_procura_sessao_ip(&other, &s, &e, ip("10.0.0.2")));
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1"}), order());
  EXPECT_EQ(1u, table_.n_logins);
  EXPECT_EQ(1u, other.n_logins);
  // Its own size: a third address does not fit in a table of two.
  fwpersonad_request_sessao third{ip("10.0.0.3"), 0, 0, "w", nullptr};
  ASSERT_EQ(0, fwpersonad_request_session(&other, &third));
  fwpersonad_request_sessao fourth{ip("10.0.0.4"), 0, 0, "x", nullptr};
  EXPECT_EQ(PROF_TABLE_FULL, fwpersonad_request_session(&other, &fourth));

  fwpersonad_free_sessoes(&other);
  EXPECT_EQ(0u, other.n_sess);
  EXPECT_EQ(0u, other.n_logins);
  EXPECT_EQ(PROF_WRONG_ARG, fwpersonad_request_session(&other, &fourth));
  EXPECT_EQ(PROF_EMPTY_SESSIONS, fwpersonad_procura_sessao_ip(&other, &s, &e, ip("10.0.0.2")));
  ASSERT_EQ(0, fwpersonad_init_sessoes(&other, 1));
  EXPECT_EQ(0, fwpersonad_request_session(&other, &fourth));
  EXPECT_EQ(0, fwpersonad_procura_sessao_ip(&table_, &s, &e, ip("10.0.0.1")));
  EXPECT_EQ(PROF_WRONG_ARG, fwpersonad_init_sessoes(&other, 0));
  EXPECT_EQ(PROF_WRONG_ARG, fwpersonad_init_sessoes(nullptr, 1));
}

}  // namespace
