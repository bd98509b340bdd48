// NAT rules, the global authentication settings and the hash document: the
// documents written (checked by xmllint and md5sum), their readers' defaults
// and refusals, and the NAT writer's counts, which always read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/core/auth_global_doc.h"
#include "records/core/conv_doc.h"
#include "records/core/rule_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "support/recfixtures.h"
#include "support/testroot.h"

namespace {

// Copies a text the writers allocated and releases it with the library's own function. A null text
// gives an empty string. The caller's pointer is not reset, so it must be overwritten before it is
// used again.
std::string take(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

// The "-" makes xmllint read the document from standard input, and --noout leaves its exit status
// as the result.
void expect_xmllint_ok(const std::string& doc) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
}

// The array comes from rec_calloc because the record that receives it is later released by the
// library's own functions. The count stored beside it must equal the length of the list, as the
// array does not carry it.
Entity* entities(std::initializer_list<Entity> list) {
  auto* a = static_cast<Entity*>(rec_calloc(list.size(), sizeof(Entity)));
  size_t i = 0;
  for (const Entity& e : list) a[i++] = e;
  return a;
}

// ---- NAT rules

Conv_rule_def* nat_rule() {
  // Builds a rule with something in each kind of member: lists with counts, an entity held by
  // value, weights and balancing links. Each count has to match the array it describes. The caller
  // owns the rule and releases it with libera_conv.
  auto* r = new_rec<Conv_rule_def>();
  r->n_source_ents = 2;
  r->source_ents = entities({make_host("a", "1.1.1.1"), make_host("b", "1.1.1.2")});
  r->n_dest_ents = 1;
  r->dest_ents = entities({make_host("c", "2.2.2.2")});
  r->ent_virtual = make_host("virt", "3.3.3.3");
  std::strcpy(r->comment, "to the web");
  r->tipo_conv = 2;
  r->enabled = 1;
  Entity http{};
  std::strcpy(http.name, "http");
  http.type = ENT_SERVICE;
  http.u.serv.serv_0 = http.u.serv.serv_1 = 80;
  r->n_services = 1;
  r->services = entities({http});
  // Each weight equals its index, so a shifted or shortened list shows at once: the last one,
  // pesos[45], has to be 45.
  for (int i = 0; i < 46; i++) r->pesos[i] = static_cast<unsigned char>(i);
  r->alg_bal = 1;
  r->persist_t = 300;
  std::strcpy(r->url_mon, "http://x/");
  r->n_bal_virts = 2;
  r->bal_virts = static_cast<Conv_bal_virt*>(rec_calloc(2, sizeof(Conv_bal_virt)));
  // One entry has only ent and the other only link, so the document has to carry an empty element
  // for the text that is not set.
  std::strcpy(r->bal_virts[0].ent, "s1");
  std::strcpy(r->bal_virts[1].link, "wan2");
  std::strcpy(r->policy, "p");
  return r;
}

// Reads a document on construction and releases the rules on destruction. The destructor also runs
// after a refused read, when it passes a null pointer and a count of 0.
struct NatRead {
  Conv_rule_def* rules = nullptr;
  int n = 0;
  int rc = 0;
  explicit NatRead(const std::string& doc) {
    rc = desempacota_conv(doc.c_str(), static_cast<int>(doc.size()), &rules, &n);
  }
  ~NatRead() { libera_conv(&rules, &n); }
  // A copy would hold the same pointer and release the same rules a second time.
  NatRead(const NatRead&) = delete;
  NatRead& operator=(const NatRead&) = delete;
};

std::string pack_nat(const Conv_rule_def* r, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_conv(&text, &len, r, n), 0);
  return take(text, len);
}

