// The filter-rule document with its embedded entity documents: round trips,
// the older `reserved` element, required elements, defaults, the entity
// reader's drops as they reach a rule, and allocation failures; every record
// is released through the release functions, which walk the tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/core/entity_doc.h"
#include "records/core/rule_doc.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "support/testroot.h"

namespace {

// The release functions take the caller's pointer and count.
void libera_rule(Rule* rules, int count) { ::libera_rule(&rules, &count); }
// Both wrappers take the pointer and count by value, so whatever the release writes back stays in
// the parameters. The caller's own variables are stale afterwards and must not be used.
void libera_entidade(Entity* ents, int count) { ::libera_entidade(&ents, &count); }

// ------------------------------------------------------------------ fixtures

std::string take(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

// The verdict is the exit status of xmllint: --noout keeps it from printing the parsed text, and -
// makes it read the document from standard input.
void expect_well_formed(const std::string& doc) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
}

// The records come from rec_calloc because the release functions free them; the zeroing gives null
// pointers, empty strings and zero counts for what a fixture leaves unset.
template <typename T>
T* alloc_array(size_t n) {
  return static_cast<T*>(rec_calloc(n, sizeof(T)));
}

void named(Entity* e, const char* name, vku8 type) {
  std::strcpy(e->name, name);
  e->type = type;
}

// One entity of every type the table carries, each owning what it can.
Entity* make_entities(int* count) {
  // n must be the highest index used below plus one, since the array is allocated with it and its
  // length is returned through count.
  const int n = 11;
  Entity* e = alloc_array<Entity>(n);
  named(&e[0], "lan", ENT_NETWORK);
  std::strcpy(e[0].u.net.ip, "10.0.0.0");
  std::strcpy(e[0].u.net.mask, "255.255.255.0");
  // Puts a byte outside ASCII and characters that need escaping in XML into one name. The literal
  // needs no split, because the character after the hex escape is not a hexadecimal digit.
  named(&e[1], "gw \xE9<&>", ENT_HOST);
  e[1].icon = 7;
  std::strcpy(e[1].u.net.ip, "10.0.0.1");
  named(&e[2], "both", ENT_GROUP_2);
  e[2].u.set.set_size = 2;
  e[2].u.set.set_name = alloc_array<char>(2 * ENT_SET_NAME_SIZE);
  std::strcpy(e[2].u.set.set_name, "lan");
  std::strcpy(e[2].u.set.set_name + ENT_SET_NAME_SIZE, "gw");
  e[2].u.set.set_subtype = -3;
  named(&e[3], "by id", ENT_GROUP);
  e[3].flags = ENT_FLAG_MEMBER_IDS | 1;
  e[3].u.set.set_size = 2;
  // With ENT_FLAG_MEMBER_IDS the same set_name pointer leads to ent_set_id records instead of name
  // slots. Setting one without the other would make the writer read the wrong layout.
  auto* ids = alloc_array<ent_set_id>(2);
  // Above the signed 64-bit maximum, about 9.22e18, so the id must be written and read as
  // unsigned.
  ids[0].id = 18000000000000000000ULL;
  ids[0].icon = 3;
  std::strcpy(ids[0].name, "lan");
  ids[1].id = 5;
  std::strcpy(ids[1].name, "gw");
  e[3].u.set.set_name = reinterpret_cast<char*>(ids);
  named(&e[4], "http", ENT_SERVICE);
  e[4].u.serv = {80, 80, 6, 2, 1, 300};
  named(&e[5], "slow", ENT_PIPE);
  e[5].u.pipe.pipe_nr = 4;
  e[5].u.pipe.banda = 8000000000LL;
  e[5].u.pipe.banda_volta = 1000;
  e[5].u.pipe.queue_size = 50;
  // A negative unit checks that this char travels as a signed number and not as a character.
  e[5].u.pipe.queue_unit = -1;
  for (int i = 0; i < 7; i++) e[5].u.pipe.diffserv_dscp[i] = static_cast<unsigned char>(i * 10);
  named(&e[6], "directory", ENT_LDAP);
  std::strcpy(e[6].u.auth_ldap.ip_ldap[0], "10.0.0.2");
  std::strcpy(e[6].u.auth_ldap.ip_ldap[2], "10.0.0.3");
  EntityLDAP* ldap = alloc_array<EntityLDAP>(1);
  std::strcpy(ldap->rootDn, "cn=admin,dc=x");
  std::strcpy(ldap->baseDn, "dc=x");
  std::strcpy(ldap->usernameAttr, "uid");
  ldap->authMethod = 2;
  ldap->opt = -1;
  e[6].u.auth_ldap.ldap = ldap;
  e[6].u.auth_ldap.time_cache = 60;
  e[6].u.auth_ldap.entries_cache = 10;
  named(&e[7], "docs", ENT_FILE_TYPES);
  // Builds a doubly linked list by hand: pdf becomes first, doc and odt are hung behind prev, and
  // last follows prev on each pass, ending at odt.
  file_type* prev = nullptr;
  for (const char* ext : {"pdf", "doc", "odt"}) {
    auto* node = alloc_array<file_type>(1);
    std::strcpy(node->ext, ext);
    std::strcpy(node->description, "document");
    node->prev = prev;
    if (prev == nullptr)
      e[7].u.ftype.first = node;
    else
      prev->next = node;
    e[7].u.ftype.last = prev = node;
  }
  named(&e[8], "monthly", ENT_QUOTA);
  // The final 1 matters: near 1.8e19 a double steps by 2048, so a serial that passed through
  // floating point would come back without it.
  e[8].u.quota = {ENT_QUOTA_MONTHLY, 3, 3600, 0, 18000000000000000001ULL};
  named(&e[9], "countries", ENT_GEO);
  std::strcpy(e[9].u.geo[0], "BR");
  std::strcpy(e[9].u.geo[1], "PT");
  named(&e[10], "lan2", ENT_NETWORK);
  std::strcpy(e[10].u.net.ip, "10.1.0.0");
  std::strcpy(e[10].u.net.mask, "255.255.0.0");
  *count = n;
  return e;
}

// Two rules: the first carries entities in all three lists, the second none.
Rule* make_rules() {
  // The rules and what they point to come from rec_calloc, so a single libera_rule(in, 2) gives
  // the lot back.
  Rule* r = alloc_array<Rule>(2);
  r[0].source_ents = make_entities(&r[0].n_source_ents);
  r[0].dest_ents = alloc_array<Entity>(1);
  r[0].n_dest_ents = 1;
  named(&r[0].dest_ents[0], "any", ENT_NETWORK);
  r[0].services = alloc_array<Entity>(1);
  r[0].n_services = 1;
  named(&r[0].services[0], "dns", ENT_SERVICE);
  r[0].services[0].u.serv = {53, 53, 17, 0, 0, 0};
  r[0].valid_from = -1;
  r[0].valid_to = 2000000000;
  std::strcpy(r[0].comment, "coment\xE1rio <1>");
  r[0].action = 2;
  r[0].log = 0;
  r[0].enabled = 1;
  // d * 24 + h numbers the hours from 0 to 167, so no two cells are equal and swapped days or
  // hours would show. The highest value still fits in a byte.
  for (int d = 0; d < 7; d++)
    for (int h = 0; h < 24; h++) r[0].week[d][h] = static_cast<unsigned char>(d * 24 + h);
  std::strcpy(r[0].pipe, "slow");
  // This one field is written under two names, flow_nr and reserved, so the text carries 77 twice.
  r[0].reserved = 77;
  r[0].peso = 3;
  r[0].herdada = 1;
  std::strcpy(r[0].counter_name, "count");
  std::strcpy(r[0].group_name, "default");
  r[0].group_color_hue = 300;
  r[0].serial_num = 4000000000u;
  r[0].flags = 0x80000001u;
  std::strcpy(r[1].group_name, "other");
  r[1].enabled = 0;
  r[1].serial_num = 2;
  return r;
}

// The starting values differ from the results the tests expect, so a check such as count 0 or
// last_serial 0 shows that the output was really written. The object must stay the sole owner of
// its array.
struct Unpacked {
  Rule* rules = nullptr;
  int count = -1;
  vku32 last_serial = 1;
  int cksum = -1;
  int rc = -99;
  ~Unpacked() { libera_rule(rules, count); }
};

// Fills an object of the caller rather than returning one, so ownership stays in one place.
// Without with_cksum the reader gets a null pointer for the flag and does not look for its
// element.
void unpack(const std::string& doc, Unpacked* out, bool with_cksum = true) {
  out->rc = desempacota_rule(doc.data(), static_cast<int>(doc.size()), &out->rules, &out->count, &out->last_serial,
                             with_cksum ? &out->cksum : nullptr);
}

// The default last_serial of 9 and cksum of 1 are expected by the test of missing elements, so
// they cannot be changed here alone.
std::string pack(const Rule* rules, int count, vku32 last_serial = 9, int cksum = 1) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_rule(&text, &len, rules, count, last_serial, cksum), 0);
  return take(text, len);
}

