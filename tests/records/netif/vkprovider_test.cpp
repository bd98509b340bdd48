// The provider database reader: Brazil's providers only, the credential
// fill rule, the failures that empty the list, and the real database of
// Debian's mobile-broadband-provider-info when it is installed.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/engine/recmem.h"
#include "records/netif/vktcpippack.h"
#include "support/testroot.h"

namespace {

// The first country code, bra, begins with br, so a reader comparing only a prefix would take the
// wrong country. Inside br there is one access point with only a password, one with only a user
// name, one with both, and a provider with neither name nor GSM part.
const char kFixture[] = R"(<?xml version="1.0" encoding="utf-8"?>
<serviceproviders format="2.0">
  <country code="bra"><provider><name>Not Brazil</name><gsm><apn value="x"/></gsm></provider></country>
  <country code="br">
    <provider>
      <name>Operadora Um</name>
      <gsm>
        <network-id mcc="724" mnc="05"/>
        <apn value="so.senha"><password>segredo</password></apn>
        <apn value="so.usuario"><username>claro</username></apn>
        <apn value="ambos"><username>u</username><password>p</password></apn>
      </gsm>
    </provider>
    <provider><cdma><sid value="1"/></cdma></provider>
  </country>
  <country code="pt"><provider><name>Outra</name></provider></country>
</serviceproviders>
)";

struct Apn {
  std::string apn, user, pass;
};
struct Provider {
  std::string name;
  std::vector<Apn> apns;
};

// The list as plain values, checking both links of every entry on the way.
std::vector<Provider> flatten(const vk_common_3g_config_list& list) {
  std::vector<Provider> out;
  const vk_common_3g_config* prev = nullptr;
  for (const vk_common_3g_config* p = list.first; p != nullptr; prev = p, p = p->next) {
    EXPECT_EQ(p->prev, prev);
    Provider v{p->provider, {}};
    const vk_apn_config* aprev = nullptr;
    for (const vk_apn_config* a = p->apn_list.first; a != nullptr; aprev = a, a = a->next) {
      EXPECT_EQ(a->prev, aprev);
      v.apns.push_back({a->apn, a->username, a->password});
    }
    EXPECT_EQ(p->apn_list.last, aprev);
    EXPECT_EQ(p->apn_list.nelem, v.apns.size());
    out.push_back(v);
  }
  // prev is the last entry visited, or null if the loop never ran, so this also demands that an
  // empty list has a null last.
  EXPECT_EQ(list.last, prev);
  EXPECT_EQ(list.nelem, out.size());
  return out;
}

int read_db(const std::string& text, vk_common_3g_config_list* list) {
  return vktcpip_desempacota_default_config(text.data(), static_cast<int>(text.size()), list);
}

TEST(ProviderDb, ReadsOnlyBrazilAndFillsCredentials) {
  vk_common_3g_config_list list{};
  ASSERT_EQ(read_db(kFixture, &list), 0);
  std::vector<Provider> got = flatten(list);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Operadora Um");
  ASSERT_EQ(got[0].apns.size(), 3u);
  EXPECT_EQ(got[0].apns[0].apn, "so.senha");
  EXPECT_EQ(got[0].apns[0].user, "segredo");  // a password alone is the user name too
  EXPECT_EQ(got[0].apns[0].pass, "segredo");
  EXPECT_EQ(got[0].apns[1].user, "claro");  // and a user name alone the password
  EXPECT_EQ(got[0].apns[1].pass, "claro");
  EXPECT_EQ(got[0].apns[2].user, "u");
  EXPECT_EQ(got[0].apns[2].pass, "p");
  EXPECT_EQ(got[1].name, "");  // a provider without name or GSM access points
  EXPECT_TRUE(got[1].apns.empty());
  vk_common_3g_config_free(&list);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.nelem, 0u);
}

unsigned long g_fail_at = 0;
// The hook refuses exactly one allocation by returning false for it. Call numbers start at 1, so
// the initial g_fail_at of 0 refuses nothing.
bool fail_nth(unsigned long call) { return call != g_fail_at; }

