// The access-profile document: a list holding every nested kind round trip,
// the reader's defaults and the documented failure codes on small hand-made
// documents, the older SSL-rule form, and failures that leave nothing.
#include "records/profiles/acl_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "records/core/rule_doc.h"
#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"

namespace {

// The default serial of 77 serves the tests that never look at it; those that check the serial
// pass their own.
std::string pack(const acl_def* head, vku32 last_serial = 77) { return packed(empacota_acl, head, last_serial); }

// The profiles a document reads as, released when it goes.
struct Acls {
  // Both outputs start with values no reading should leave, so a reader that returns without
  // setting them is noticed. The destructor hands `head` to the release function, so the reader
  // has to replace this made-up pointer even when it fails.
  acl_def* head = reinterpret_cast<acl_def*>(1);
  vku32 serial = 99;
  int rc;
  // The length is passed apart from the text, so a document with a zero byte inside reaches the
  // reader whole.
  explicit Acls(const std::string& doc) {
    rc = desempacota_acl(doc.c_str(), static_cast<int>(doc.size()), &head, &serial);
  }
  ~Acls() { libera_acl2(&head); }
};

// Every list, array and buffer a profile can own (the release fixture), with
// counts that agree with its lists and values in every plain member.
acl_def* full_profile(int* priv_calls, const char* name, vku32 serial) {
  // The counts set below must match what the fixture builds: two HTTP sites and one of each other
  // kind. `priv_calls` is raised as private parts are released, so it has to outlive the profile.
  acl_def* a = make_acl(priv_calls);
  a->n_http = 2;
  a->n_ftp = a->n_ssl = a->n_gopher = 1;
  a->last_rule_serial = 40;
  a->last_socks_serial = 41;
  a->prof_serial = serial;
  a->flags = 0x80000003u;
  a->block_site_pars = 5;
  a->msn_last_serial = 9;
  a->tunnel.flags = 6;
  a->tunnel.dns[0] = 0x0100000Au;
  // All 32 bits set: the value must come back as 4294967295, which a signed reading would turn
  // into -1.
  a->tunnel.wins[2] = 0xFFFFFFFFu;
  std::strcpy(a->tunnel.domain, "corp.example");
  a->tunnel.gateway = 0x0101A8C0u;
  a->tunnel.routes[1] = {0x0000000Au, 0x000000FFu, 0x0101A8C0u};
  a->security.flags = 5;
  a->msn.flags = 4;
  // Index 2 is the last of the three messenger rules the fixture allocates; a shorter array there
  // would make this write run past its end.
  a->msn.rules[2] = 12;
  std::strcpy(a->nome, name);
  std::strcpy(a->pai, "base");
  // The escape ends at the `g`, which is no hex digit, so the string holds the single byte 0xE1.
  // Alone before an ASCII letter it is not valid UTF-8, and the round trip must still return that
  // same byte.
  std::strcpy(a->block_site, "http://block.example/p\xE1gina");
  std::strcpy(a->blocked_files_url, "http://files.example/");
  a->blocked_files_pars = 3;
  // A different value in each entry shows a shifted or shortened grid. Entry 20 holds 20 * 11 =
  // 220, which still fits in a byte.
  for (int i = 0; i < ACL_WEEK_SIZE; i++) a->week[i] = static_cast<vku8>(i * 11);
  a->filtro_html = 1;
  // A negative value, so that the round trip also covers the sign.
  a->ip_http = -1;
  a->permite_bind = 1;
  a->http_def = 0;
  a->ftp_def = 2;
  a->ssl_def = 1;
  a->block_ssl_err = 1;
  a->gopher_def = 0;
  return a;
}

// One small profile: enough of each kind to read, few allocations.
acl_def* small_profile() {
  // The `rec_` allocators are used throughout because `libera_acl2` later releases the whole
  // profile. Filter, SSL and security rules, routes, HTTP sites and messenger rules each get a
  // count of 1 with one element behind it. SOCKS rules and gopher sites get neither, which the
  // tests of damaged counts build on.
  auto* a = new_rec<acl_def>();
  std::strcpy(a->nome, "small");
  a->prof_serial = 3;
  a->n_rules = 1;
  a->rules = static_cast<Rule*>(rec_calloc(1, sizeof(Rule)));
  a->rules[0].n_dest_ents = 1;
  a->rules[0].dest_ents = static_cast<Entity*>(rec_calloc(1, sizeof(Entity)));
  a->rules[0].dest_ents[0] = make_host("web", "10.0.0.1");
  a->n_rules_ssl = 1;
  a->rules_ssl = static_cast<Rule_ssl*>(rec_calloc(1, sizeof(Rule_ssl)));
  a->rules_ssl[0].dest_ents = make_list({"a"});
  a->n_http = 1;
  a->sites_http = new_rec<site_def>();
  a->sites_http->cat_ents = make_list({"cat"});
  a->blocked_files = new_rec<http_av_def>();
  a->blocked_files->mime_types = make_list({"text/x"});
  a->tunnel.n_routes = 1;
  a->tunnel.routes = static_cast<auth_route*>(rec_calloc(1, sizeof(auth_route)));
  a->tunnel.addr_pool_ents = make_list({"a", "b"});
  a->security.n_rules = 1;
  a->security.rules = static_cast<security_rule*>(rec_calloc(1, sizeof(security_rule)));
  // No count is set for this list: the document carries a `has_app_filter_rules` flag instead, and
  // the reader goes by that.
  a->app_rules = new_rec<clfwbpf_rule>();
  a->msn.n_rules = 1;
  a->msn.rules = static_cast<vki32*>(rec_calloc(1, sizeof(vki32)));
  return a;
}

// `libera_rule` takes the address of an `int`, while the profile keeps its count in 16 bits. The
// local copy bridges the two, and the field is then cleared by hand so that it agrees with the
// released array.
void drop_rules(Rule** rules, vku16* n) {
  int count = *n;
  libera_rule(rules, &count);
  *n = 0;
}

// Walks the `prox` links rather than trusting `n_http` and its like, so the result can be compared
// with what the counts promise.
int count_sites(const site_def* s) {
  int n = 0;
  for (; s != nullptr; s = s->prox) n++;
  return n;
}

TEST(AclDoc, ListWithEveryNestedKindRoundTrips) {
  int priv_calls = 0;
  acl_def* head = full_profile(&priv_calls, "first", 100);
  head->prox = full_profile(&priv_calls, "second", 101);
  // The serial is 4294967280, above the signed 32-bit range, so it comes back intact only if it is
  // handled as unsigned all the way.
  const std::string first = pack(head, 0xFFFFFFF0u);
  libera_acl2(&head);
  // Each profile has five sites (two HTTP and one each of FTP, SSL and gopher), so 1 + 5 + 1 = 7
  // calls, and 14 for the two profiles. Fewer would mean that a private part was leaked, more that
  // one was released twice.
  EXPECT_EQ(priv_calls, 2 * (1 + 5 + 1)) << "profile, sites and blocked-file definition each";
  expect_valid_doc(first);

  // The reader normalises (nameless entities, a NULL list as empty), so the
  // bytes settle after one round.
  Acls one(first);
  ASSERT_EQ(one.rc, 0);
  const std::string second = pack(one.head, one.serial);
  Acls two(second);
  ASSERT_EQ(two.rc, 0);
  const std::string third = pack(two.head, two.serial);
  // The second and third texts are compared, not the first and second, because the first reading
  // may still change the form of what the fixture built.
  EXPECT_EQ(second, third);
  expect_valid_doc(second);

  EXPECT_EQ(two.serial, 0xFFFFFFF0u);
  const acl_def* a = two.head;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->prox, nullptr);
  EXPECT_EQ(a->prox->prox, nullptr);
  EXPECT_STREQ(a->nome, "first");
  EXPECT_STREQ(a->prox->nome, "second");
  EXPECT_EQ(a->prox->prof_serial, 101u);
  EXPECT_EQ(a->n_rules, 2);
  EXPECT_EQ(a->n_rules_socks, 1);
  EXPECT_EQ(a->last_rule_serial, 40u);
  EXPECT_EQ(a->last_socks_serial, 41u);
  EXPECT_EQ(a->n_rules_ssl, 2);
  EXPECT_EQ(names_text(a->rules_ssl[1].dest_ents), "[a,b,]");
  ASSERT_NE(a->app_rules, nullptr);
  ASSERT_NE(a->app_rules->next, nullptr);
  EXPECT_EQ(a->app_rules->n_filters, 3);
  EXPECT_EQ(count_sites(a->sites_http), 2);
  EXPECT_EQ(count_sites(a->sites_gopher), 1);
  EXPECT_EQ(names_text(a->sites_ftp->cat_ents), "[cat1,cat2,]");
  ASSERT_NE(a->blocked_files, nullptr);
  EXPECT_EQ(names_text(a->blocked_files->extensions), "[exe,com,]");
  EXPECT_EQ(a->tunnel.n_routes, 2);
  EXPECT_EQ(a->tunnel.routes[1].gw, 0x0101A8C0u);
  EXPECT_EQ(a->tunnel.dns[0], 0x0100000Au);
  EXPECT_EQ(a->tunnel.wins[2], 0xFFFFFFFFu);
  EXPECT_EQ(a->tunnel.gateway, 0x0101A8C0u);
  EXPECT_STREQ(a->tunnel.domain, "corp.example");
  EXPECT_EQ(names_text(a->tunnel.addr_pool_ents), "[pool,]");
  EXPECT_EQ(a->security.flags, 5u);
  EXPECT_EQ(a->security.n_rules, 2);
  EXPECT_EQ(a->security.rules[1].n_itens, 2);
  EXPECT_EQ(a->msn.flags, 4u);
  ASSERT_EQ(a->msn.n_rules, 3);
  EXPECT_EQ(a->msn.rules[2], 12);
  EXPECT_STREQ(a->block_site, "http://block.example/p\xE1gina");
  EXPECT_EQ(a->week[20], 220);
  EXPECT_EQ(a->ip_http, -1);
  EXPECT_EQ(a->ftp_def, 2);
  EXPECT_EQ(a->gopher_def, 0);