// A one-rule document with the given rule elements.
std::string rule_doc(const std::string& elements) {
  // The three entity counts are 0, so no embedded document is needed. last_serial 5 and cksum_ok 0
  // are the values DefaultsOfTheOptionalElements reads back.
  return "<data><rules><n_rule>1</n_rule><last_serial>5</last_serial><cksum_ok>0</cksum_ok><rule>"
         "<n_source_ents>0</n_source_ents><n_dest_ents>0</n_dest_ents><n_services>0</n_services>" +
         elements + "</rule></rules></data>";
}
const std::string kRequired =
    "<enabled>1</enabled><flow_nr>1</flow_nr><group_name>g</group_name><group_color_hue>1</group_color_hue>"
    "<serial_num>1</serial_num><flags>0</flags>";

// ------------------------------------------------------------------- tests

TEST(RuleDoc, PackUnpackPackGivesTheSameBytes) {
  Rule* in = make_rules();
  const std::string doc = pack(in, 2, 4000000001u, 1);
  expect_well_formed(doc);
  // One long literal fixes the order and adjacency of the elements, and shows that 11 appears both
  // as the rule's count and inside the embedded document.
  EXPECT_NE(doc.find("<data><rules><n_rule>2</n_rule><last_serial>4000000001</last_serial><cksum_ok>1</cksum_ok>"
                     "<rule><n_source_ents>11</n_source_ents><source_ents><xml_version>1.0</xml_version>"
                     "<xml_data><data><Entities><n_entity>11</n_entity>"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("<flow_nr>77</flow_nr><reserved>77</reserved>"), std::string::npos);
  EXPECT_NE(doc.find("<set_names><set_name>lan</set_name><set_name>gw</set_name></set_names>"), std::string::npos);
  EXPECT_NE(doc.find("<set_name><id>18000000000000000000</id><icon>3</icon><name>lan</name></set_name>"),
            std::string::npos);
  EXPECT_NE(doc.find("<filetypes><extension>odt</extension><description>document</description></filetypes>"
                     "<n_filetypes>3</n_filetypes>"),
            std::string::npos);
  EXPECT_NE(doc.find("<quota_type>monthly</quota_type>"), std::string::npos);
  EXPECT_NE(doc.find("<geo>BR</geo><geo>PT</geo></entity>"), std::string::npos);
  EXPECT_NE(doc.find("<rootDn>cn=admin,dc=x</rootDn>"), std::string::npos);
  // The rule without entities has no embedded documents.
  EXPECT_NE(doc.find("<rule><n_source_ents>0</n_source_ents><n_dest_ents>0</n_dest_ents><valid_from>"),
            std::string::npos);

  Unpacked out;
  unpack(doc, &out);
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(out.count, 2);
  EXPECT_EQ(out.last_serial, 4000000001u);
  EXPECT_EQ(out.cksum, 1);
  // The text made from the reading is compared with the first one, so a value lost on the way in
  // or changed on the way out breaks the equality.
  EXPECT_EQ(pack(out.rules, out.count, out.last_serial, out.cksum), doc);

  const Rule& r = out.rules[0];
  ASSERT_EQ(r.n_source_ents, 11);
  EXPECT_STREQ(r.source_ents[1].name, "gw \xE9<&>");
  const Entity& ft = r.source_ents[7];
  ASSERT_NE(ft.u.ftype.first, nullptr);
  // The three nodes are followed in both directions: no prev at the head, a back link from the
  // second, and last reached after two steps.
  EXPECT_EQ(ft.u.ftype.first->prev, nullptr);
  EXPECT_EQ(ft.u.ftype.first->next->prev, ft.u.ftype.first);
  EXPECT_EQ(ft.u.ftype.last, ft.u.ftype.first->next->next);
  EXPECT_STREQ(ft.u.ftype.last->ext, "odt");
  const auto* ids = reinterpret_cast<const ent_set_id*>(r.source_ents[3].u.set.set_name);
  EXPECT_EQ(ids[0].id, 18000000000000000000ULL);
  EXPECT_STREQ(ids[1].name, "gw");
  EXPECT_EQ(r.source_ents[6].u.auth_ldap.ldap->opt, -1);
  EXPECT_EQ(r.source_ents[8].u.quota.type, ENT_QUOTA_MONTHLY);
  EXPECT_EQ(r.reserved, 77);
  EXPECT_EQ(std::memcmp(r.week, in[0].week, sizeof(r.week)), 0);
  EXPECT_EQ(out.rules[1].source_ents, nullptr);
  EXPECT_EQ(out.rules[1].n_services, 0);
  libera_rule(in, 2);
}

// The reader prefers flow_nr and falls back to reserved, so 7 beside 42 gives 7 and 42 alone gives
// 42. With neither, the document is refused.
TEST(RuleDoc, FlowNumberFromAnOlderDocumentWithOnlyReserved) {
  struct Case {
    std::string flow;
    int rc;
    int reserved;
  } cases[] = {
      {"<reserved>42</reserved>", 0, 42},
      {"<flow_nr>7</flow_nr><reserved>42</reserved>", 0, 7},
      {"", REC_NAME_NOT_FOUND, 0},
  };
  const std::string rest =
      "<enabled>1</enabled><group_name>g</group_name><group_color_hue>1</group_color_hue>"
      "<serial_num>1</serial_num><flags>0</flags>";
  for (const Case& c : cases) {
    Unpacked out;
    unpack(rule_doc(c.flow + rest), &out);
    EXPECT_EQ(out.rc, c.rc) << c.flow;
    if (c.rc != 0) {
      EXPECT_EQ(out.rules, nullptr);
      EXPECT_EQ(out.count, 0);
      continue;
    }
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out.rules[0].reserved, c.reserved);
  }
}

