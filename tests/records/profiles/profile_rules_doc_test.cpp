// Client-security and SSL rule documents, and SSL rules read from the older
// filter-rule form.
#include "records/profiles/profile_rules_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "records/core/rule_doc.h"
#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"

namespace {

// One reading of a rule-array document, released with its release function.
template <typename T, typename C, int (*Unpack)(const char*, int, T**, C*), void (*Release)(T**, C*)>
struct Read {
  // Junk in both outputs, so that a reader which leaves them untouched is noticed. The destructor
  // passes both to the release function, which is why a failed reading has to reset them to NULL
  // and 0.
  T* rules = reinterpret_cast<T*>(1);
  C n = 7;
  int rc;
  explicit Read(const std::string& doc) { rc = Unpack(doc.c_str(), static_cast<int>(doc.size()), &rules, &n); }
  ~Read() { Release(&rules, &n); }
};
using Security = Read<security_rule, vku16, desempacota_rule_security, libera_rule_security>;
using Ssl = Read<Rule_ssl, vki32, desempacota_rule_ssl, libera_rule_ssl>;
using SslCompat = Read<Rule_ssl, vki32, desempacota_rule_ssl_compat, libera_rule_ssl>;

// Callers name only the packer; the rule and count types follow from the arguments. One body thus
// serves both rule kinds, and the packer must take a count of just the type passed in.
template <auto Pack, typename T, typename C>
std::string pack_rules(const T* rules, C n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(Pack(&text, &len, rules, n), 0);
  return take_doc(text, len);
}
std::string pack_security(const security_rule* rules, vku16 n) { return pack_rules<empacota_rule_security>(rules, n); }
std::string pack_ssl(const Rule_ssl* rules, vki32 n) { return pack_rules<empacota_rule_ssl>(rules, n); }

// ---- client-security rules

security_rule security(vku32 platform, vku64 os, const char* filter, std::vector<security_rule_item> items) {
  security_rule r{};
  // The middle member is the reserved one and stays 0. The 64-bit version after it fills the
  // second half of the 16 bytes.
  r.plat = VkPlatform{platform, 0, os};
  std::strcpy(r.plat_str_filter, filter);
  r.log = 1;
  r.accept = 1;
  r.enabled = 1;
  r.inherited = 0;
  std::memset(r.week, 0, sizeof(r.week));
  // One single hour is on, in the last corner of the grid. An absent grid reads as every hour on,
  // so `sun0=0 sat23=1` can only come from the document.
  r.week[6][23] = 1;
  r.n_itens = static_cast<vku16>(items.size());
  // Without items the pointer stays NULL beside a count of 0. Otherwise the caller owns the array
  // and must give it to `rec_free` or to the release function.
  if (!items.empty()) {
    r.itens = static_cast<security_rule_item*>(rec_calloc(items.size(), sizeof(security_rule_item)));
    std::memcpy(r.itens, items.data(), items.size() * sizeof(security_rule_item));
  }
  return r;
}

std::string security_shape(const security_rule* r) {
  // One line of text for each rule lets a single comparison cover the fields and shows the whole
  // rule when it fails. The version comes out in decimal, so 0x10 reads as 16.
  std::string s = std::to_string(r->plat.platform) + "/" + std::to_string(r->plat.os_ver) + " '" + r->plat_str_filter +
                  "' log=" + std::to_string(r->log) + " inh=" + std::to_string(r->inherited) +
                  " acc=" + std::to_string(r->accept) + " on=" + std::to_string(r->enabled) +
                  " sun0=" + std::to_string(r->week[0][0]) + " sat23=" + std::to_string(r->week[6][23]) + " items=";
  for (int i = 0; i < r->n_itens; i++)
    s += std::to_string(r->itens[i].id) + ":" + std::to_string(r->itens[i].state) + ",";
  return s;
}

TEST(RuleSecurityDoc, RoundTripWithPlatformItemsAndGrid) {
  security_rule in[2] = {security(VK_PLATFORM_LINUX, 0x10, "Debian", {{0, 1}, {42, 0xFFFFFFFFu}}),
                         security(0, 0, "", {})};
  std::string doc = pack_security(in, 2);
  expect_valid_doc(doc);
  // The platform as its 16 little-endian bytes: id 2, reserved 0, version 0x10.
  EXPECT_TRUE(has(doc,
                  "<rules_security><n_rule>2</n_rule><rule><plat>AgAAAAAAAAAQAAAAAAAAAA==</plat><plat_str_filter>"
                  "Debian</plat_str_filter><log>1</log><inherited>0</inherited><accept>1</accept><enabled>1</enabled>"
                  "<days>"))
      << doc;
  // The second state has all 32 bits set and must be written as 4294967295, not as -1.
  EXPECT_TRUE(has(doc,
                  "<n_itens>2</n_itens><itens><item><id>0</id><state>1</state></item><item><id>42</id><state>"
                  "4294967295</state></item></itens></rule>"))
      << doc;
  // A count of 0 is written without any `itens` element.
  EXPECT_TRUE(has(doc, "<n_itens>0</n_itens></rule></rules_security>")) << doc;
  Security back(doc);
  ASSERT_EQ(back.rc, 0);
  ASSERT_EQ(back.n, 2);
  EXPECT_EQ(security_shape(&back.rules[0]),
            "2/16 'Debian' log=1 inh=0 acc=1 on=1 sun0=0 sat23=1 items=0:1,42:4294967295,");
  EXPECT_EQ(security_shape(&back.rules[1]), "0/0 '' log=1 inh=0 acc=1 on=1 sun0=0 sat23=1 items=");
  // Here the text must be stable from the first round on: what was read packs to the very same
  // document.
  EXPECT_EQ(pack_security(back.rules, back.n), doc);
  // The rules themselves are on the stack, so only their item arrays are released.
  for (security_rule& r : in) rec_free(r.itens);
}

TEST(RuleSecurityDoc, RequiredElementsDefaultsAndCounts) {
  const std::string rule_head =
      "<plat>AgAAAAAAAAAQAAAAAAAAAA==</plat><plat_str_filter/><log>0</log><inherited>1</inherited>";
  const std::string rest = "<accept>1</accept><enabled>1</enabled>";
  // A missing element inside a rule or an item gives -6, and so does a rule without `n_itens`. A
  // count higher than the elements present gives -8, for items and for rules alike. A missing
  // `n_rule` is -5, while a count of 0 is a success with no array.
  for (const auto& [body, rc, want] : std::vector<std::tuple<std::string, int, std::string>>{
           // Without days every hour is on.
           {"<n_rule>1</n_rule><rule>" + rule_head + rest + "<n_itens>0</n_itens></rule>", 0,
            "2/16 '' log=0 inh=1 acc=1 on=1 sun0=1 sat23=1 items="},
           {"<n_rule>1</n_rule><rule>" + rule_head + "<enabled>1</enabled><n_itens>0</n_itens></rule>", -6, ""},
           {"<n_rule>1</n_rule><rule>" + rule_head + rest + "</rule>", -6, ""},
           {"<n_rule>1</n_rule><rule>" + rule_head + rest +
                "<n_itens>2</n_itens><itens><item><id>1</id><state>2</state></item></itens></rule>",
            -8, ""},
           {"<n_rule>1</n_rule><rule>" + rule_head + rest +
                "<n_itens>1</n_itens><itens><item><id>1</id></item></itens></rule>",
            -6, ""},
           {"<n_rule>2</n_rule><rule>" + rule_head + rest + "<n_itens>0</n_itens></rule>", -8, ""},
           {"<rule>" + rule_head + rest + "<n_itens>0</n_itens></rule>", -5, ""},
           {"<n_rule>0</n_rule>", 0, ""},
       }) {
    Security back("<data><rules_security>" + body + "</rules_security></data>");
    EXPECT_EQ(back.rc, rc) << body;
    // An empty `want` stands for both the failures and the empty list, which must all leave NULL
    // and 0.
    if (want.empty()) {
      EXPECT_EQ(back.rules, nullptr) << body;
      EXPECT_EQ(back.n, 0) << body;
    } else if (back.rc == 0 && back.n == 1) {
      EXPECT_EQ(security_shape(back.rules), want) << body;
    }
  }
}

TEST(RuleSecurityDoc, PackRefusesItemsCountedButMissing) {
  security_rule r = security(1, 0, "", {});
  // Three items are promised while the pointer is NULL, which the packer must refuse and clear
  // both outputs.
  r.n_itens = 3;
  char* text = reinterpret_cast<char*>(1);
  int len = -1;
  EXPECT_EQ(empacota_rule_security(&text, &len, &r, 1), -11);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  // A missing top-level array is treated differently from missing items: NULL with a count of 4 is
  // a success that produces no document, just like a count of 0.
  EXPECT_EQ(empacota_rule_security(&text, &len, nullptr, 4), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(empacota_rule_security(&text, &len, &r, 0), 0);
  EXPECT_EQ(text, nullptr);
  vku16 n = 0;
  EXPECT_EQ(desempacota_rule_security("<data/>", 7, nullptr, &n), -3);
}

// More rules than the count's 16 bits hold: refused rather than cut.
TEST(RuleSecurityDoc, CountBeyondSixteenBitsIsRefused) {
  // 65536 is one more than 16 bits can hold and would be cut to 0. The document really contains
  // that many rules, so the failure cannot come from a count that does not match.
  std::string doc = "<data><rules_security><n_rule>65536</n_rule>";
  const std::string rule =
      "<rule><plat>AgAAAAAAAAAQAAAAAAAAAA==</plat><plat_str_filter/><log>0</log><inherited>0</inherited><accept>0"
      "</accept><enabled>0</enabled><n_itens>0</n_itens></rule>";
  // Reserving the full size once avoids repeated copying as the text grows; the closing tags take
  // 24 of the 32 spare bytes.
  doc.reserve(doc.size() + 65536 * rule.size() + 32);
  for (int i = 0; i < 65536; i++) doc += rule;
  doc += "</rules_security></data>";
  Security back(doc);
  EXPECT_EQ(back.rc, -2);
  EXPECT_EQ(back.rules, nullptr);
  EXPECT_EQ(back.n, 0);
}

// ---- SSL rules

Rule_ssl ssl(vku8 action, std::initializer_list<const char*> dest, const char* comment) {
  Rule_ssl r{};
  r.action = action;
  // Log, enabled and `herdada` are set to the opposite of what the reader assumes when they are
  // absent (1, 1 and 0). Getting them back therefore proves that they were read from the document.
  r.log = 0;
  r.enabled = 0;
  r.type = 3;
  r.herdada = 1;
  std::memset(r.week, 1, sizeof(r.week));
  // One hour off in a full grid, for the same reason: an absent grid would read as all on.
  r.week[0][5] = 0;
  // Both lists belong to the rule from here on and need its release function. `bind_services`
  // stays NULL, so that the round trip covers a missing list too.
  r.dest_ents = make_list(dest);
  r.services = make_list({"https"});
  std::strcpy(r.comment, comment);
  r.flags = 0x10;
  return r;
}

// `names_text` gives `null` for a missing list and `[]` for one without names, a difference the
// tests below depend on.
std::string ssl_shape(const Rule_ssl* r) {
  return "act=" + std::to_string(r->action) + " log=" + std::to_string(r->log) + " on=" + std::to_string(r->enabled) +
         " type=" + std::to_string(r->type) + " inh=" + std::to_string(r->herdada) +
         " sun5=" + std::to_string(r->week[0][5]) + " sat23=" + std::to_string(r->week[6][23]) +
         " dest=" + names_text(r->dest_ents) + " serv=" + names_text(r->services) +
         " bind=" + names_text(r->bind_services) + " '" + r->comment + "' flags=" + std::to_string(r->flags);
}

TEST(RuleSslDoc, RoundTripAndListSizes) {
  Rule_ssl in[2] = {ssl(1, {"a", "b"}, "bancos"), ssl(2, {}, "")};
  std::string doc = pack_ssl(in, 2);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc,
                  "<rules_ssl><n_rule>2</n_rule><rule><action>1</action><log>0</log><enabled>0</enabled><type>3</type>"
                  "<herdada>1</herdada><comment>bancos</comment><days>"))
      << doc;
  // The size counts the bytes before the base64 encoding: `a`, zero, `b`, zero and a closing zero
  // make 5, and `https` with its two zeros makes 7.
  EXPECT_TRUE(has(doc,
                  "<flags>16</flags><dest_size>5</dest_size><dest>YQBiAAA=</dest><services_size>7</services_size>"
                  "<services>aHR0cHMAAA==</services><bind_services_size>0</bind_services_size></rule>"))
      << doc;
  // A list without names is size 0 and no data.
  EXPECT_TRUE(has(doc, "<flags>16</flags><dest_size>0</dest_size><services_size>7</services_size>")) << doc;
  Ssl back(doc);
  ASSERT_EQ(back.rc, 0);
  ASSERT_EQ(back.n, 2);
  EXPECT_EQ(ssl_shape(&back.rules[0]),
            "act=1 log=0 on=0 type=3 inh=1 sun5=0 sat23=1 dest=[a,b,] serv=[https,] bind=null 'bancos' flags=16");
  // The empty destination list went in as a list and comes back as NULL, since size 0 does not
  // keep the two apart. Repacking still gives the same text, because both are written as size 0.
  EXPECT_EQ(ssl_shape(&back.rules[1]),
            "act=2 log=0 on=0 type=3 inh=1 sun5=0 sat23=1 dest=null serv=[https,] bind=null '' flags=16");
  EXPECT_EQ(pack_ssl(back.rules, back.n), doc);
  vki32 n = 2;
  // The release function needs an array from the `rec_` allocator, and `in` is on the stack. The
  // copy is shallow, so the lists now belong to `arr`, and `in` must not be released or read
  // afterwards.
  Rule_ssl* arr = static_cast<Rule_ssl*>(rec_calloc(2, sizeof(Rule_ssl)));
  std::memcpy(arr, in, sizeof(in));
  libera_rule_ssl(&arr, &n);
  EXPECT_EQ(arr, nullptr);
  EXPECT_EQ(n, 0);
}