  // What other readers look for, by the program that reads XML.
  EXPECT_EQ(xpath(second, "name(/data/acls/*[1])"), "last_serial");
  EXPECT_EQ(xpath(second, "name(/data/acls/*[last()])"), "n_acl");
  EXPECT_EQ(xpath(second, "string(/data/acls/n_acl)"), "2");
  // `gateaway` is the spelling the document uses, so this path has to keep it. The address is
  // written as one decimal number: 0x0101A8C0 becomes 16885952.
  EXPECT_EQ(xpath(second, "string(/data/acls/acl[1]/tunnel/gateaway)"), std::to_string(0x0101A8C0u));
  // A name list is stored as its names, each ended by a zero byte, with one more zero to close it.
  // `pool` therefore takes 4 + 1 + 1 = 6 bytes.
  EXPECT_EQ(xpath(second, "string(/data/acls/acl[1]/tunnel/addr_pool_ents/length)"), "6");
  EXPECT_EQ(xpath(second, "string(/data/acls/acl[1]/has_app_filter_rules)"), "1");
  // The profile's `last_rule_serial` travels inside the embedded rule document, not only beside
  // it.
  EXPECT_EQ(xpath(second, "string(/data/acls/acl[1]/rules_acl/xml_data/data/rules/last_serial)"), "40");
  EXPECT_EQ(xpath(second, "string(/data/acls/acl[1]/rules_socks/xml_data/data/rules/cksum_ok)"), "1");
  EXPECT_EQ(xpath(second, "count(/data/acls/acl[1]/rules_ssl_new/xml_data/data/rules_ssl/rule)"), "2");
  EXPECT_EQ(xpath(second, "count(/data/acls/acl[1]/sites_http/site_http)"), "2");
}

