// The access-rule files by user or group and by address: what the writers
// save is checked with xmllint and read back by the readers, under the lock
// file, with fwledgerd's stand-in for the change log and real child
// processes as the reading daemons.
#include "store/profiles/clfwverify_acesso.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "profsupport.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/profiles/acesso_doc.h"
#include "runtime/sys/vkpidfile.h"
#include "store/entity/clfwentity.h"

namespace {

using namespace proffix;

// Every reader of the user rules hears of an accepted save, by one of two signals depending on the
// daemon. A save of address rules signals fwpersonad alone.
const Sigs kAcessoReaders = {
    {"fwverifyd", {SIGUSR2}}, {"fwpersonad", {SIGIO}}, {"fwtokend", {SIGIO}}, {"fwtlsproxd", {SIGUSR2}}};

// A rule list as the parser builds one, released with libera_acesso.
struct AcessoList {
  acesso_def* head = nullptr;
  void add(const char* who, const char* auth, const char* acl, std::string sources) {
    // Zeroed memory leaves the next pointer and the source list null, and comes from the record
    // allocator because libera_acesso will release it.
    auto* a = static_cast<acesso_def*>(rec_calloc(1, sizeof(acesso_def)));
    a->tipo = 1;
    a->enabled = 1;
    std::snprintf(a->nome, sizeof a->nome, "%s", who);
    std::snprintf(a->auth, sizeof a->auth, "%s", auth);
    std::snprintf(a->acl, sizeof a->acl, "%s", acl);
    if (!sources.empty()) {
      sources.push_back('\0');  // the final empty name
      // Source names lie one after another, each ended by a zero byte, and an empty name ends the
      // list. "h1" and "net2" arrive as 7 bytes, grow to 8 above and get 9 here, the last being
      // the zero byte of the empty name. Without sources the pointer stays null.
      a->src_ents = static_cast<char*>(rec_calloc(sources.size() + 1, 1));
      std::memcpy(a->src_ents, sources.data(), sources.size());
    }
    acesso_def** tail = &head;
    while (*tail != nullptr) tail = &(*tail)->prox;
    *tail = a;
  }
  ~AcessoList() { libera_acesso(&head); }
};

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// (name, profile, sources) of each rule, sources joined by commas.
std::vector<std::string> rows(const acesso_def* head) {
  std::vector<std::string> v;
  for (const acesso_def* a = head; a != nullptr; a = a->prox) {
    std::string row = std::string(a->nome) + "/" + a->acl + "/";
    // The walk jumps over each name and its zero byte until it meets the empty name. A null list
    // simply adds nothing, as in "bruno/guests/".
    for (const char* p = a->src_ents; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) row += std::string(p) + ",";
    v.push_back(row);
  }
  return v;
}

class Acesso : public StoreTest {};

TEST_F(Acesso, RulesSavedAreReadBackPerAuthenticator) {
  watch({"fwverifyd", "fwpersonad", "fwtokend", "fwtlsproxd"});
  AcessoList l;
  l.add("ana", "radius", "staff", std::string("h1\0net2", 7));
  // The explicit length keeps the zero byte inside the string; built from the literal alone, the
  // string would end after "h1".
  l.add("bruno", "ldap", "guests", "");
  l.add("carla", "radius", "admins", "h3");
  ASSERT_EQ(fw_grava_acesso(l.head, static_cast<int>(lock)), 0);
  expect_xml(read_file(root / kAcessoFile));
  EXPECT_TRUE(logged(CONFL_ACESSO));
  EXPECT_EQ(signals(), kAcessoReaders);

  // The filter keeps the saved order. A null authenticator selects all rules, and one that no rule
  // uses is a success with an empty list, not an error.
  struct Case {
    const char* auth;
    std::vector<std::string> rows;
  } cases[] = {
      {"radius", {"ana/staff/h1,net2,", "carla/admins/h3,"}},
      {"ldap", {"bruno/guests/"}},
      {"nobody", {}},
      {nullptr, {"ana/staff/h1,net2,", "bruno/guests/", "carla/admins/h3,"}},
  };
  for (const Case& c : cases) {
    acesso_def* got = nullptr;
    ASSERT_EQ(fw_recebe_acesso(&got, c.auth), 0);
    // The copies own their source lists: the parsed list is already gone.
    EXPECT_EQ(rows(got), c.rows) << (c.auth ? c.auth : "all");
    libera_acesso(&got);
  }
}

TEST_F(Acesso, ReaderFailuresGiveTheirCodesAndNoList) {
  const std::string lockfile = vk_run_file_path(kAcessoLock);
  // A count above the rules present.
  const std::string kBadCount = "<data><acessos><n_acesso>2</n_acesso></acessos></data>";
  // Rows build on each other. The first needs the file to be absent, the second creates it, and
  // the third leaves both that file and the link in place for the writer check after the loop.
  // Codes from 1000 up carry an errno, so a missing file and a lock that cannot be opened stay
  // distinguishable from a bad document.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int rc;
  } cases[] = {
      {"no rules file", [] {}, 1000 + ENOENT},
      {"not a rules document", [&] { root.write(kAcessoFile, kBadCount); }, 3},
      {"lock file is a link",
       [&] {
         std::filesystem::create_directories(std::filesystem::path(lockfile).parent_path());
         std::filesystem::remove(lockfile);
         // ELOOP shows that the link is not followed when the lock is opened; it would otherwise
         // lead to another file.
         ASSERT_EQ(symlink("elsewhere", lockfile.c_str()), 0);
       },
       1000 + ELOOP},
  };
  for (const Case& c : cases) {
    c.arrange();
    acesso_def* got = reinterpret_cast<acesso_def*>(0x1);
    EXPECT_EQ(fw_recebe_acesso(&got, nullptr), c.rc) << c.what;
    EXPECT_EQ(got, nullptr) << c.what;
  }
  // The writer cannot take the lock either, and leaves the file alone.
  AcessoList l;
  l.add("ana", "radius", "staff", "");
  EXPECT_EQ(fw_grava_acesso(l.head, static_cast<int>(lock)), 1);
  EXPECT_EQ(read_file(root / kAcessoFile), kBadCount);
}