TEST(RuleSslDoc, DefaultsAndRequiredElements) {
  const std::string wrap = "<data><rules_ssl><n_rule>1</n_rule><rule>";
  // Only action and type are required. `eAAA` decodes to `x` and two zeros, hence size 3. A size
  // without its data gives -6, data that is not base64 gives -2 and a negative size gives -4. With
  // size 0, data that is present is ignored and the list is NULL.
  for (const auto& [item, rc, want] : std::vector<std::tuple<std::string, int, std::string>>{
           {"<action>4</action><type>1</type>", 0,
            "act=4 log=1 on=1 type=1 inh=0 sun5=1 sat23=1 dest=null serv=null bind=null '' flags=0"},
           {"<action>4</action><type>1</type><dest_size>3</dest_size><dest>eAAA</dest><services_size>0</services_size>"
            "<services>eAAA</services>",
            0, "act=4 log=1 on=1 type=1 inh=0 sun5=1 sat23=1 dest=[x,] serv=null bind=null '' flags=0"},
           {"<type>1</type>", -6, ""},
           {"<action>4</action>", -6, ""},
           {"<action>4</action><type>1</type><dest_size>3</dest_size>", -6, ""},
           {"<action>4</action><type>1</type><bind_services_size>3</bind_services_size><bind_services>*</"
            "bind_services>",
            -2, ""},
           {"<action>4</action><type>1</type><services_size>-2</services_size>", -4, ""},
       }) {
    Ssl back(wrap + item + "</rule></rules_ssl></data>");
    EXPECT_EQ(back.rc, rc) << item;
    if (rc != 0) {
      EXPECT_EQ(back.rules, nullptr) << item;
      EXPECT_EQ(back.n, 0) << item;
    } else {
      // An ASSERT is used because the next line reads the first rule, which must exist.
      ASSERT_EQ(back.n, 1) << item;
      EXPECT_EQ(ssl_shape(back.rules), want) << item;
    }
  }
  EXPECT_EQ(desempacota_rule_ssl("<data/>", 7, nullptr, nullptr), -3);
}