TEST(AclDoc, EmptyListsAndMissingOutPointers) {
  EXPECT_EQ(pack(nullptr), "") << "no profile, no document";
  char* text = nullptr;
  int len = 0;
  acl_def* a = small_profile();
  EXPECT_EQ(empacota_acl(nullptr, &len, a, 1), -3);
  EXPECT_EQ(empacota_acl(&text, nullptr, a, 1), -3);
  const std::string doc = pack(a);
  libera_acl2(&a);
  vku32 serial = 5;
  // `a` has already been released; here its address only serves as a place for an output. Leaving
  // out either output gives -3.
  EXPECT_EQ(desempacota_acl(doc.c_str(), static_cast<int>(doc.size()), nullptr, &serial), -3);
  EXPECT_EQ(desempacota_acl(doc.c_str(), static_cast<int>(doc.size()), &a, nullptr), -3);
  // The second text needs its explicit length of 8, since building it from a plain C string would
  // stop at the leading zero byte. Both texts start as an empty C string and count as no list,
  // which is a success with the serial set to 0.
  for (const std::string& empty : {std::string(), std::string("\0<data/>", 8)}) {
    Acls none(empty);
    EXPECT_EQ(none.rc, 0);
    EXPECT_EQ(none.head, nullptr);
    EXPECT_EQ(none.serial, 0u);
  }
  // An empty list still has a serial: 8 is delivered although there is no profile.
  Acls zero("<data><acls><last_serial>8</last_serial><n_acl>0</n_acl></acls></data>");
  EXPECT_EQ(zero.rc, 0);
  EXPECT_EQ(zero.head, nullptr);
  EXPECT_EQ(zero.serial, 8u);
}