TEST(RuleDoc, MissingRequiredElementsFailWithNothingLeft) {
  Rule* in = make_rules();
  const std::string good = pack(in, 2);
  libera_rule(in, 2);
  // cksum_ok belongs to the document and not to a rule, and its absence has a code of its own. An
  // error deep in an embedded entity document surfaces as the result of the whole reading.
  struct Case {
    const char* cut;  // element of the first rule taken out
    int rc;
  } cases[] = {
      {"<group_name>default</group_name>", REC_NAME_NOT_FOUND},
      {"<enabled>1</enabled>", REC_NAME_NOT_FOUND},
      {"<cksum_ok>1</cksum_ok>", REC_XPATH_NOT_FOUND},
      {"<rootDn>cn=admin,dc=x</rootDn>", REC_NAME_NOT_FOUND},  // inside the LDAP server of an embedded document
      {"<quota_serial>18000000000000000001</quota_serial>", REC_NAME_NOT_FOUND},
      {"<n_filetypes>3</n_filetypes>", REC_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    std::string doc = good;
    // find stops at the first match. The first rule has enabled 1 and the second 0, so that cut
    // can hit just the first rule.
    size_t at = doc.find(c.cut);
    ASSERT_NE(at, std::string::npos) << c.cut;
    doc.erase(at, std::strlen(c.cut));
    Unpacked out;
    unpack(doc, &out);
    EXPECT_EQ(out.rc, c.rc) << c.cut;
    EXPECT_EQ(out.rules, nullptr) << c.cut;
    EXPECT_EQ(out.count, 0) << c.cut;
    // 0 although the text says 9: a failure resets this output too.
    EXPECT_EQ(out.last_serial, 0u) << c.cut;
  }
  // Without a pointer for it, the checksum flag is not looked for.
  std::string doc = good;
  doc.erase(doc.find("<cksum_ok>1</cksum_ok>"), std::strlen("<cksum_ok>1</cksum_ok>"));
  Unpacked out;
  unpack(doc, &out, false);
  EXPECT_EQ(out.rc, 0);
  EXPECT_EQ(out.count, 2);
  EXPECT_EQ(out.last_serial, 9u);
}

TEST(RuleDoc, EmptyInputAndCountZero) {
  for (const std::string& doc : {std::string(), std::string("<data><rules><n_rule>0</n_rule></rules></data>")}) {
    Unpacked out;
    // Called directly, as unpack would pass the non-null data() of an empty string. Neither input
    // carries last_serial or cksum_ok, and the reader reports 0 and 1 for them.
    out.rc = desempacota_rule(doc.empty() ? nullptr : doc.data(), static_cast<int>(doc.size()), &out.rules, &out.count,
                              &out.last_serial, &out.cksum);
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.rules, nullptr);
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(out.last_serial, 0u);
    EXPECT_EQ(out.cksum, 1);
  }
  // A text that starts with NUL is parsed here, and fails.
  Unpacked out;
  // Eight bytes are one NUL and seven characters. The length is given by hand because a string
  // built from the literal would end at the NUL and be empty.
  out.rc = desempacota_rule("\0<data/>", 8, &out.rules, &out.count, &out.last_serial, &out.cksum);
  EXPECT_EQ(out.rc, REC_PARSE_ERROR);
  EXPECT_EQ(out.rules, nullptr);
}

