// The access-profile file and the profiles' kernel load, in a fresh root
// with the kernel stand-in on its real socket, fwledgerd's stand-in for the
// change log and real child processes as the reading daemons; the file is
// checked with gzip and xmllint and read back with the reader.
#include "store/profiles/clfwverify_acl.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <tuple>

#include "profsupport.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "store/rules/clfwexpand.h"

namespace {

using namespace rulefix;
using namespace proffix;

const std::vector<const char*> kReaders = {"fwpersonad",  "fwrelayd",   "fwsitefilterd", "fweventd",
                                           "fwsigmatchd", "fwtlsproxd", "fwchatproxd",   "fwwebproxd"};
const Sigs kAllReaders = {{"fwpersonad", {SIGHUP}},   {"fwrelayd", {SIGUSR2}},   {"fwsitefilterd", {SIGHUP}},
                          {"fweventd", {SIGUSR2}},    {"fwsigmatchd", {SIGIO}},  {"fwtlsproxd", {SIGIO}},
                          {"fwchatproxd", {SIGPIPE}}, {"fwwebproxd", {SIGWINCH}}};

// A profile rule to the given destinations on the web service.
RuleSpec prule(std::vector<Entity> dst, vku32 serial = 1, int enabled = 1) {
  RuleSpec s;
  s.dst = std::move(dst);
  s.services = {service("www", 0, 80, 80)};
  s.serial = serial;
  s.enabled = enabled;
  return s;
}

// A profile list built as the reader builds one, released with libera_acl.
struct Profiles {
  acl_def* head = nullptr;
  acl_def* add(const char* name, vku32 serial, std::vector<RuleSpec> rules = {}) {
    auto* a = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
    std::snprintf(a->nome, sizeof a->nome, "%s", name);
    a->prof_serial = serial;
    if (!rules.empty()) {
      Rules r(std::move(rules));
      a->rules = r.r;
      a->n_rules = static_cast<vku16>(r.n);
      r.r = nullptr;
      r.n = 0;
    }
    acl_def** tail = &head;
    while (*tail != nullptr) tail = &(*tail)->prox;
    *tail = a;
    return a;
  }
  ~Profiles() { libera_acl(&head); }
};

// (rule number, profile number, first destination begin) of every profile
// rule in the kernel, table by table in table order.
std::vector<std::tuple<vku32, vku32, vku32>> profile_rules(const KernelStandIn& k) {
  std::vector<std::tuple<vku32, vku32, vku32>> v;
  for (int p = 0; p < 4; ++p) {
    for (const KernelEntry& e : k.table(fw_rule_table(RT_PROFILE_RULE, p, false))) {
      const auto dst = ref_of<fwsubnet4>(e, offsetof(regra, destination));
      const auto re = e.as<regra_envio>();
      v.emplace_back(re.r.numero, re.prof_num, dst.empty() ? 0 : dst[0].begin);
    }
  }
  return v;
}

std::vector<vku32> serials_sent(const KernelStandIn& k) {
  const auto t = k.table(53);
  if (t.empty()) return {};
  auto it = t.back().refs.find(16);
  if (it == t.back().refs.end()) return {};
  std::vector<vku32> v(it->second.size() / 4);
  std::memcpy(v.data(), it->second.data(), v.size() * 4);
  return v;
}

class AclFile : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    save_table({host("a", "10.0.0.1"), host("b", "10.0.0.2"), host("c", "10.0.0.3"), group("abc", {"a", "b", "c"}),
                group("none", {}), group("broken", {"a", "gone"}), service("www", 0, 80, 80)});
  }
  std::string file() const { return root / kAclFile; }
};

TEST_F(AclFile, SavedProfilesReachTheKernelSortedWithTheirRulesInOrder) {
  watch(kReaders);
  Profiles p;
  p.add("seven", 7,
        {prule({host("a", "10.0.0.1")}, 1), prule({host("b", "10.0.0.2")}, 2, 0), prule({host("c", "10.0.0.3")}, 3)});
  p.add("three", 3, {prule({host("b", "10.0.0.2")}, 9)});
  p.add("last", 4294967295u);
  ASSERT_EQ(fw_grava_acl_ex(p.head, static_cast<int>(lock), 41, 1), 0);

  EXPECT_EQ(serials_sent(kernel), (std::vector<vku32>{3, 7, 4294967295u}));
  // Each profile's enabled rules in its own order, under its number; each
  // rule goes to the head of the table, so a later profile's rules come
  // first, which the kernel does not mind as it matches by profile number.
  using R = std::tuple<vku32, vku32, vku32>;
  EXPECT_EQ(profile_rules(kernel), (std::vector<R>{{9, 3, 0x0A000002}, {1, 7, 0x0A000001}, {3, 7, 0x0A000003}}));
  EXPECT_FALSE(kernel.requests_of(FW_IOC_FLUSH, kAclAppFilterTable).empty());

  expect_xml(container_doc(file()));
  acl_def* back = nullptr;
  vku32 last = 0;
  ASSERT_EQ(fw_recebe_acl(&back, &last), 0);
  EXPECT_EQ(last, 41u);
  std::vector<std::string> names;
  for (acl_def* a = back; a != nullptr; a = a->prox) names.push_back(a->nome);
  EXPECT_EQ(names, (std::vector<std::string>{"seven", "three", "last"}));
  libera_acl(&back);
  EXPECT_EQ(back, nullptr);
  EXPECT_TRUE(logged(CONFL_ACL));
  EXPECT_EQ(signals(), kAllReaders);

  // Without the notify flag nobody hears of it.
  ASSERT_EQ(fw_grava_acl_ex(p.head, static_cast<int>(lock), 41, 0), 0);
  EXPECT_EQ(signals(), Sigs{});
}