// A count without its array or list would write a document its reader
// refuses: the packer stops with -11 and hands back nothing.
TEST(AclDoc, CountWithoutItsArrayFailsThePack) {
  struct Case {
    const char* what;
    // Each damage leaves a profile that can still be released. Most cases set a count with nothing
    // behind it; `sites` asks for two where the list has one, so a list that is merely too short
    // must be refused as well.
    void (*damage)(acl_def*);
  } cases[] = {
      {"rules", [](acl_def* a) { drop_rules(&a->rules, &a->n_rules), a->n_rules = 1; }},
      {"socks", [](acl_def* a) { a->n_rules_socks = 2; }},
      {"ssl", [](acl_def* a) { libera_rule_ssl(&a->rules_ssl, &a->n_rules_ssl), a->n_rules_ssl = 1; }},
      {"routes", [](acl_def* a) { rec_free(a->tunnel.routes), a->tunnel.routes = nullptr; }},
      {"security",
       [](acl_def* a) { libera_rule_security(&a->security.rules, &a->security.n_rules), a->security.n_rules = 1; }},
      {"sites", [](acl_def* a) { a->n_http = 2; }},
      {"gopher", [](acl_def* a) { a->n_gopher = 1; }},
  };
  for (const Case& c : cases) {
    acl_def* head = small_profile();
    head->prox = small_profile();
    // The second profile is the damaged one, so the packer fails with the first already written
    // and must discard that text too. `text` and `len` start with junk to show that they are
    // cleared.
    c.damage(head->prox);
    char* text = reinterpret_cast<char*>(1);
    int len = 7;
    EXPECT_EQ(empacota_acl(&text, &len, head, 1), -11) << c.what;
    EXPECT_EQ(text, nullptr) << c.what;
    EXPECT_EQ(len, 0) << c.what;
    libera_acl2(&head);
  }
}

// The element `name` and everything inside it.  "anchor|name" takes the
// first `name` after the text `anchor` (elements of one name stand inside
// embedded documents too).
size_t element_end(const std::string& s, size_t at, const std::string& name) {
  // The closing `>` is part of the match, which keeps `<rules>` apart from `<rules_ssl>`. Tags
  // with attributes or in the `<name/>` form are not counted.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  // `at` must be the position of the opening tag. An inner element of the same name raises the
  // depth, so open, open, close, close runs 1, 2, 1, 0 and the outer closing tag ends the search.
  // The result is the position just after it.
  int depth = 0;
  for (size_t p = at; p < s.size();) {
    if (s.compare(p, open.size(), open) == 0) {
      depth++;
      p += open.size();
    } else if (s.compare(p, close.size(), close) == 0) {
      if (--depth == 0) return p + close.size();
      p += close.size();
    } else {
      p++;
    }
  }
  return std::string::npos;
}