TEST_F(Acesso, NoRulesStillSaveADocument) {
  ASSERT_EQ(fw_grava_acesso(nullptr, static_cast<int>(lock)), 0);
  expect_xml(read_file(root / kAcessoFile));
  acesso_def* got = reinterpret_cast<acesso_def*>(0x1);
  // An empty document reads as success with a null list, whereas an absent file gives 1000 +
  // ENOENT.
  ASSERT_EQ(fw_recebe_acesso(&got, nullptr), 0);
  EXPECT_EQ(got, nullptr);
}

TEST_F(Acesso, ARefusedChangeKeepsTheFileButTellsNobody) {
  watch({"fwverifyd", "fwpersonad"});
  AcessoList l;
  l.add("ana", "radius", "staff", "");
  // Result 2 means the rules were written but the change log refused the entry, unlike 1, where
  // the lock was not obtained and the file stayed as it was.
  EXPECT_EQ(fw_grava_acesso(l.head, static_cast<int>(lock) + 1), 2);
  EXPECT_EQ(signals(), Sigs{});
  acesso_def* got = nullptr;
  ASSERT_EQ(fw_recebe_acesso(&got, nullptr), 0);
  EXPECT_EQ(rows(got), std::vector<std::string>{"ana/staff/"});
  libera_acesso(&got);
}

TEST_F(Acesso, AddressRulesAreStoredExactlyAsHanded) {
  watch({"fwpersonad"});
  char* buf = reinterpret_cast<char*>(0x1);
  int len = 5;
  // Here an absent file is a success with a null buffer and length 0, unlike the reader of the
  // user rules. The junk starting values prove that both outputs are set.
  ASSERT_EQ(fw_recebe_acesso_ip_empacotada(&buf, &len), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0);

  auto* r = static_cast<acesso_ip_def*>(rec_calloc(1, sizeof(acesso_ip_def)));
  r->enabled = 1;
  std::snprintf(r->acl, sizeof r->acl, "%s", "staff");
  // The two names with their zero bytes take 8 bytes, and the ninth, zero from the allocation, is
  // the empty name that ends the list.
  r->src_ents = static_cast<char*>(rec_calloc(9, 1));  // two names and the empty one
  std::memcpy(r->src_ents, "lan\0dmz\0", 8);
  char* doc = nullptr;
  int doc_len = 0;
  ASSERT_EQ(empacota_acesso_ip(&doc, &doc_len, r), 0);
  libera_acesso_ip(&r);
  // A private copy lets the packed buffer go back at once through libxml's own free function,
  // while the bytes remain for the comparison below.
  const std::string packed(doc, static_cast<size_t>(doc_len));
  RecDoc::_xmlFree(doc);

  ASSERT_EQ(fw_grava_acesso_ip_empacotada(packed.data(), static_cast<int>(packed.size()), static_cast<int>(lock)), 0);
  expect_xml(read_file(root / kAcessoIpFile));
  EXPECT_TRUE(logged(CONFL_ACESSO_IP));
  EXPECT_EQ(signals(), (Sigs{{"fwpersonad", {SIGIO}}}));
  ASSERT_EQ(fw_recebe_acesso_ip_empacotada(&buf, &len), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), packed);
  acesso_ip_def* back = nullptr;
  ASSERT_EQ(desempacota_acesso_ip(buf, len, &back), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->acl, "staff");
  libera_acesso_ip(&back);
  std::free(buf);

  EXPECT_EQ(fw_grava_acesso_ip_empacotada(packed.data(), static_cast<int>(packed.size()), static_cast<int>(lock) + 1),
            2);
  EXPECT_EQ(signals(), Sigs{});
}

}  // namespace

