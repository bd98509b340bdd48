// The access-profile matcher over a small rule list and entity table: which
// rule a user, a group list and an address get, with the search settings of
// each case; the rules and entities read from their files; and per-thread
// settings that never reach another thread's search.
#include "personad/clfwaccess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "records/profiles/acesso_doc.h"
#include "store/entity/clfwentity.h"
#include "store/profiles/clfwverify_acesso.h"
#include "store/rules/rulefixtures.h"

namespace {

using rulefix::group;
using rulefix::host;
using rulefix::network;
using rulefix::typed;

// The rules are linked in the order the specs are written, and the first match wins, so moving an
// entry can change what a case expects.
struct RuleSpec {
  int tipo;  // 1 user, 0 group
  const char* nome;
  const char* auth;
  const char* acl;
  std::vector<std::string> src;  // empty: any address
  bool enabled = true;
};

// Packs names as a rule stores them: each name ends in a NUL and an empty name ends the list.
// {"h5"} becomes 'h', '5', NUL, NUL in a zeroed block of five bytes. The block comes from
// rec_calloc because the rule that receives it owns it from then on.
char* name_list(const std::vector<std::string>& names) {
  std::string flat;
  for (const std::string& n : names) flat += n + '\0';
  flat += '\0';
  auto* out = static_cast<char*>(rec_calloc(flat.size() + 1, 1));
  std::memcpy(out, flat.data(), flat.size());
  return out;
}

// Builds the linked rule list in spec order. The caller owns the list until clfwaccess_load takes
// it over.
acesso_def* make_rules(const std::vector<RuleSpec>& specs) {
  acesso_def* head = nullptr;
  acesso_def** tail = &head;
  for (const RuleSpec& s : specs) {
    auto* a = static_cast<acesso_def*>(rec_calloc(1, sizeof(acesso_def)));
    a->tipo = static_cast<vki8>(s.tipo);
    a->enabled = s.enabled ? 1 : 0;
    std::snprintf(a->nome, sizeof a->nome, "%s", s.nome);
    std::snprintf(a->auth, sizeof a->auth, "%s", s.auth);
    std::snprintf(a->acl, sizeof a->acl, "%s", s.acl);
    // Without sources src_ents stays null from the zeroed allocation, which is how a rule says it
    // applies to any address.
    if (!s.src.empty()) a->src_ents = name_list(s.src);
    *tail = a;
    // tail points at the link to fill next, so appending needs no special case for the first rule;
    // the last rule's zeroed prox ends the list.
    tail = &a->prox;
  }
  return head;
}

// A sorted entity table as the cache hands one out.
struct Table {
  Entity* e = nullptr;
  int n = 0;
  explicit Table(std::vector<Entity> v) {
    std::sort(v.begin(), v.end(), [](const Entity& a, const Entity& b) { return comparaEnts(&a, &b) < 0; });
    n = static_cast<int>(v.size());
    e = rulefix::own_list(v);
  }
  // The table lives only as long as this object, so whatever is loaded from it must hold its own
  // copies once the scope ends.
  ~Table() { fw_destroy_ents(e, n); }
};

std::vector<Entity> entities() {
  return {host("h5", "10.0.0.5"),
          network("lan", "10.0.0.0", "255.255.255.0"),
          network("far", "192.168.9.0", "255.255.255.0"),
          typed("svc", ENT_SERVICE),
          group("both", {"h5", "far"}),
          group("odd", {"h5", "svc"})};
}

// Each user exists for one behaviour of the search: alice for order, bob for a disabled rule,
// carol for the authenticator, Dave for letter case, and eve to ivy for source lists.
std::vector<RuleSpec> rules() {
  return {
      {1, "alice", "corp", "first", {}},
      {1, "alice", "corp", "second", {}},
      {1, "bob", "corp", "off", {}, false},
      {1, "bob", "corp", "bob-on", {}},
      {1, "carol", "other", "carol-other", {}},
      {1, "Dave", "corp", "dave", {}},
      {0, "sales", "corp", "sales", {}},
      {1, "eve", "corp", "eve-host", {"h5"}},
      {1, "eve", "corp", "eve-lan", {"lan"}},
      {1, "frank", "corp", "frank", {"svc", "lan"}},
      {1, "gina", "corp", "gina", {"missing", "lan"}},
      {1, "hal", "corp", "hal", {"both"}},
      {1, "ivy", "corp", "ivy", {"odd"}},
  };
}

struct Seen {
  int calls = 0;
  std::string acl;  // "" for none
};

// The search hook. It is also called when no rule fits, with a null rule, so a miss is recorded as
// one call with an empty acl.
void record(const acesso_def* rule, void* data) {
  auto* s = static_cast<Seen*>(data);
  s->calls++;
  s->acl = rule != nullptr ? rule->acl : "";
}

class Matcher : public ::testing::Test {
 protected:
  void SetUp() override {
    Table t(entities());
    ctx = new clfwaccess_ctx{};
    // The context takes the rule list over, but the entity table is released when SetUp returns;
    // the tests search after that.
    ASSERT_EQ(clfwaccess_load(ctx, make_rules(rules()), t.e, t.n), CLFWACCESS_OK);
  }
  void TearDown() override { clfwaccess_destroy(&ctx); }