TEST(RuleDoc, DefaultsOfTheOptionalElements) {
  Unpacked out;
  unpack(rule_doc(kRequired), &out);
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(out.count, 1);
  const Rule& r = out.rules[0];
  EXPECT_EQ(r.action, 0);
  // log, peso and the hours of week are not 0 by default, so the reader has to set them itself,
  // beyond clearing the record.
  EXPECT_EQ(r.log, 1);
  EXPECT_EQ(r.peso, 10);
  EXPECT_EQ(r.enabled, 1);
  for (const auto& day : r.week)
    for (unsigned char hour : day) EXPECT_EQ(hour, 1);
  EXPECT_EQ(out.last_serial, 5u);
  EXPECT_EQ(out.cksum, 0);
}

TEST(RuleDoc, NamelessHostIsLeftOutOfTheEmbeddedDocumentAndItsCount) {
  Rule* in = alloc_array<Rule>(1);
  // The rule's own count is written as 2, the array's length, while the embedded document declares
  // 1. The reading takes its number from the embedded document, so the rule comes back with 1.
  in->n_source_ents = 2;
  in->source_ents = alloc_array<Entity>(2);
  named(&in->source_ents[0], "", ENT_HOST);
  named(&in->source_ents[1], "lan", ENT_NETWORK);
  std::strcpy(in->group_name, "g");
  const std::string doc = pack(in, 1);
  expect_well_formed(doc);
  EXPECT_NE(doc.find("<n_source_ents>2</n_source_ents><source_ents><xml_version>1.0</xml_version><xml_data><data>"
                     "<Entities><n_entity>1</n_entity><entity><name>lan</name>"),
            std::string::npos)
      << doc;
  Unpacked out;
  unpack(doc, &out);
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(out.count, 1);
  EXPECT_EQ(out.rules[0].n_source_ents, 1);
  EXPECT_STREQ(out.rules[0].source_ents[0].name, "lan");

  // With flag 1 every entity is written; the reader still drops the nameless one.
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_entidade_ex(&text, &len, in->source_ents, 2, 1), 0);
  const std::string all = take(text, len);
  EXPECT_NE(all.find("<n_entity>2</n_entity>"), std::string::npos);
  Entity* ents = nullptr;
  int n = -1;
  ASSERT_EQ(desempacota_entidade(all.data(), static_cast<int>(all.size()), &ents, &n), 0);
  EXPECT_EQ(n, 1);
  libera_entidade(ents, n);
  libera_rule(in, 1);
}