TEST(NatDoc, RoundTripToTheSameBytes) {
  Conv_rule_def* in = nat_rule();
  std::string doc = pack_nat(in, 1);
  expect_xmllint_ok(doc);
  // The empty link is written as an element of its own. It cannot be left out, because the reader
  // refuses a bal_virt that has no link.
  EXPECT_NE(doc.find("<n_bal_virts>2</n_bal_virts><bal_virts><bal_virt><ent>s1</ent><link/></bal_virt>"),
            std::string::npos)
      << doc;
  NatRead back(doc);
  ASSERT_EQ(back.rc, 0);
  ASSERT_EQ(back.n, 1);
  const Conv_rule_def& r = back.rules[0];
  EXPECT_EQ(r.n_source_ents, 2);
  EXPECT_STREQ(r.source_ents[1].u.net.ip, "1.1.1.2");
  EXPECT_STREQ(r.ent_virtual.name, "virt");
  EXPECT_STREQ(r.ent_virtual.u.net.ip, "3.3.3.3");
  EXPECT_EQ(r.services[0].u.serv.serv_0, 80);
  EXPECT_EQ(r.pesos[45], 45);
  EXPECT_STREQ(r.bal_virts[1].link, "wan2");
  // Packing the rules just read gives the same bytes, which covers the fields the checks above do
  // not name.
  EXPECT_EQ(pack_nat(back.rules, back.n), doc);
  // libera_conv takes the pointer and the count by address and clears both, so a second release
  // through the same variables finds nothing.
  int one = 1;
  libera_conv(&in, &one);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(one, 0);
}

// Entities the entity reader would drop are not written, and the counts say
// what was written, so every saved table reads back.
TEST(NatDoc, CountsWrittenAreWhatReadsBack) {
  Conv_rule_def* in = nat_rule();
  // libera_entidade takes the count by address, so it gets a local copy, and the field in the rule
  // is set again further down.
  int old = in->n_source_ents;
  libera_entidade(&in->source_ents, &old);  // replaced below
  Entity reserved{};
  std::strcpy(reserved.name, "r");
  reserved.type = ENT_RESERVED_16;
  Entity nameless_counter{};
  nameless_counter.type = ENT_COUNTER;
  // Four entities go in and one comes out: the host without a name, the entity of a reserved type
  // and the counter without a name are dropped. The count written must be 1, since the reader
  // refuses a count that differs from the entities in the list.
  in->n_source_ents = 4;
  in->source_ents = entities({make_host("a", "1.1.1.1"), make_host("", "9.9.9.9"), reserved, nameless_counter});
  std::string doc = pack_nat(in, 1);
  EXPECT_NE(doc.find("<n_source_ents>1</n_source_ents>"), std::string::npos) << doc;
  NatRead back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.rules[0].n_source_ents, 1);
  EXPECT_STREQ(back.rules[0].source_ents[0].name, "a");

  // Nothing left to write: a count of 0 and no document.
  int n = in->n_source_ents;
  // The rule still holds all four entities, as the writer skips them in the document without
  // touching the list. Its own count is therefore the right one for the release.
  libera_entidade(&in->source_ents, &n);
  in->n_source_ents = 2;
  in->source_ents = entities({make_host("", "1.1.1.1"), make_host("", "1.1.1.2")});
  doc = pack_nat(in, 1);
  // The n_dest_ents element follows the zero count directly, so no empty source_ents element is
  // written in between.
  EXPECT_NE(doc.find("<n_source_ents>0</n_source_ents><n_dest_ents>"), std::string::npos) << doc;
  NatRead none(doc);
  ASSERT_EQ(none.rc, 0);
  EXPECT_EQ(none.rules[0].n_source_ents, 0);
  EXPECT_EQ(none.rules[0].source_ents, nullptr);
  int one = 1;
  libera_conv(&in, &one);
}