  clfwaccess_ctx* ctx = nullptr;
};

in_addr ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a;
}

TEST_F(Matcher, FirstEnabledRuleByUserGroupDomainCaseAndSource) {
  struct Case {
    const char* what;
    const char* user;
    std::vector<std::string> groups;
    const char* addr;
    const char* domain;  // null: any authenticator
    bool ignore_case;
    const char* want;  // "" no rule
  } cases[] = {
      {"first of two rules for one user", "alice", {}, "1.2.3.4", "corp", false, "first"},
      {"a disabled rule is skipped", "bob", {}, "1.2.3.4", "corp", false, "bob-on"},
      {"another authenticator's rule is skipped", "carol", {}, "1.2.3.4", "corp", false, ""},
      {"no domain: any authenticator", "carol", {}, "1.2.3.4", nullptr, false, "carol-other"},
      {"exact names by default", "dave", {}, "1.2.3.4", "corp", false, ""},
      {"ignoring case", "dave", {}, "1.2.3.4", "corp", true, "dave"},
      {"the domain stays exact ignoring case", "carol", {}, "1.2.3.4", "OTHER", true, ""},
      {"a group through the second name of the list", "nobody", {"staff", "sales"}, "1.2.3.4", "corp", false, "sales"},
      {"a user name is not a group", "sales", {}, "1.2.3.4", "corp", false, ""},
      {"a host matches itself", "eve", {}, "10.0.0.5", "corp", false, "eve-host"},
      {"a network by its mask", "eve", {}, "10.0.0.77", "corp", false, "eve-lan"},
      {"outside every source", "eve", {}, "10.0.1.5", "corp", false, ""},
      {"a service before a matching network fails", "frank", {}, "10.0.0.77", "corp", false, ""},
      {"a missing entity before a matching network fails", "gina", {}, "10.0.0.77", "corp", false, ""},
      {"a group of sources expanded to its members", "hal", {}, "192.168.9.200", "corp", false, "hal"},
      {"a group that cannot be expanded never matches", "ivy", {}, "10.0.0.5", "corp", false, ""},
  };
  for (const Case& k : cases) {
    Seen seen;
    // Settings go in with the call instead of being stored in the context, so no case inherits
    // those of the one before.
    clfwaccess_settings s;
    s.ignore_case = k.ignore_case;
    s.auth_domain = k.domain;
    s.matcher = record;
    s.matcher_data = &seen;
    // The same packed form as a source list: {"staff", "sales"} becomes 13 bytes, and no groups at
    // all is a single NUL, not a null pointer.
    std::string groups;
    for (const std::string& g : k.groups) groups += g + '\0';
    groups += '\0';
    const in_addr a = ip(k.addr);
    const int rc = clfwaccess_search_with(ctx, s, k.user, groups.c_str(), &a);
    EXPECT_EQ(rc, k.want[0] != '\0' ? CLFWACCESS_OK : CLFWACCESS_NOT_FOUND) << k.what;
    // One call is expected on a miss too, so a caller waiting for the hook hears of every
    // completed search.
    EXPECT_EQ(seen.calls, 1) << k.what;
    EXPECT_EQ(seen.acl, k.want) << k.what;
  }
}

// Each call leaves out one argument. A count of zero separates a refused call from a search that
// found nothing, which would have called the hook once.
TEST_F(Matcher, AMissingArgumentCallsNoHook) {
  Seen seen;
  clfwaccess_set_matcher(ctx, record, &seen);
  const in_addr a = ip("10.0.0.5");
  EXPECT_EQ(clfwaccess_search_profile(nullptr, "alice", "", &a), CLFWACCESS_INVALID_PARMS);
  EXPECT_EQ(clfwaccess_search_profile(ctx, nullptr, "", &a), CLFWACCESS_INVALID_PARMS);
  EXPECT_EQ(clfwaccess_search_profile(ctx, "alice", nullptr, &a), CLFWACCESS_INVALID_PARMS);
  EXPECT_EQ(clfwaccess_search_profile(ctx, "alice", "", nullptr), CLFWACCESS_INVALID_PARMS);
  EXPECT_EQ(seen.calls, 0);
}