// A provider or access point that cannot be allocated is left out, and the
// rest of the list is read.
TEST(ProviderDb, ShortMemorySkipsTheEntry) {
  // Call 1 is the first provider: without it only the nameless one remains, with no access points.
  // Calls 2 and 3 are its first and second access points, so both providers stay and two of the
  // three access points are left. The numbers hold only if counting restarts when the hook is set.
  const struct {
    unsigned long fail_at;
    size_t providers;
    size_t apns_of_first;
  } cases[] = {{1, 1, 0}, {2, 2, 2}, {3, 2, 2}};
  for (const auto& c : cases) {
    vk_common_3g_config_list list{};
    g_fail_at = c.fail_at;
    rec_set_alloc_hook(fail_nth);
    int rc = read_db(kFixture, &list);
    // The hook is removed before the list is checked and freed, so nothing outside the reader is
    // refused.
    rec_set_alloc_hook(nullptr);
    EXPECT_EQ(rc, 0) << c.fail_at;
    std::vector<Provider> got = flatten(list);
    EXPECT_EQ(got.size(), c.providers) << c.fail_at;
    if (!got.empty()) {
      EXPECT_EQ(got[0].apns.size(), c.apns_of_first) << c.fail_at;
    }
    vk_common_3g_config_free(&list);
  }
}

TEST(ProviderDb, EdgeCases) {
  struct Case {
    const char* what;
    // In the -7 cases a complete provider stands before the faulty element. Expecting 0 providers
    // shows that entries already read are released too, not returned as a partial list.
    std::string text;
    int rc;
    size_t providers;
  } cases[] = {
      {"no country coded br", "<serviceproviders><country code=\"bra\"/><country code=\"ar\"/></serviceproviders>", 0,
       0},
      {"no country at all", "<serviceproviders/>", 0, 0},
      {"an access point without value empties the list",
       "<serviceproviders><country code=\"br\"><provider><name>A</name><gsm><apn value=\"a\"/></gsm></provider>"
       "<provider><name>B</name><gsm><apn/></gsm></provider></country></serviceproviders>",
       -7, 0},
      {"a country without code empties the list",
       "<serviceproviders><country code=\"br\"><provider><name>A</name></provider></country><country/>"
       "</serviceproviders>",
       -7, 0},
      {"text that does not parse", "<serviceproviders><country", -2, 0},
  };
  for (const Case& c : cases) {
    vk_common_3g_config_list list{};
    EXPECT_EQ(read_db(c.text, &list), c.rc) << c.what;
    EXPECT_EQ(flatten(list).size(), c.providers) << c.what;
    // The release also runs after failed reads, so it must accept a list that was emptied.
    vk_common_3g_config_free(&list);
  }
  vk_common_3g_config_list list{};
  EXPECT_EQ(vktcpip_desempacota_default_config(nullptr, 0, &list), 0);
  EXPECT_EQ(vktcpip_desempacota_default_config("", 0, &list), 0);
  EXPECT_EQ(list.first, nullptr);
  // The size less one leaves out the literal's closing NUL. The text is valid, so -3 comes from
  // the missing list alone.
  EXPECT_EQ(vktcpip_desempacota_default_config(kFixture, sizeof(kFixture) - 1, nullptr), -3);
}

TEST(ProviderDb, ReadsDebiansDatabase) {
  const char* path = "/usr/share/mobile-broadband-provider-info/serviceproviders.xml";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << path << " is missing: install mobile-broadband-provider-info (scripts/setup)";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string out;
  // xmllint counts the providers on its own, so the expected number follows the installed database
  // and needs no change when the package is updated.
  ASSERT_EQ(run_tool({"xmllint", "--xpath", "count(//country[@code=\"br\"]/provider)", path}, &out, nullptr), 0);
  const size_t want = std::stoul(out);
  // Without this, a database with no match would make the comparison below pass as zero against
  // zero.
  ASSERT_GT(want, 0u);
  vk_common_3g_config_list list{};
  ASSERT_EQ(read_db(ss.str(), &list), 0);
  std::vector<Provider> got = flatten(list);
  EXPECT_EQ(got.size(), want);
  size_t apns = 0;
  for (const Provider& p : got) {
    EXPECT_FALSE(p.name.empty());
    apns += p.apns.size();
  }
  EXPECT_GT(apns, 0u);
  vk_common_3g_config_free(&list);
}

}  // namespace