TEST(NatDoc, ReaderDefaultsAndRefusals) {
  // The %s marks the place of the name. with_virtual puts a name there, or nothing at all, to get
  // a virtual entity with or without one.
  const std::string virt =
      "<ent_virtual><xml_version>1.0</xml_version><xml_data><data><Entities><n_entity>1</n_entity><entity>"
      "<name>%s</name><type>1</type><flags>0</flags><ip>5.5.5.5</ip></entity></Entities></data></xml_data>"
      "</ent_virtual>";
  auto with_virtual = [&](const char* name) {
    std::string v = virt;
    v.replace(v.find("%s"), 2, name);
    return v;
  };
  // An entity document with two hosts, used below under outer counts of 3 and 1 so that the two
  // counts disagree.
  const std::string two_ents =
      "<xml_version>1.0</xml_version><xml_data><data><Entities><n_entity>2</n_entity>"
      "<entity><name>a</name><type>1</type><flags>0</flags><ip>1</ip></entity>"
      "<entity><name>b</name><type>1</type><flags>0</flags><ip>2</ip></entity></Entities></data></xml_data>";
  auto doc = [](const std::string& inner) {
    return "<data><convRules><n_convRule>1</n_convRule><convRule>" + inner + "</convRule></convRules></data>";
  };
  // No source and no destination entities, which is accepted, so each case can deal with the
  // elements that come after them.
  const std::string base = "<n_source_ents>0</n_source_ents><n_dest_ents>0</n_dest_ents>";
  {
    // Sparse: defaults, services missing while counted, a nameless virtual host.
    NatRead r(doc(base + with_virtual("") + "<enabled>1</enabled><n_services>2</n_services>"));
    ASSERT_EQ(r.rc, 0);
    const Conv_rule_def& c = r.rules[0];
    EXPECT_EQ(c.tipo_conv, 0);
    EXPECT_EQ(c.enabled, 1);
    // A rule without weights gets 1 for every one of them, not 0.
    for (unsigned char w : c.pesos) EXPECT_EQ(w, 1);
    // The document counts two services but has no list of them. The reader answers with a count of
    // 0 and a null list, so the count can be trusted as the length of the list.
    EXPECT_EQ(c.n_services, 0);
    EXPECT_EQ(c.services, nullptr);
    EXPECT_EQ(c.ent_virtual.name[0], '\0');
    // The document gives this host type 1, but an entity without a name is dropped, so the virtual
    // entity is left zeroed and the rule is still accepted.
    EXPECT_EQ(c.ent_virtual.type, 0);
  }
  // Services may be counted without a list, as shown above, but balancing links may not:
  // n_bal_virts 1 without bal_virts gives -8. An entry that has ent but no link gives -6, and a
  // negative count gives -2.
  struct Case {
    std::string doc;
    int rc;
  } cases[] = {
      {doc("<n_source_ents>3</n_source_ents><source_ents>" + two_ents + "</source_ents><n_dest_ents>0</n_dest_ents>" +
           with_virtual("v") + "<n_services>0</n_services>"),
       -2},  // a count that differs from its document
      {doc(base + with_virtual("v") + "<n_services>1</n_services><services>" + two_ents + "</services>"), -2},
      {doc(base + "<n_services>0</n_services>"), -5},  // the virtual entity is required
      {doc(base + with_virtual("v")), -6},             // n_services is required
      {doc(base + with_virtual("v") + "<n_services>0</n_services><n_bal_virts>-1</n_bal_virts>"), -2},
      {doc(base + with_virtual("v") + "<n_services>0</n_services><n_bal_virts>1</n_bal_virts>"), -8},
      {doc(base + with_virtual("v") +
           "<n_services>0</n_services><n_bal_virts>1</n_bal_virts>"
           "<bal_virts><bal_virt><ent>x</ent></bal_virt></bal_virts>"),
       -6},
  };
  for (const Case& c : cases) {
    NatRead r(c.doc);
    EXPECT_EQ(r.rc, c.rc) << c.doc;
    // A refusal hands back no rules at all, not the part that was read before the error.
    EXPECT_EQ(r.rules, nullptr);
    EXPECT_EQ(r.n, 0);
  }
  // The pointer starts at 1 so that the null expected below must have been stored by the writer.
  // Packing no rules succeeds without making a document.
  char* text = reinterpret_cast<char*>(1);
  int len = 3;
  EXPECT_EQ(empacota_conv(&text, &len, nullptr, 0), 0);
  EXPECT_EQ(text, nullptr);
  NatRead empty("");
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.rules, nullptr);
}

// ---- global authentication settings

