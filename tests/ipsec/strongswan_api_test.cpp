// The control client's own logic, without a daemon: which listed entry
// stands for a connection, how the loaded connections merge into the
// established ones, the requests built and the answers judged.
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "ipsec/strongswan_api.h"
#include "ipsec_test_util.h"

using StrongSwan::IKE_SA;
using StrongSwan::IPSec_SA;
using StrongSwan::LibVici;

namespace {

// An entry named `name` with `values` and children named after `children`
// (each child's "state" is its name's text after ':' when given).
IKE_SA entry(const std::string& name, std::map<std::string, std::string> values,
             std::vector<std::string> children = {}) {
  // The constructor has already stored defaults, so the loop overwrites or adds to them. An entry
  // given only {"established", "7"} still has the state CREATED and the initiator "no".
  IKE_SA e(name);
  for (auto& [k, v] : values) e.ike_sa.values[k] = v;
  for (const auto& c : children) {
    // With no colon, find gives npos and substr(0, npos) is the whole text, so "a" becomes child a
    // with its default state CREATED. "a:INSTALLED" is cut at index 1 into the name a and the
    // state INSTALLED.
    const auto colon = c.find(':');
    IPSec_SA child(c.substr(0, colon));
    if (colon != std::string::npos) child.values["state"] = c.substr(colon + 1);
    e.children.push_back(child);
  }
  return e;
}

// name(uniqueid)[child:state,...] for each listed entry, in order.
std::string render(const std::vector<IKE_SA>& list) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += " ";
    // An entry without a uniqueid prints empty parentheses, as in "l1()[]". That is how the merge
    // cases tell an entry taken from the loaded list from a running SA such as "e(1)[]".
    auto id = e.ike_sa.values.find("uniqueid");
    out += e.ike_sa.name + "(" + (id != e.ike_sa.values.end() ? id->second : "") + ")[";
    // at() throws std::out_of_range for a child without a state. The render relies on the IPSec_SA
    // constructor setting one, which NewEntriesStartCreated checks.
    for (size_t i = 0; i < e.children.size(); ++i)
      out += (i ? "," : "") + e.children[i].name + ":" + e.children[i].values.at("state");
    out += "]";
  }
  return out;
}

// The whole value maps are compared, so a default key added to either constructor fails here. The
// name ending in "client2" shows that isClientSA matches the full name and not a prefix.
TEST(ViciModel, NewEntriesStartCreated) {
  const IKE_SA e("c1");
  EXPECT_EQ(e.ike_sa.name, "c1");
  EXPECT_EQ(e.ike_sa.values, (std::map<std::string, std::string>{{"state", "CREATED"}, {"initiator", "no"}}));
  EXPECT_TRUE(e.children.empty());
  EXPECT_EQ(IPSec_SA("n").values, (std::map<std::string, std::string>{{"state", "CREATED"}}));
  EXPECT_TRUE(IKE_SA("vfw-ipsec-client").isClientSA());
  EXPECT_TRUE(IKE_SA("vfw-l2tp-client").isClientSA());
  EXPECT_FALSE(IKE_SA("vfw-ipsec-client2").isClientSA());
}