// The first profile's document with the elements `drop` taken out and
// `extra` added at its end.
std::string edited(const std::string& doc, const std::vector<std::string>& drop, const std::string& extra = "") {
  std::string s = doc;
  // Drops are applied in order, each searching the text the earlier ones left. A path that matches
  // nothing is skipped without a word, so a misspelt one leaves the document unchanged.
  for (const std::string& path : drop) {
    size_t from = 0;
    std::string name = path;
    // `<nome>|week` splits into the text `<nome>` to search from and the element `week` to take
    // out. Without a bar the search starts at the beginning of the document.
    if (size_t bar = path.find('|'); bar != std::string::npos) {
      from = s.find(path.substr(0, bar));
      name = path.substr(bar + 1);
    }
    size_t at = s.find("<" + name + ">", from);
    if (at != std::string::npos) {
      s.erase(at, element_end(s, at, name) - at);
    } else if ((at = s.find("<" + name + "/>", from)) != std::string::npos) {
      // An empty element is written `<pai/>`: the name plus three characters. This form is tried
      // only when no `<pai>` follows the starting point, so a full element further on is taken
      // first.
      s.erase(at, name.size() + 3);
    }
  }
  // The first `</acl>` closes the first profile. The document must have one even when `extra` is
  // empty, since `insert` throws for a position past the end.
  s.insert(s.find("</acl>"), extra);
  return s;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  // Only the first match is changed, and `from` must occur: a failed search makes `replace` throw.
  return s.replace(s.find(from), from.size(), to);
}

std::string small_doc() {
  acl_def* a = small_profile();
  std::string doc = pack(a, 12);
  libera_acl2(&a);
  return doc;
}

TEST(AclDoc, ReaderDefaultsForMissingElements) {
  // The anchor makes each search start at the profile's own name, past elements of the same name
  // that stand earlier in the text.
  const std::string doc = edited(small_doc(), {"<nome>|week", "<nome>|http_def", "<nome>|ftp_def", "<nome>|ssl_def",
                                               "<nome>|gopher_def", "<nome>|pai", "blocked_files", "msn"});
  Acls got(doc);
  ASSERT_EQ(got.rc, 0) << doc;
  const acl_def* a = got.head;
  ASSERT_NE(a, nullptr);
  for (vku8 b : a->week) EXPECT_EQ(b, 0xFF) << "every hour on";
  // The defaults differ by kind: 1 for HTTP, FTP and gopher, but 0 for SSL.
  EXPECT_EQ(a->http_def, 1);
  EXPECT_EQ(a->ftp_def, 1);
  EXPECT_EQ(a->ssl_def, 0);
  EXPECT_EQ(a->gopher_def, 1);
  ASSERT_NE(a->blocked_files, nullptr) << "never NULL";
  // `[]` is a list without names, not a NULL one. The excluded sites below do come back as NULL,
  // so code using this part has to expect both.
  EXPECT_EQ(names_text(a->blocked_files->mime_types), "[]");
  EXPECT_EQ(names_text(a->blocked_files->extensions), "[]");
  EXPECT_EQ(a->blocked_files->excluded_sites_ents, nullptr);
  EXPECT_EQ(a->msn.flags, 0u) << "no messenger part: all zero";
  EXPECT_EQ(a->msn.rules, nullptr);
  EXPECT_STREQ(a->pai, "");
  EXPECT_EQ(got.serial, 12u);
  EXPECT_EQ(names_text(a->tunnel.addr_pool_ents), "[a,b,]");
}

TEST(AclDoc, FailuresOfRequiredPartsLeaveNothing) {
  const std::string doc = small_doc();
  // An SSL-rule document that does not read, and a route without its gateway.
  const std::string bad_ssl =
      "<rules_ssl_new><xml_version>1.0</xml_version><xml_data><data><rules_ssl>"
      "<n_rule>1</n_rule><rule><action>1</action></rule></rules_ssl></data></xml_data>"
      "</rules_ssl_new>";
  // The code tells the kind of failure. A required element missing inside a part gives -6, fewer
  // repeated elements than their count gives -8, and a missing embedded document, list count or
  // list serial gives -5. The row that expects 0 has an SSL count that is no number, which the
  // reader accepts.
  struct Case {
    std::string doc;
    int rc;
  } cases[] = {
      {edited(doc, {"nome"}), -6},
      {edited(doc, {"prof_serial"}), -6},
      {edited(doc, {"tunnel"}), -6},
      {edited(doc, {"gw"}), -6},
      {edited(doc, {"routes"}), -8},
      // A nested document its count (or flag) says is there: the toolkit
      // reports a missing embedded document with -5.
      {edited(doc, {"rules_acl"}), -5},
      {edited(doc, {"rules_security"}), -5},
      {edited(doc, {"app_rules"}), -5},
      {edited(doc, {"match_mode"}), -6},
      {edited(doc, {"site_http"}), -8},
      {edited(doc, {"rules_ssl_new"}, bad_ssl), -6},
      {edited(doc, {"n_rules_ssl"}, "<n_rules_ssl>x</n_rules_ssl>"), 0},
      {edited(doc, {"n_acl"}), -5},
      {edited(doc, {"last_serial"}), -5},
      {replaced(doc, "<n_acl>1</n_acl>", "<n_acl>2</n_acl>"), -8},
      {"<data><acls><last_serial>1</last_serial><n_acl>-1</n_acl></acls></data>", -2},
      {"<data><acls>", -2},
  };
  for (const Case& c : cases) {
    Acls got(c.doc);
    EXPECT_EQ(got.rc, c.rc) << c.doc;
    if (c.rc != 0) {
      EXPECT_EQ(got.head, nullptr) << c.doc;
      EXPECT_EQ(got.serial, 0u) << c.doc;
    }
  }
}