TEST_F(AclFile, EmptyListSavesNoProfilesAndSendsAnEmptyNumberTable) {
  ASSERT_EQ(fw_grava_acl_ex(nullptr, static_cast<int>(lock), 5, 0), 0);
  expect_xml(container_doc(file()));
  EXPECT_TRUE(serials_sent(kernel).empty());
  EXPECT_FALSE(kernel.table(53).empty());
  EXPECT_TRUE(profile_rules(kernel).empty());
  EXPECT_FALSE(kernel.requests_of(FW_IOC_FLUSH, kAclAppFilterTable).empty());
  acl_def* back = reinterpret_cast<acl_def*>(0x1);
  vku32 last = 7;
  EXPECT_EQ(fw_recebe_acl(&back, &last), 0);
  EXPECT_EQ(back, nullptr);
  EXPECT_EQ(last, 5u);
}

// Once the file holds the new profiles, the change is recorded and the
// readers told even when a kernel load or the change record fails; the
// failure is still reported.
TEST_F(AclFile, FailuresAfterTheWriteStillRecordAndSignal) {
  watch({"fwpersonad", "fwwebproxd"});
  const Sigs told = {{"fwpersonad", {SIGHUP}}, {"fwwebproxd", {SIGWINCH}}};
  Profiles p;
  p.add("seven", 7, {prule({host("a", "10.0.0.1")})});
  struct Case {
    const char* what;
    std::function<void()> arrange;
    int lock_offset;
    int rc;
  } cases[] = {
      {"application filters refused", [&] { kernel.fail(FW_IOC_FLUSH, kAclAppFilterTable, EPERM); }, 0, 3},
      {"profile numbers refused", [&] { kernel.fail(FW_IOC_INCLUI, 53, EPERM); }, 0, 4},
      {"change refused", [] {}, 1, 2},
  };
  vku32 serial = 100;
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_EQ(fw_grava_acl_ex(p.head, static_cast<int>(lock) + c.lock_offset, ++serial, 1), c.rc) << c.what;
    acl_def* back = nullptr;
    vku32 last = 0;
    EXPECT_EQ(fw_recebe_acl(&back, &last), 0) << c.what;
    EXPECT_EQ(last, serial) << c.what;
    libera_acl(&back);
    EXPECT_EQ(signals(), told) << c.what;
  }
  EXPECT_TRUE(logged(CONFL_ACL));
}

TEST_F(AclFile, PackingOrWritingFailureChangesNothing) {
  watch({"fwpersonad"});
  Profiles p;
  p.add("seven", 7);
  // The directory is not there: nothing is written, loaded or told.
  std::filesystem::remove_all(root / "/vekmar/config/firewall");
  EXPECT_EQ(fw_grava_acl_ex(p.head, static_cast<int>(lock), 1, 1), 1);
  EXPECT_TRUE(kernel.table(53).empty());
  EXPECT_FALSE(logged(CONFL_ACL));
  EXPECT_EQ(signals(), Sigs{});
}

TEST_F(AclFile, WithoutTheKernelDeviceTheSaveStillSucceeds) {
  fw_close();
  kernel.stop();
  watch({"fwpersonad"});
  Profiles p;
  p.add("seven", 7, {prule({host("a", "10.0.0.1")})});
  EXPECT_EQ(fw_grava_acl_ex(p.head, static_cast<int>(lock), 2, 1), 0);
  expect_xml(container_doc(file()));
  EXPECT_TRUE(logged(CONFL_ACL));
  EXPECT_EQ(signals(), (Sigs{{"fwpersonad", {SIGHUP}}}));
  ASSERT_EQ(kernel.start(root.path()), 0);  // for TearDown
}