// Entities read from hand-written documents: what the reader drops and the
// defaults of the pipe, the quota and the country list.
struct EntityRead {
  Entity* ents = nullptr;
  int n = -1;
  int rc = -99;
  // A count below 0 leaves n_entity out altogether, which is a different case from declaring 0.
  // The text can die with the constructor, while ents and n are released with the object.
  explicit EntityRead(const std::string& items, int count = -1) {
    std::string doc = "<data><Entities>";
    if (count >= 0) doc += "<n_entity>" + std::to_string(count) + "</n_entity>";
    doc += items + "</Entities></data>";
    rc = desempacota_entidade(doc.data(), static_cast<int>(doc.size()), &ents, &n);
  }
  ~EntityRead() { libera_entidade(ents, n); }
};

std::string entity(const char* name, int type, const std::string& data, int flags = 0) {
  return std::string("<entity><name>") + name + "</name><type>" + std::to_string(type) + "</type><flags>" +
         std::to_string(flags) + "</flags>" + data + "</entity>";
}

TEST(RuleDoc, PipeDefaults) {
  // An absent banda_volta and one of 0 both take banda's 500, while 20 stands. queue_unit defaults
  // to 0 and a dscp value to 255; setting number 0 leaves the other six at 255.
  struct Case {
    std::string data;
    vki64 banda_volta;
    char queue_unit;
    unsigned char dscp0;
  } cases[] = {
      {"<banda>500</banda><queue_size>9</queue_size>", 500, 0, 255},
      {"<banda>500</banda><banda_volta>0</banda_volta>", 500, 0, 255},
      {"<banda>500</banda><banda_volta>20</banda_volta><queue_unit>-2</queue_unit><diffserv_dscp0>4"
       "</diffserv_dscp0>",
       20, -2, 4},
  };
  for (const Case& c : cases) {
    EntityRead r(entity("p", ENT_PIPE, c.data), 1);
    ASSERT_EQ(r.rc, 0) << c.data;
    ASSERT_EQ(r.n, 1);
    const auto& pipe = r.ents[0].u.pipe;
    EXPECT_EQ(pipe.banda, 500);
    EXPECT_EQ(pipe.banda_volta, c.banda_volta) << c.data;
    EXPECT_EQ(pipe.queue_unit, c.queue_unit) << c.data;
    EXPECT_EQ(pipe.diffserv_dscp[0], c.dscp0) << c.data;
    for (int i = 1; i < 7; i++) EXPECT_EQ(pipe.diffserv_dscp[i], 255) << c.data;
  }
  // banda is the one element the cases above have in common, and without it the pipe is refused
  // rather than filled with a default.
  EntityRead missing(entity("p", ENT_PIPE, "<pipe_nr>1</pipe_nr>"), 1);
  EXPECT_EQ(missing.rc, REC_NAME_NOT_FOUND);
  EXPECT_EQ(missing.ents, nullptr);
}