// Only hosts and networks named by source lists are copied, once each, in
// name order.
TEST_F(Matcher, KeepsCopiesOfTheSourceHostsAndNetworksOnly) {
  // h5 is named by eve's rule and again through "both" and "odd", yet is kept once; far is reached
  // only through "both". The service, the groups themselves and the unknown name "missing" leave
  // no entry.
  std::vector<std::string> names;
  for (int i = 0; i < ctx->n_entities; ++i) names.push_back(ctx->entities[i].name);
  EXPECT_EQ(names, (std::vector<std::string>{"far", "h5", "lan"}));
}

// Two threads search the one context at once, each with its own domain,
// case mode and hook set through the context: neither sees the other's.
TEST_F(Matcher, EachThreadKeepsItsOwnSettings) {
  // The settings are made inside the worker because they belong to the calling thread. Seen and
  // the wrong counter are also one per thread, so they need no lock, and the counters are read
  // only after the joins.
  auto worker = [this](const char* domain, bool ignore, const char* user, const char* want, int* wrong) {
    Seen seen;
    clfwaccess_set_matcher(ctx, record, &seen);
    clfwaccess_set_domain(ctx, domain);
    clfwaccess_ignore_case(ctx, ignore ? 1 : 0);
    const in_addr a = ip("1.2.3.4");
    for (int i = 0; i < 2000; ++i) {
      clfwaccess_search_profile(ctx, user, "", &a);
      if (seen.acl != want) ++*wrong;
    }
  };
  int wrong_a = 0, wrong_b = 0;
  // The pairs are chosen so that a leaked setting shows: DAVE finds "Dave" only when case is
  // ignored and the domain is corp, and carol's rule is found only under other. A swapped hook
  // would leave the wrong acl in seen.
  std::thread a(worker, "corp", true, "DAVE", "dave", &wrong_a);
  std::thread b(worker, "other", false, "carol", "carol-other", &wrong_b);
  a.join();
  b.join();
  EXPECT_EQ(wrong_a, 0);
  EXPECT_EQ(wrong_b, 0);
}

// The rules and entities from their files; without an entity table the
// rules stay but those with source lists never match; without the rules
// file there is no context.
TEST(MatcherFiles, LoadsFromTheRuleFileAndEntityTable) {
  TestRoot root;
  root.write("/vekmar/bin/firewall/run/.keep", "");  // where the rules' lock lives
  clfwaccess_ctx* ctx = nullptr;
  // There is no rules file yet, so the pointer must stay null as well as the error being returned.
  EXPECT_EQ(clfwaccess_init(&ctx), CLFWACCESS_ACL_READ_ERROR);
  EXPECT_EQ(ctx, nullptr);

  acesso_def* list = make_rules({{1, "eve", "corp", "eve-lan", {"lan"}}, {1, "zed", "corp", "zed", {}}});
  char* doc = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_acesso(&doc, &len, list), 0);
  root.write(kAcessoFile, std::string(doc, static_cast<size_t>(len)));
  // The packed document has its own release function and is no longer needed once its bytes are in
  // the file.
  RecDoc::_xmlFree(doc);
  auto* owner = new clfwaccess_ctx{};
  clfwaccess_load(owner, list, nullptr, 0);  // takes the list over, to release it
  clfwaccess_destroy(&owner);

  ASSERT_EQ(clfwaccess_init(&ctx), CLFWACCESS_OK);
  Seen seen;
  clfwaccess_set_matcher(ctx, record, &seen);
  const in_addr in_lan = ip("10.0.0.9");
  // The address is inside lan, but no entity table has been saved, so the name cannot be resolved
  // and eve's rule fails; zed's rule has no sources and still matches.
  EXPECT_EQ(clfwaccess_search_profile(ctx, "eve", "", &in_lan), CLFWACCESS_NOT_FOUND);
  EXPECT_EQ(clfwaccess_search_profile(ctx, "zed", "", &in_lan), CLFWACCESS_OK);

  // Saving the table changes nothing for the loaded context until the reload reads it.
  rulefix::save_table({network("lan", "10.0.0.0", "255.255.255.0")});
  ASSERT_EQ(clfwaccess_reload(ctx), CLFWACCESS_OK);
  // Setting the hook again keeps the checks below independent of whether a reload preserves the
  // thread's settings.
  clfwaccess_set_matcher(ctx, record, &seen);
  EXPECT_EQ(clfwaccess_search_profile(ctx, "eve", "", &in_lan), CLFWACCESS_OK);
  // The acl still held "zed" from the earlier search, so this value shows that the hook ran after
  // the reload.
  EXPECT_EQ(seen.acl, "eve-lan");
  clfwaccess_destroy(&ctx);
  EXPECT_EQ(ctx, nullptr);
}

}  // namespace