namespace {

using namespace rulefix;

// An address-rule list as the parser builds one, released with libera_acesso_ip.
struct AddrRules {
  acesso_ip_def* head = nullptr;
  void add(const char* acl, std::string sources, int enabled = 1) {
    auto* r = static_cast<acesso_ip_def*>(rec_calloc(1, sizeof(acesso_ip_def)));
    r->enabled = static_cast<vku8>(enabled);
    std::snprintf(r->acl, sizeof r->acl, "%s", acl);
    if (!sources.empty()) {
      // Nothing is appended to the string here, so two spare zero bytes are needed: one ends the
      // last name and one ends the list. The 9 bytes of "a" and "ab_gone" get 11.
      r->src_ents = static_cast<char*>(rec_calloc(sources.size() + 2, 1));
      std::memcpy(r->src_ents, sources.data(), sources.size());
    }
    acesso_ip_def** tail = &head;
    while (*tail != nullptr) tail = &(*tail)->prox;
    *tail = r;
  }
  ~AddrRules() { libera_acesso_ip(&head); }
};

// (profile: entity names) of each resolved node.
std::vector<std::string> resolved(const acesso_ip_def_exp* x) {
  std::vector<std::string> v;
  for (; x != nullptr; x = x->prox) {
    std::string row = std::string(x->acl) + ":";
    for (int i = 0; i < x->n_src_ents; ++i) row += std::string(x->src_ents[i].name) + ",";
    v.push_back(row);
  }
  return v;
}

class AddressRules : public StoreTest {
 protected:
  // The base fixture has to be set up first, because the table is saved through it. The group
  // "ab_gone" deliberately names a member that the table lacks.
  void SetUp() override {
    StoreTest::SetUp();
    save_table(
        {host("a", "10.0.0.1"), host("b", "10.0.0.2"), group("ab_gone", {"a", "gone", "b"}), group("empty", {})});
    ASSERT_EQ(fw_recebe_entity(&table, &n), 0);
  }
  void TearDown() override {
    fw_destroy_ents(table, n);
    StoreTest::TearDown();
  }
  Entity* table = nullptr;
  int n = 0;
};

TEST_F(AddressRules, ResolvedInOrderWithGroupsExpanded) {
  AddrRules rules;
  rules.add("staff", std::string("a\0ab_gone", 9));
  rules.add("off", "deleted", 0);  // disabled: its unknown name does not matter
  rules.add("nobody", "empty");
  acesso_ip_def_exp* x = nullptr;
  // This step only looks names up in the table: a group is still a single entry, and the disabled
  // rule gets no node at all.
  ASSERT_EQ(fw_expande_acesso_ip(&x, rules.head, table, n), 0);
  EXPECT_EQ(resolved(x), (std::vector<std::string>{"staff:a,ab_gone,", "nobody:empty,"}));
  // Groups are replaced in place by their members, without removing duplicates: "a" stands once
  // for itself and once from the group, giving a, a, b.
  ASSERT_EQ(fw_expande_conjuntos_acesso_ip_exp(x, table, n), 0);
  // The member missing from the table is skipped; an empty group leaves none.
  EXPECT_EQ(resolved(x), (std::vector<std::string>{"staff:a,a,b,", "nobody:"}));
  EXPECT_TRUE(x->prox->src_ents == nullptr);
  EXPECT_STREQ(x->src_ents[2].u.net.ip, "10.0.0.2");
  libera_acesso_ip_exp(x);
}

TEST_F(AddressRules, AnEnabledRuleThatCannotBeResolvedDiscardsAll) {
  struct Case {
    const char* what;
    std::string sources;
  } cases[] = {{"deleted entity", "deleted"}, {"no source", ""}};
  for (const Case& c : cases) {
    AddrRules rules;
    rules.add("staff", "a");
    // The valid rule ahead of the broken one must not survive, so a caller never works with part
    // of the rules.
    rules.add("broken", c.sources);
    acesso_ip_def_exp* x = reinterpret_cast<acesso_ip_def_exp*>(0x1);
    EXPECT_EQ(fw_expande_acesso_ip(&x, rules.head, table, n), 2) << c.what;
    EXPECT_EQ(x, nullptr) << c.what;
  }
  AddrRules none;
  none.add("off", "a", 0);
  acesso_ip_def_exp* x = reinterpret_cast<acesso_ip_def_exp*>(0x1);
  // A list with only disabled rules also gives a null result, so the return code, 0 against 2, is
  // the only way to tell it from a failure.
  EXPECT_EQ(fw_expande_acesso_ip(&x, none.head, table, n), 0);
  EXPECT_EQ(x, nullptr);
}

}  // namespace