// ---- the older form: filter rules

std::string pack_filter_rules(Rule* rules, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_rule(&text, &len, rules, n, 9, 1), 0);
  return take_doc(text, len);
}

TEST(RuleSslCompat, FilterRuleBecomesAnSslRule) {
  // These entities are on the stack and the rules below only point at them. That works because the
  // filter rules are packed and never passed to a release function.
  Entity dest[2] = {make_host("bank a", "10.0.0.1"), make_host("bank b", "10.0.0.2")};
  Entity serv[1] = {Entity{}};
  std::strcpy(serv[0].name, "https");
  serv[0].type = ENT_SERVICE;
  Rule rules[2] = {};
  rules[0].action = 1;
  rules[0].log = 0;
  // Off here, yet the converted rule is expected to be on: the conversion does not carry this
  // field over. `pipe` and `valid_from` below are set to show that filter fields without an SSL
  // counterpart do no harm.
  rules[0].enabled = 0;
  rules[0].n_dest_ents = 2;
  rules[0].dest_ents = dest;
  std::memset(rules[0].week, 1, sizeof(rules[0].week));
  rules[0].week[3][4] = 0;
  rules[0].herdada = 1;
  std::strcpy(rules[0].comment, "contas");
  std::strcpy(rules[0].pipe, "dropped");
  rules[0].valid_from = 77;
  // A comment of 54 characters or more gives its first 54.
  rules[1].action = 2;
  rules[1].log = 1;
  rules[1].enabled = 1;
  rules[1].n_services = 1;
  rules[1].services = serv;
  // Positions 0 to 53 hold the letter and position 54 the end of the string, so this is the
  // longest comment that still comes through complete.
  std::memset(rules[1].comment, 'c', 54);
  rules[1].comment[54] = '\0';
  std::string doc = pack_filter_rules(rules, 2);

  SslCompat back(doc);
  ASSERT_EQ(back.rc, 0);
  ASSERT_EQ(back.n, 2);
  const Rule_ssl& a = back.rules[0];
  EXPECT_EQ(ssl_shape(&a),
            "act=1 log=0 on=1 type=0 inh=1 sun5=1 sat23=1 dest=[bank a,bank b,] serv=[] bind=null 'contas' flags=0");
  EXPECT_NE(a.services, nullptr);  // an empty list, not NULL
  EXPECT_EQ(a.week[3][4], 0);
  // This rule's grid was never filled, so every hour is off, and it must stay off. The all-on
  // default is for rules without a grid, not for an empty one.
  EXPECT_EQ(ssl_shape(&back.rules[1]),
            "act=2 log=1 on=1 type=0 inh=0 sun5=0 sat23=0 dest=[] serv=[https,] bind=null '" + std::string(54, 'c') +
                "' flags=0");
  // The SSL rules write and read as any other.
  std::string written = pack_ssl(back.rules, back.n);
  // Lists that were empty come back as NULL from this reading, but both forms are written as size
  // 0, so the two texts can still be equal.
  Ssl again(written);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(pack_ssl(again.rules, again.n), written);
}