// More children, being established against not, and a longer established time each suffice to win.
// The first two cases show that the relation can hold both ways: a CONNECTING entry with two
// children beats an ESTABLISHED one with a single child, and the reverse is true as well. It is
// therefore no strict ordering and must not be handed to std::sort.
TEST(ViciModel, Relevance) {
  const struct {
    const char* what;
    IKE_SA a, b;
    bool a_over_b;
  } cases[] = {
      {"more children wins", entry("c", {{"state", "CONNECTING"}}, {"x", "y"}),
       entry("c", {{"state", "ESTABLISHED"}, {"established", "500"}}, {"x"}), true},
      {"fewer children alone does not lose: established beats not", entry("c", {{"state", "ESTABLISHED"}}, {"x"}),
       entry("c", {{"state", "CONNECTING"}}, {"x", "y"}), true},
      {"established beats not", entry("c", {{"state", "ESTABLISHED"}}), entry("c", {{"state", "CONNECTING"}}), true},
      {"older established time wins", entry("c", {{"state", "ESTABLISHED"}, {"established", "100"}}),
       entry("c", {{"state", "ESTABLISHED"}, {"established", "30"}}), true},
      {"younger established time loses", entry("c", {{"state", "ESTABLISHED"}, {"established", "30"}}),
       entry("c", {{"state", "ESTABLISHED"}, {"established", "100"}}), false},
      {"equal times: neither", entry("c", {{"established", "7"}}), entry("c", {{"established", "7"}}), false},
      {"only this one has a time", entry("c", {{"established", "1"}}), entry("c", {}), true},
      {"only the other has a time", entry("c", {}), entry("c", {{"established", "1"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a.mostRelevantThan(c.b), c.a_over_b) << c.what;
}

// Of several active entries with one name, only the indexed one receives the configured children
// it lacks, and the active entries keep their places. In the case with a later established entry,
// c(1) is indexed first, then c(2) replaces it because established beats CONNECTING, so z is added
// to c(2) alone. Loaded names without an active entry go to the front one by one: l1, then l2
// before it, giving "l2()[] l1()[] e(1)[]".
TEST(ViciModel, MergingListings) {
  const struct {
    const char* what;
    std::vector<IKE_SA> active, loaded;
    const char* want;
  } cases[] = {
      {"loaded only: at the front, in reverse listing order",
       {entry("e", {{"uniqueid", "1"}})},
       {IKE_SA("l1"), IKE_SA("e"), IKE_SA("l2")},
       "l2()[] l1()[] e(1)[]"},
      {"configured children missing from the SA are added as CREATED",
       {entry("c", {{"uniqueid", "4"}}, {"a:INSTALLED"})},
       {entry("c", {}, {"a", "b"})},
       "c(4)[a:INSTALLED,b:CREATED]"},
      {"the entry with more children is indexed, both stay",
       {entry("c", {{"state", "ESTABLISHED"}, {"uniqueid", "1"}}, {"a:INSTALLED", "b:INSTALLED"}),
        entry("c", {{"state", "ESTABLISHED"}, {"uniqueid", "2"}}, {"a:INSTALLED"})},
       {entry("c", {}, {"a", "b", "z"})},
       "c(1)[a:INSTALLED,b:INSTALLED,z:CREATED] c(2)[a:INSTALLED]"},
      {"older established indexed (listed first)",
       {entry("c", {{"state", "ESTABLISHED"}, {"established", "100"}, {"uniqueid", "1"}}, {"a:INSTALLED"}),
        entry("c", {{"state", "ESTABLISHED"}, {"established", "30"}, {"uniqueid", "2"}}, {"a:INSTALLED"})},
       {entry("c", {}, {"a", "z"})},
       "c(1)[a:INSTALLED,z:CREATED] c(2)[a:INSTALLED]"},
      {"older established indexed (listed second)",
       {entry("c", {{"state", "ESTABLISHED"}, {"established", "30"}, {"uniqueid", "2"}}, {"a:INSTALLED"}),
        entry("c", {{"state", "ESTABLISHED"}, {"established", "100"}, {"uniqueid", "1"}}, {"a:INSTALLED"})},
       {entry("c", {}, {"a", "z"})},
       "c(2)[a:INSTALLED] c(1)[a:INSTALLED,z:CREATED]"},
      {"a later established one with fewer children is indexed",
       {entry("c", {{"state", "CONNECTING"}, {"uniqueid", "1"}}, {"a:CREATED", "b:CREATED"}),
        entry("c", {{"state", "ESTABLISHED"}, {"uniqueid", "2"}}, {"a:INSTALLED"})},
       {entry("c", {}, {"a", "z"})},
       "c(1)[a:CREATED,b:CREATED] c(2)[a:INSTALLED,z:CREATED]"},
      {"client connections are never listed",
       {entry("vfw-ipsec-client", {{"state", "ESTABLISHED"}}), entry("t", {{"uniqueid", "3"}})},
       {IKE_SA("vfw-l2tp-client"), IKE_SA("vfw-ipsec-client"), IKE_SA("t")},
       "t(3)[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(LibVici::mergeListings(c.active, c.loaded)), c.want) << c.what;
}

TEST(ViciModel, MergeComparesWithTheChildrenBeforeTheMerge) {
  IKE_SA to = entry("c", {}, {"a:INSTALLED"});
  // A loaded connection naming one child twice gets it added twice: the
  // comparison is against what the SA had.
  LibVici::mergeConnections(to, entry("c", {}, {"a", "b", "b"}));
  // Child a keeps INSTALLED, because a child the SA already has is not overwritten by the
  // configured one, whose state is only CREATED. Checking against the growing list would have
  // dropped the second b.
  EXPECT_EQ(render({to}), "c()[a:INSTALLED,b:CREATED,b:CREATED]");
}

using Args = std::vector<std::pair<std::string, std::string>>;

TEST(ViciRequests, ArgumentsInOrderEmptyOnesLeftOut) {
  // These two arguments are expected first in each request, whichever builder made it. The last
  // case shows that they remain even when both of the caller's own arguments are empty and left
  // out.
  const Args head = {{"noblock", "yes"}, {"timeout", "-1"}};
  auto with = [&](Args tail) {
    Args a = head;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const struct {
    StrongSwan::ViciRequest got;
    const char* cmd;
    Args want;
  } cases[] = {
      {LibVici::makeReqByName("terminate", "", "vfw-l2tp-client"), "terminate", with({{"ike", "vfw-l2tp-client"}})},
      {LibVici::makeReqByName("initiate", "net1", "c1"), "initiate", with({{"child", "net1"}, {"ike", "c1"}})},
      {LibVici::makeReqById("rekey", "7", "3"), "rekey", with({{"child-id", "7"}, {"ike-id", "3"}})},
      {LibVici::makeReqById("terminate", "", "3"), "terminate", with({{"ike-id", "3"}})},
      {LibVici::makeReqById("terminate", "7", ""), "terminate", with({{"child-id", "7"}})},
      {LibVici::makeReq("unload-conn", {{"name", "c1"}}), "unload-conn", with({{"name", "c1"}})},
      {LibVici::makeReq("x", {{"a", ""}, {"b", ""}}), "x", head},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.cmd, c.cmd);
    EXPECT_EQ(c.got.args, c.want) << c.cmd;
  }
}

// An answer as a key/value map, read through a table whose find_str looks
// it up the way the library does (the default when the key is missing).
std::map<std::string, std::string>* g_answer;
// The signature has to match the find_str pointer it is assigned to, including the variable
// arguments: the key arrives as a printf format and must be expanded before the lookup.
char* fakeFindStr(vici_res_t*, char* def, char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts a key longer than 63 characters, which would then miss its map entry. The keys
  // used here, "success" and "errmsg", are far shorter.
  char key[64];
  vsnprintf(key, sizeof key, fmt, ap);
  va_end(ap);
  auto it = g_answer->find(key);
  // The pointer leads into the string held by the map, not to a copy, so it is good only while the
  // map behind g_answer exists unchanged.
  return it == g_answer->end() ? def : it->second.data();
}

// Only the exact text "no" under "success" is a failure: "No" and a missing key both pass, and an
// errmsg alone is ignored. A refusal without errmsg still throws, with an empty text, which
// differs from the "(no exception)" that thrown returns when nothing was thrown.
TEST(ViciRequests, AnswerChecking) {
  StrongSwan::ViciCalls calls{};
  calls.find_str = fakeFindStr;
  const struct {
    std::map<std::string, std::string> answer;
    const char* want;
  } cases[] = {
      {{{"success", "yes"}}, "(no exception)"},
      {{}, "(no exception)"},
      {{{"errmsg", "ignored without success"}}, "(no exception)"},
      {{{"success", "No"}, {"errmsg", "x"}}, "(no exception)"},
      {{{"success", "no"}}, ""},
      {{{"success", "no"}, {"errmsg", "no matching SAs to terminate found"}}, "no matching SAs to terminate found"},
  };
  for (const auto& c : cases) {
    // The cases are const while the fake hands out writable char pointers, so each round works on
    // its own copy. g_answer must be set anew each time, since the previous copy is gone by then.
    auto answer = c.answer;
    g_answer = &answer;
    // A null response will do because the fake never looks at it; the answer comes from g_answer.
    EXPECT_EQ(thrown([&] { LibVici::checkAnswer(calls, nullptr); }), c.want);
  }
}

}  // namespace