TEST(RuleDoc, CountryListKeepsItsFirstFifteenCodes) {
  std::string codes;
  // Codes run from AZ to QZ. Fifteen are kept, so the last is A + 14, OZ, and PZ and QZ are gone.
  for (int i = 0; i < 17; i++) codes += "<geo>" + std::string(1, static_cast<char>('A' + i)) + "Z</geo>";
  EntityRead r(entity("c", ENT_GEO, codes), 1);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.n, 1);
  for (int i = 0; i < ENT_GEO_MAX; i++)
    EXPECT_EQ(std::string(r.ents[0].u.geo[i]), std::string(1, static_cast<char>('A' + i)) + "Z");
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_entidade_ex(&text, &len, r.ents, r.n, 0), 0);
  const std::string doc = take(text, len);
  EXPECT_NE(doc.find("<geo>OZ</geo></entity>"), std::string::npos) << doc;
}

TEST(RuleDoc, ReaderDropsAndTextEnumeration) {
  // Six items are declared and present; the nameless network, type 16 and type 31 are dropped
  // without an error, and q1, q2 and g move up to indexes 0 to 2.
  EntityRead r(entity("", ENT_NETWORK, "<ip>1</ip><mask>2</mask>") + entity("r", ENT_RESERVED_16, "") +
                   entity("far", 31, "") +
                   entity("q1", ENT_QUOTA,
                          "<quota_type>weekly</quota_type><quota_serial>1"
                          "</quota_serial>") +
                   entity("q2", ENT_QUOTA, "<quota_type>hourly</quota_type><quota_serial>2</quota_serial>") +
                   entity("g", ENT_GROUP_2, "<set_size>0</set_size>"),
               6);
  ASSERT_EQ(r.rc, 0);
  ASSERT_EQ(r.n, 3);
  EXPECT_STREQ(r.ents[0].name, "q1");
  EXPECT_EQ(r.ents[0].u.quota.type, ENT_QUOTA_WEEKLY);
  EXPECT_EQ(r.ents[0].u.quota.max_seconds, 1);
  EXPECT_EQ(r.ents[0].u.quota.max_kbytes, 1u);
  EXPECT_EQ(r.ents[1].u.quota.type, ENT_QUOTA_DAILY);
  // A set_size of 0 needs no set_names element and gives no member array.
  EXPECT_EQ(r.ents[2].u.set.set_name, nullptr);

  // With no n_entity the item present is ignored and the reading succeeds with nothing.
  EntityRead no_count(entity("a", ENT_HOST, "<ip>1</ip>"));
  EXPECT_EQ(no_count.rc, 0);
  EXPECT_EQ(no_count.n, 0);
  EXPECT_EQ(no_count.ents, nullptr);

  // One item too few for the declared 2 is an error, unlike items that are present and dropped.
  EntityRead short_by_one(entity("a", ENT_HOST, "<ip>1</ip>"), 2);
  EXPECT_EQ(short_by_one.rc, REC_INVALID_DEEP);
  EXPECT_EQ(short_by_one.ents, nullptr);
  EXPECT_EQ(short_by_one.n, 0);

  EntityRead members_missing(entity("g", ENT_GROUP,
                                    "<set_size>2</set_size><set_names><set_name>a</set_name>"
                                    "</set_names>"),
                             1);
  EXPECT_NE(members_missing.rc, 0);
  EXPECT_EQ(members_missing.ents, nullptr);
}