TEST(RuleSslCompat, EmptyBrokenAndShortOfMemory) {
  // No text at all and a document with no rules give the same answer: success, NULL and 0.
  for (const char* text : {"", "<data><rules><n_rule>0</n_rule><last_serial>1</last_serial></rules></data>"}) {
    SslCompat back(text);
    EXPECT_EQ(back.rc, 0) << text;
    EXPECT_EQ(back.rules, nullptr) << text;
    EXPECT_EQ(back.n, 0) << text;
  }
  // A count of 1 without any rule. The check asks only for a failure, not for one particular code.
  SslCompat broken("<data><rules><n_rule>1</n_rule><last_serial>1</last_serial></rules></data>");
  EXPECT_NE(broken.rc, 0);
  EXPECT_EQ(broken.rules, nullptr);
  EXPECT_EQ(broken.n, 0);
  vki32 n = 0;
  EXPECT_EQ(desempacota_rule_ssl_compat("<data/>", 7, nullptr, &n), -3);

  Entity dest[2] = {make_host("a", "10.0.0.1"), make_host("b", "10.0.0.2")};
  Rule rule{};
  // Two destinations make the conversion build a list of several names, which gives the allocation
  // failures more places to strike.
  rule.n_dest_ents = 2;
  rule.dest_ents = dest;
  std::string doc = pack_filter_rules(&rule, 1);
  int failures = each_allocation_failing(
      [&] {
        Rule_ssl* out = reinterpret_cast<Rule_ssl*>(1);
        vki32 count = -1;
        int rc = desempacota_rule_ssl_compat(doc.c_str(), static_cast<int>(doc.size()), &out, &count);
        if (rc != 0) {
          EXPECT_EQ(out, nullptr);
          EXPECT_EQ(count, 0);
        }
        // Called on both paths: it frees the rules after a success and gets NULL and 0 after a
        // failure.
        libera_rule_ssl(&out, &count);
        return rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  EXPECT_GE(failures, 3);
}

}  // namespace