TEST(AuthGlobalDoc, RoundTripAndTheFlagsFallback) {
  auth_global in{};
  // The three flags add up to 131, which is 0x83. The bit 0x80 is there to show that the whole
  // byte is kept, since the separate try_next element can only say yes or no.
  in.flags = AUTH_GLOBAL_TRY_NEXT | AUTH_GLOBAL_FLAG_2 | 0x80;
  in.dominio = -3;
  std::strcpy(in.acl_default, "default");
  in.auth_enabled = 1;
  // The list "a", "b" takes 5 bytes: two names of one letter with a zero each, and one more zero
  // that ends the list. This is the auth_list_size expected in the document.
  in.auth_list = make_list({"a", "b"});
  in.ca_list = nullptr;
  std::strcpy(in.securid_auth, "token");
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_auth_global(&text, &len, &in), 0);
  std::string doc = take(text, len);
  expect_xmllint_ok(doc);
  EXPECT_NE(doc.find("<flags>131</flags><try_next>1</try_next><dominio>-3</dominio>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<auth_list_size>5</auth_list_size><auth_list>YQBiAAA=</auth_list><ca_list_size>0</ca_list_size>"
                     "<ca_list/>"),
            std::string::npos)
      << doc;
  auth_global* back = nullptr;
  ASSERT_EQ(desempacota_auth_global(doc.c_str(), len, &back), 0);
  EXPECT_EQ(back->flags, in.flags);
  EXPECT_EQ(back->dominio, -3);
  // The literal has four characters and its own final zero, so 5 bytes can be compared, including
  // the zero that ends the list.
  EXPECT_EQ(std::memcmp(back->auth_list, "a\0b\0", 5), 0);
  EXPECT_EQ(back->ca_list, nullptr);
  EXPECT_STREQ(back->securid_auth, "token");
  libera_auth_global(&back);
  EXPECT_EQ(back, nullptr);
  // This record lives on the stack, so the variant that releases its lists but not the record is
  // used, where the one read back above is released whole and its pointer cleared.
  libera_auth_global_np(&in);
  EXPECT_EQ(in.auth_list, nullptr);

  // Without a flags element the flags come from try_next, so 0 gives 0. With neither element the
  // result is 1. An absent dominio, or a list size of 3 without the list, refuses the document,
  // while a size of 0 needs no list element.
  struct Case {
    const char* doc;
    int rc;
    vku8 flags;
  } cases[] = {
      {"<data><auth_global><try_next>0</try_next><dominio>0</dominio><auth_enabled>0</auth_enabled>"
       "<ca_enabled>0</ca_enabled><securid_enabled>0</securid_enabled><auth_list_size>0</auth_list_size>"
       "<ca_list_size>0</ca_list_size></auth_global></data>",
       0, 0},
      {"<data><auth_global><dominio>0</dominio><auth_enabled>0</auth_enabled>"
       "<ca_enabled>0</ca_enabled><securid_enabled>0</securid_enabled><auth_list_size>0</auth_list_size>"
       "<ca_list_size>0</ca_list_size></auth_global></data>",
       0, 1},
      {"<data><auth_global><auth_enabled>0</auth_enabled><ca_enabled>0</ca_enabled><securid_enabled>0</securid_enabled>"
       "<auth_list_size>0</auth_list_size><ca_list_size>0</ca_list_size></auth_global></data>",
       -5, 0},  // dominio
      {"<data><auth_global><dominio>0</dominio><auth_enabled>0</auth_enabled><ca_enabled>0</ca_enabled>"
       "<securid_enabled>0</securid_enabled><auth_list_size>3</auth_list_size><ca_list_size>0</ca_list_size>"
       "</auth_global></data>",
       -5, 0},  // a size without its list
  };
  for (const Case& c : cases) {
    auth_global* ag = reinterpret_cast<auth_global*>(1);
    EXPECT_EQ(desempacota_auth_global(c.doc, static_cast<int>(std::strlen(c.doc)), &ag), c.rc) << c.doc;
    if (c.rc == 0) {
      ASSERT_NE(ag, nullptr);
      EXPECT_EQ(ag->flags, c.flags) << c.doc;
      EXPECT_STREQ(ag->acl_default, "");
    } else {
      EXPECT_EQ(ag, nullptr);
    }
    // In the refused cases the pointer is null here, which the release function has to accept.
    libera_auth_global(&ag);
  }
  auth_global* none = reinterpret_cast<auth_global*>(1);
  EXPECT_EQ(desempacota_auth_global(nullptr, 0, &none), 0);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(empacota_auth_global(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
}

// ---- hash document

TEST(HashDoc, CarriesTheDigestOfAPackedRuleDocument) {
  TestRoot root;
  // Allocated with rec_calloc because libera_rule releases it at the end. The zeroed memory also
  // leaves the fields not set here empty.
  Rule* rules = static_cast<Rule*>(rec_calloc(1, sizeof(Rule)));
  std::strcpy(rules[0].group_name, "g");
  // Gives the hours the values 0, 1, 2 in turn. Since 24 is a multiple of 3, each day starts again
  // at 0 and hour 23 gets 2.
  for (int d = 0; d < 7; d++)
    for (int h = 0; h < 24; h++) rules[0].week[d][h] = static_cast<unsigned char>((d * 24 + h) % 3);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_rule(&text, &len, rules, 1, 7, 1), 0);
  std::string doc = take(text, len);
  std::string sum;
  // The digest comes from md5sum over the exact bytes of the rule document. The tool prints it
  // first, as 32 hexadecimal digits, so byte i is read from positions 2i and 2i + 1, and the last
  // byte from 30 and 31.
  ASSERT_EQ(run_tool({"md5sum"}, &sum, &doc), 0);
  vku8 digest[16];
  for (int i = 0; i < 16; i++)
    digest[i] = static_cast<vku8>(std::stoi(sum.substr(static_cast<size_t>(2 * i), 2), nullptr, 16));

  ASSERT_EQ(empacota_hash(&text, &len, digest, 16), 0);
  std::string hash = take(text, len);
  EXPECT_NE(hash.find("<length>16</length>"), std::string::npos) << hash;
  vku8* back = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_hash(hash.c_str(), static_cast<int>(hash.size()), &back, &n), 0);
  ASSERT_EQ(n, 16);
  EXPECT_EQ(std::memcmp(back, digest, 16), 0);
  // The bytes handed back belong to the caller and are released with rec_free.
  rec_free(back);

  // The 168 hour bytes of the rule come back as written.
  Rule* out = nullptr;
  int count = 0;
  vku32 serial = 0;
  int ck = 0;
  ASSERT_EQ(desempacota_rule(doc.c_str(), static_cast<int>(doc.size()), &out, &count, &serial, &ck), 0);
  EXPECT_EQ(std::memcmp(out[0].week, rules[0].week, sizeof(rules[0].week)), 0);
  // The serial is the 7 that was given to empacota_rule above.
  EXPECT_EQ(serial, 7u);
  libera_rule(&out, &count);
  int one = 1;
  libera_rule(&rules, &one);

  // A length of 0 or below means there is no hash. The value is then not needed, and one that is
  // present is ignored. The call still succeeds, with a null pointer and a count of 0.
  const char* cases[] = {"<data><hash><value>AQI=</value><length>0</length></hash></data>",
                         "<data><hash><length>-4</length></hash></data>"};
  for (const char* c : cases) {
    back = reinterpret_cast<vku8*>(1);
    EXPECT_EQ(desempacota_hash(c, static_cast<int>(std::strlen(c)), &back, &n), 0) << c;
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(n, 0);
  }
  // A document without a length, or with a positive length and no value, is refused with -5.
  for (const char* missing :
       {"<data><hash><value>AQI=</value></hash></data>", "<data><hash><length>2</length></hash></data>"})
    EXPECT_EQ(desempacota_hash(missing, static_cast<int>(std::strlen(missing)), &back, &n), -5) << missing;
  EXPECT_EQ(back, nullptr);
  // Without digest bytes there is no document, even though a length of 16 is given, and this is
  // not an error.
  EXPECT_EQ(empacota_hash(&text, &len, nullptr, 16), 0);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