// The writer of members by id ends each name at its 37th byte, so a name
// that fills its slot is written with 36 characters and reads back as
// written; members of a plain group are written as they stand.
TEST(RuleDoc, MemberNamesByIdAreCutToThirtySixCharactersOnWriting) {
  Entity* e = alloc_array<Entity>(1);
  named(e, "by id", ENT_GROUP);
  e->flags = ENT_FLAG_MEMBER_IDS;
  e->u.set.set_size = 1;
  auto* ids = alloc_array<ent_set_id>(1);
  std::memset(ids[0].name, 'n', sizeof(ids[0].name));  // no terminator
  e->u.set.set_name = reinterpret_cast<char*>(ids);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_entidade_ex(&text, &len, e, 1, 0), 0);
  const std::string doc = take(text, len);
  // The closing tags after the 36 characters show that no 37th was written.
  EXPECT_NE(doc.find("<name>" + std::string(36, 'n') + "</name></set_name>"), std::string::npos) << doc;
  libera_entidade(e, 1);
}

// Whichever allocation of the record memory fails along an unpack of the
// full document, nothing is left to the caller and the leak checker sees
// nothing forgotten: the release of every part is its table.
unsigned long g_fail_at = 0;
// The hook returns true to let an allocation through and false to fail it, so at most one call per
// run fails. The number is a global because the hook is a plain function without context.
bool fail_nth(unsigned long call) { return call != g_fail_at; }

TEST(RuleDoc, AllocationFailureAtEveryStepReleasesThroughTheTables) {
  Rule* in = make_rules();
  const std::string doc = pack(in, 2);
  libera_rule(in, 2);
  int failures = 0;
  // The failing call moves one step further on each pass until its number lies beyond the last
  // allocation; that run succeeds and ends the loop. This needs call numbers that start again at 1
  // for each run.
  for (g_fail_at = 1;; g_fail_at++) {
    Unpacked out;
    // The hook is in place just for the reading, so the checks and the release in out's destructor
    // run with normal allocation.
    rec_set_alloc_hook(fail_nth);
    unpack(doc, &out);
    rec_set_alloc_hook(nullptr);
    if (out.rc == 0) break;
    EXPECT_EQ(out.rc, REC_OUT_OF_MEMORY) << g_fail_at;
    EXPECT_EQ(out.rules, nullptr);
    EXPECT_EQ(out.count, 0);
    // Counts the failed passes, one for each allocation of a complete reading; with this fixture
    // at least 1 + 3 + 2 + 1 + 3 = 10.
    failures++;
  }
  // The rule array, three entity arrays, two member arrays, the LDAP
  // settings and three file-type nodes.
  EXPECT_GE(failures, 10);
}

}  // namespace