TEST(AclDoc, NestedCountsFollowTheDocuments) {
  const std::string doc = small_doc();
  // An ASSERT returns only from this lambda, so a reading that fails skips its own check while the
  // later readings still run.
  auto read = [](const std::string& d, auto check) {
    Acls got(d);
    ASSERT_EQ(got.rc, 0) << d;
    ASSERT_NE(got.head, nullptr);
    check(*got.head);
  };
  // Two rules embedded under a count of 3: the document's count wins.
  acl_def* two = small_profile();
  drop_rules(&two->rules, &two->n_rules);
  two->rules = make_rules(2);
  two->n_rules = 2;
  std::string d = pack(two);
  libera_acl2(&two);
  // `n_rules` is looked for after `<n_gopher>` to reach the profile's own count and not one of
  // another part. The new count goes to the end of the profile, so the reader must find it out of
  // its usual place.
  read(edited(d, {"<n_gopher>|n_rules"}, "<n_rules>3</n_rules>"), [](const acl_def& a) { EXPECT_EQ(a.n_rules, 2); });
  // A count of 0 reads nothing of its document.
  read(edited(doc, {"n_rules_ssl", "<n_gopher>|n_rules"}, "<n_rules_ssl>0</n_rules_ssl><n_rules>0</n_rules>"),
       [](const acl_def& a) {
         EXPECT_EQ(a.rules_ssl, nullptr);
         EXPECT_EQ(a.rules, nullptr);
         EXPECT_EQ(a.n_rules_ssl, 0);
       });
  // The embedded document is still there; the flag of 0 alone keeps it from being read.
  read(edited(doc, {"has_app_filter_rules"}, "<has_app_filter_rules>0</has_app_filter_rules>"),
       [](const acl_def& a) { EXPECT_EQ(a.app_rules, nullptr); });
  read(edited(doc, {"n_http"}, "<n_http>0</n_http>"), [](const acl_def& a) { EXPECT_EQ(a.sites_http, nullptr); });
  // A missing count of security rules is no error here: it reads as none, even though the rules
  // themselves are present.
  read(edited(doc, {"<security>|n_rules"}), [](const acl_def& a) { EXPECT_EQ(a.security.rules, nullptr); });
  // The address pool: a length without data fails, no pool is no list.
  Acls no_data(edited(doc, {"addr_pool_ents|data"}));
  EXPECT_EQ(no_data.rc, -6);
  read(edited(doc, {"addr_pool_ents"}), [](const acl_def& a) { EXPECT_EQ(a.tunnel.addr_pool_ents, nullptr); });
}