TEST_F(AclFile, DamagedFilesGiveTheReadersCodeAndNoList) {
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
  } cases[] = {
      {"gzip cut short", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab", -2},
      {"not a profile document", std::string("\x0b\0\0\0", 4) + "<a>text</a>", -11},
  };
  for (const Case& c : cases) {
    root.write(kAclFile, c.bytes);
    acl_def* back = reinterpret_cast<acl_def*>(0x1);
    vku32 last = 9;
    EXPECT_EQ(fw_recebe_acl(&back, &last), c.rc) << c.what;
    EXPECT_EQ(back, nullptr) << c.what;
    EXPECT_EQ(last, 0u) << c.what;
  }
}

TEST_F(AclFile, GroupDestinationsBecomeTheirMembers) {
  Entity* table = nullptr;
  int n = 0;
  ASSERT_EQ(fw_recebe_entity(&table, &n), 0);
  Rules r({prule({group("abc", {"a", "b", "c"})}), prule({group("none", {})}),
           prule({host("x", "10.9.9.9"), group("broken", {"a", "gone"})})});
  // The third rule names a member missing from the table: refused, left as it was.
  EXPECT_EQ(fw_expande_conjuntos_acl(r.r, r.n, table, n), -5);
  ASSERT_EQ(r.r[0].n_dest_ents, 3);
  const char* const members[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(r.r[0].dest_ents[i].name, members[i]);
  EXPECT_STREQ(r.r[0].dest_ents[1].u.net.ip, "10.0.0.2");
  EXPECT_EQ(r.r[1].n_dest_ents, 0);
  EXPECT_TRUE(r.r[1].dest_ents == nullptr);
  ASSERT_EQ(r.r[2].n_dest_ents, 2);
  EXPECT_EQ(r.r[2].dest_ents[1].type, ENT_GROUP);
  fw_destroy_ents(table, n);
}

TEST_F(AclFile, AGroupRuleReachesTheKernelAsItsHosts) {
  Profiles p;
  p.add("g", 5, {prule({group("abc", {"a", "b", "c"})}, 4)});
  ASSERT_EQ(clfwverify_envia_acl_kernel(p.head), 0);
  std::vector<fwsubnet4> dst;
  for (int proto = 0; proto < 4 && dst.empty(); ++proto)
    for (const KernelEntry& e : kernel.table(fw_rule_table(RT_PROFILE_RULE, proto, false)))
      dst = ref_of<fwsubnet4>(e, offsetof(regra, destination));
  EXPECT_EQ(dst, (std::vector<fwsubnet4>{{0x0A000001, 0x0A000003}}));
  EXPECT_EQ(p.head->rules[0].n_dest_ents, 3);
}

TEST_F(AclFile, NoEntityTableStopsTheLoadBeforeTheKernel) {
  std::filesystem::remove(root / kEntityFile);
  Profiles p;
  p.add("seven", 7);
  EXPECT_EQ(clfwverify_envia_acl_kernel(p.head), -3);
  EXPECT_EQ(fw_envia_acl_app_filter(p.head), -10);
  EXPECT_TRUE(kernel.table(53).empty());
}

}  // namespace

namespace {

using namespace rulefix;
using namespace proffix;

class AclUsage : public AclFile {};

TEST_F(AclUsage, EntitiesReferencedBySitesAndRules) {
  Entity probe = typed("p1", ENT_PIPE);
  EXPECT_EQ(fw_check_acl_ents(&probe), 0);  // no profiles stored
  Profiles p;
  acl_def* a = p.add("web", 7, {prule({host("a", "10.0.0.1")})});
  site_def** tail = &a->sites_http;
  for (int i = 0; i < 3; ++i) {
    auto* s = static_cast<site_def*>(rec_calloc(1, sizeof(site_def)));
    if (i == 2) std::snprintf(s->pipe_ent, sizeof s->pipe_ent, "%s", "p1");
    *tail = s;
    tail = &s->prox;
  }
  a->n_http = 3;
  a->blocked_files = static_cast<http_av_def*>(rec_calloc(1, sizeof(http_av_def)));
  a->blocked_files->excluded_sites_ents = static_cast<char*>(rec_calloc(1, 9));
  std::memcpy(a->blocked_files->excluded_sites_ents, "trusted", 7);
  ASSERT_EQ(fw_grava_acl_ex(p.head, static_cast<int>(lock), 1, 0), 0);
  struct Case {
    Entity e;
    int used;
  } cases[] = {
      {typed("p1", ENT_PIPE), 1},      // the third web site's pipe
      {typed("p1", ENT_QUOTA), 0},     // sites name quotas in their own field
      {typed("a", ENT_HOST), 1},       // a rule's destination
      {typed("www", ENT_SERVICE), 1},  // a rule's service
      {typed("other", ENT_NETWORK), 0}, {typed("trusted", ENT_SEARCH_PATTERNS), 1},  // a site the blocked files spare
      {typed("trusted", ENT_HOST), 0},  // only pattern lists name sites there
  };
  for (const Case& c : cases) EXPECT_EQ(fw_check_acl_ents(&c.e), c.used) << c.e.name << " " << int(c.e.type);
}

}  // namespace