// SSL rules kept as a filter-rule document under `rules_ssl` become SSL
// rules; a profile that has both forms reads only the current one, and
// writing moves it to the current form.
TEST(AclDoc, OlderSslRuleFormIsConverted) {
  acl_def* a = small_profile();
  drop_rules(&a->rules, &a->n_rules);
  a->rules = make_rules(2);
  for (int i = 0; i < 2; i++) {
    // Actions 1 and 2 tell the rules apart, so the check on the second one also covers their
    // order.
    a->rules[i].action = static_cast<vku8>(i + 1);
    std::strcpy(a->rules[i].comment, "old rule");
    std::strcpy(a->rules[i].dest_ents[0].name, "dest");
  }
  a->n_rules = 2;
  libera_rule_ssl(&a->rules_ssl, &a->n_rules_ssl);
  const std::string filter_form = pack(a);
  libera_acl2(&a);
  // The filter rules, moved under the older name and counted as SSL rules.
  std::string old = filter_form;
  // The numbers 11 and 12 are the lengths of the opening and closing `rules_acl` tags. Only the
  // outer name changes; the embedded filter document stays as it was packed.
  old.replace(old.find("<rules_acl>"), 11, "<rules_ssl>");
  old.replace(old.find("</rules_acl>"), 12, "</rules_ssl>");
  // The filter count has to become 0 along with the renaming. Left at 2, it would promise a
  // `rules_acl` document that is gone, and the reading would fail.
  old = edited(old, {"<n_gopher>|n_rules", "n_rules_ssl"}, "<n_rules>0</n_rules><n_rules_ssl>2</n_rules_ssl>");

  Acls got(old);
  ASSERT_EQ(got.rc, 0) << old;
  ASSERT_EQ(got.head->n_rules_ssl, 2);
  const Rule_ssl& r = got.head->rules_ssl[1];
  EXPECT_EQ(r.action, 2);
  EXPECT_EQ(r.enabled, 1);
  EXPECT_STREQ(r.comment, "old rule");
  EXPECT_EQ(names_text(r.dest_ents), "[dest,]");
  const std::string again = pack(got.head);
  EXPECT_TRUE(has(again, "<rules_ssl_new>"));
  // The version element is part of this search because the current form has a `<rules_ssl>`
  // element too, inside its embedded document, where no version follows it.
  EXPECT_FALSE(has(again, "<rules_ssl><xml_version>"));

  // Both forms: the current one alone is read.
  std::string both = edited(
      small_doc(), {}, old.substr(old.find("<rules_ssl>"), old.find("</rules_ssl>") + 12 - old.find("<rules_ssl>")));
  Acls current(both);
  ASSERT_EQ(current.rc, 0);
  // One rule for `a` is what the current form holds. The older form beside it has two rules for
  // `dest`, so any mixing would show.
  EXPECT_EQ(current.head->n_rules_ssl, 1);
  EXPECT_EQ(names_text(current.head->rules_ssl[0].dest_ents), "[a,]");
  // Neither form while the count says there are rules.
  Acls neither(edited(small_doc(), {"rules_ssl_new"}));
  EXPECT_EQ(neither.rc, -5);
}

// The session daemon unpacks the list on a reload while its 15 workers
// serve logins: readers in many threads at once each get the whole list.
TEST(AclDoc, ReadersInManyThreadsGetTheSameList) {
  int priv_calls = 0;
  acl_def* head = full_profile(&priv_calls, "first", 1);
  head->prox = small_profile();
  const std::string doc = pack(head);
  libera_acl2(&head);
  // The temporary lives until the end of this statement, so its list is packed before the
  // destructor releases it. A reading is repacked, not `doc` itself, because reading may change
  // the form.
  const std::string want = pack(Acls(doc).head);
  // All 15 strings exist before the first thread starts and the vector never grows afterwards.
  // Each thread can therefore write to its own element by reference without a lock, and the
  // results are compared only after every join.
  std::vector<std::string> got(15);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&doc, &out] {
      Acls a(doc);
      out = a.rc == 0 ? pack(a.head) : "failed";
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, want);
}

TEST(AclDoc, AllocationFailuresReleaseEverything) {
  acl_def* two = small_profile();
  // With two profiles, a failure in the second has to release the first as well.
  two->prox = small_profile();
  const std::string doc = pack(two);
  libera_acl2(&two);
  int failures = each_allocation_failing(
      [&] {
        acl_def* head = nullptr;
        vku32 serial = 1;
        int rc = desempacota_acl(doc.c_str(), static_cast<int>(doc.size()), &head, &serial);
        if (rc != 0) {
          EXPECT_EQ(head, nullptr);
          EXPECT_EQ(serial, 0u);
        }
        // Runs after success and failure alike; after a failure `head` must already be NULL.
        libera_acl2(&head);
        return rc;
      },
      [](int rc) { EXPECT_LT(rc, 0); });
  // Makes sure that the failure path really ran, and many times over; without it, a run in which
  // no allocation failed would pass unnoticed.
  EXPECT_GT(failures, 10);
}

}  // namespace
