// The pattern every record document follows: the filter rule and an entity
// document written as tables over the real layouts, with thin wrappers that
// only map arguments.  Everything a document needs (embedded entity lists,
// the older `reserved` element, defaults copied from another member, the
// entity union chosen by flags and type, owned sub-records, repeated
// elements in arrays, fixed arrays and linked lists, the write filter and
// the reader's drops) is a row; every record is released through its table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/core/entity.h"
#include "records/core/rule.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "support/testroot.h"

namespace {

// ---------------------------------------------------------------- entities

// Slots of the member arrays and of the country list, as the layout holds
// them one after another.
struct set_slot {
  char name[ENT_SET_NAME_SIZE];
};
struct geo_slot {
  char code[3];
};
// These one-member structs are laid over raw char storage, so their size is the step from one slot
// to the next. A padding byte in either would shift each slot after the first, and the codes must
// cover u.geo exactly.
static_assert(sizeof(set_slot) == ENT_SET_NAME_SIZE && sizeof(geo_slot) * ENT_GEO_MAX == sizeof(Entity::u.geo));

constexpr RecField kNetRows[] = {
    RF_TEXT(Entity, u.net.ip, "ip", RF_REQ),
    RF_TEXT(Entity, u.net.mask, "mask", RF_REQ),
};
// A host shares u.net with a network, but its document carries no mask.
constexpr RecField kHostRows[] = {
    RF_TEXT(Entity, u.net.ip, "ip", RF_REQ),
};

// The empty name makes the text the content of the repeated element itself, as in
// <set_name>lan</set_name>, with no inner element.
constexpr RecField kSetNameRows[] = {RF_TEXT(set_slot, name, "", RF_REQ)};
constexpr RecTable kSetNameTable = REC_TABLE(set_slot, kSetNameRows);
// The array has no length of its own: its count is set_size in the surrounding Entity. The two
// must agree, and a document that gives set_size 2 with a single set_name fails to read.
constexpr RecRepeatSpec kSetNames{.elem = &kSetNameTable,
                                  .count_off = REC_OFF(Entity, u.set.set_size),
                                  .count_kind = REC_KIND(Entity, u.set.set_size)};
constexpr RecField kGroupRows[] = {
    RF_NUM(Entity, u.set.set_size, "set_size", RF_REQ, 0),
    RF_REPEAT(Entity, u.set.set_name, "set_names/set_name", RF_REQ, kSetNames),
    RF_NUM(Entity, u.set.set_subtype, "set_subtype", 0, 0),
};

// Here each set_name element has children:
// <set_name><id>..</id><icon>..</icon><name>..</name></set_name>.
constexpr RecField kSetIdRows[] = {
    RF_NUM(ent_set_id, id, "id", RF_REQ, 0),
    RF_NUM(ent_set_id, icon, "icon", RF_REQ, 0),
    RF_TEXT(ent_set_id, name, "name", RF_REQ),
};
constexpr RecTable kSetIdTable = REC_TABLE(ent_set_id, kSetIdRows);
// It works on the same set_name pointer and the same set_size as a plain group, but the memory
// holds ent_set_id records. The element table gives the step between members, so using the wrong
// spec would walk the array with the wrong stride.
constexpr RecRepeatSpec kSetIds{
    .elem = &kSetIdTable, .count_off = REC_OFF(Entity, u.set.set_size), .count_kind = REC_KIND(Entity, u.set.set_size)};
// There is no set_subtype row, so the subtype of a group is not carried when its members come with
// ids.
constexpr RecField kByIdRows[] = {
    RF_NUM(Entity, u.set.set_size, "set_size", RF_REQ, 0),
    RF_REPEAT(Entity, u.set.set_name, "set_names/set_name", RF_REQ, kSetIds),
};

constexpr RecField kServiceRows[] = {
    RF_NUM(Entity, u.serv.serv_0, "serv_0", RF_REQ, 0),          RF_NUM(Entity, u.serv.serv_1, "serv_1", RF_REQ, 0),
    RF_NUM(Entity, u.serv.protocol, "protocol", 0, 0),           RF_NUM(Entity, u.serv.proxy_id, "proxy_id", RF_REQ, 0),
    RF_NUM(Entity, u.serv.proxy_context, "proxy_context", 0, 0), RF_NUM(Entity, u.serv.timeout, "timeout", 0, 0),
};

// A missing banda_volta takes the value of banda, and RF_ZERO_MISSING makes a written 0 count as
// missing too: banda 500 with banda_volta 0 reads back as 500 and 500. The banda row therefore has
// to come first. The seven diffserv_dscp elements each default to 255, not 0.
constexpr RecField kPipeRows[] = {
    RF_NUM(Entity, u.pipe.pipe_nr, "pipe_nr", 0, 0),
    RF_NUM(Entity, u.pipe.banda, "banda", RF_REQ, 0),
    RF_DEFAULT_FROM(Entity, u.pipe.banda, RF_NUM(Entity, u.pipe.banda_volta, "banda_volta", RF_ZERO_MISSING, 0)),
    RF_NUM(Entity, u.pipe.queue_size, "queue_size", 0, 0),
    RF_NUM(Entity, u.pipe.queue_unit, "queue_unit", 0, 0),
    RF_NUM(Entity, u.pipe.diffserv_dscp[0], "diffserv_dscp0", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[1], "diffserv_dscp1", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[2], "diffserv_dscp2", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[3], "diffserv_dscp3", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[4], "diffserv_dscp4", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[5], "diffserv_dscp5", 0, 255),
    RF_NUM(Entity, u.pipe.diffserv_dscp[6], "diffserv_dscp6", 0, 255),
};

// RF_REQ asks for the element to be there, not for it to have content: make_entities leaves
// rootPw, accountClass and others empty, and its document still reads back.
constexpr RecField kLdapRows[] = {
    RF_TEXT(EntityLDAP, rootDn, "rootDn", RF_REQ),
    RF_TEXT(EntityLDAP, rootPw, "rootPw", RF_REQ),
    RF_TEXT(EntityLDAP, baseDn, "baseDn", RF_REQ),
    RF_TEXT(EntityLDAP, accountClass, "accountClass", RF_REQ),
    RF_TEXT(EntityLDAP, usernameAttr, "usernameAttr", RF_REQ),
    RF_TEXT(EntityLDAP, userpwdAttr, "userpwdAttr", RF_REQ),
    RF_TEXT(EntityLDAP, groupAttr, "groupAttr", RF_REQ),
    RF_NUM(EntityLDAP, authMethod, "authMethod", RF_REQ, 0),
    RF_NUM(EntityLDAP, opt, "opt", 0, 0),
};
constexpr RecTable kLdapTable = REC_TABLE(EntityLDAP, kLdapRows);
// The settings live in a separate EntityLDAP allocation owned through the ldap pointer, yet the
// sub-record has no element name of its own. The two cache values have defaults other than 0, so a
// document that omits them does not read back as zeros.
constexpr RecField kLdapServerRows[] = {
    RF_TEXT(Entity, u.auth_ldap.ip_ldap[0], "ip_0", RF_REQ),
    RF_TEXT(Entity, u.auth_ldap.ip_ldap[1], "ip_1", 0),
    RF_TEXT(Entity, u.auth_ldap.ip_ldap[2], "ip_2", 0),
    RF_SUBREC(Entity, u.auth_ldap.ldap, "", RF_REQ, kLdapTable),
    RF_NUM(Entity, u.auth_ldap.time_cache, "time_cache", 0, 108000),
    RF_NUM(Entity, u.auth_ldap.entries_cache, "entries_cache", 0, 40000),
};

constexpr RecField kFileTypeRows[] = {
    RF_TEXT(file_type, ext, "extension", RF_REQ),
    RF_TEXT(file_type, description, "description", 0),
};
constexpr RecTable kFileTypeTable = REC_TABLE(file_type, kFileTypeRows);
// The list has no count member in the entity, so the number of nodes exists just in the document,
// as n_filetypes after the last node. It is still needed for reading: without it the unpack fails.
// next_off and prev_off are offsets inside a node, while last_off is an offset inside the Entity,
// which keeps both ends of the list.
constexpr RecRepeatSpec kFileTypes{.elem = &kFileTypeTable,
                                   .store = RS_LIST,
                                   .count_name = "n_filetypes",
                                   .count_after = true,
                                   .next_off = offsetof(file_type, next),
                                   .prev_off = offsetof(file_type, prev),
                                   .last_off = REC_OFF(Entity, u.ftype.last)};
// Each node is written as its own <filetypes> element, with no wrapper around the list.
constexpr RecField kFileTypeListRows[] = {
    RF_REPEAT(Entity, u.ftype.first, "filetypes", RF_REQ, kFileTypes),
};

// These are the texts used in the document in place of the number. A text outside the table is no
// error: "hourly" reads as the row's default, ENT_QUOTA_DAILY.
constexpr RecEnumName kQuotaTypeNames[] = {
    {ENT_QUOTA_DAILY, "daily"}, {ENT_QUOTA_WEEKLY, "weekly"}, {ENT_QUOTA_MONTHLY, "monthly"}};
constexpr RecEnumSpec kQuotaTypes = REC_ENUM_SPEC(kQuotaTypeNames);
// A missing limit reads as 1, not 0, while a missing serial fails the whole unpack.
constexpr RecField kQuotaRows[] = {
    RF_ENUM(Entity, u.quota.type, "quota_type", 0, ENT_QUOTA_DAILY, kQuotaTypes),
    RF_NUM(Entity, u.quota.flags, "quota_flags", 0, 0),
    RF_NUM(Entity, u.quota.max_seconds, "quota_max_seconds", 0, 1),
    RF_NUM(Entity, u.quota.max_kbytes, "quota_max_kbytes", 0, 1),
    RF_NUM(Entity, u.quota.serial, "quota_serial", RF_REQ, 0),
};

constexpr RecField kGeoCodeRows[] = {RF_TEXT(geo_slot, code, "", 0)};
constexpr RecTable kGeoCodeTable = REC_TABLE(geo_slot, kGeoCodeRows);
// RS_FIXED means the slots are inside the entity, so nothing is allocated and there is no count
// element. Codes beyond ENT_GEO_MAX are dropped on reading without an error, and unused slots are
// not written: "BR" and "PT" give just two <geo> elements.
constexpr RecRepeatSpec kGeoCodes{.elem = &kGeoCodeTable, .store = RS_FIXED, .max = ENT_GEO_MAX};
constexpr RecField kGeoRows[] = {
    RF_REPEAT(Entity, u.geo, "geo", 0, kGeoCodes),
};

constexpr RecTable kNetTable = REC_TABLE(Entity, kNetRows);
constexpr RecTable kHostTable = REC_TABLE(Entity, kHostRows);
constexpr RecTable kGroupTable = REC_TABLE(Entity, kGroupRows);
constexpr RecTable kByIdTable = REC_TABLE(Entity, kByIdRows);
constexpr RecTable kServiceTable = REC_TABLE(Entity, kServiceRows);
constexpr RecTable kPipeTable = REC_TABLE(Entity, kPipeRows);
constexpr RecTable kLdapServerTable = REC_TABLE(Entity, kLdapServerRows);
constexpr RecTable kFileTypeListTable = REC_TABLE(Entity, kFileTypeListRows);
constexpr RecTable kQuotaTable = REC_TABLE(Entity, kQuotaRows);
constexpr RecTable kGeoTable = REC_TABLE(Entity, kGeoRows);

// Both group types share one table. A type without a case here carries no data of its own, because
// kTypeData has no fallback table; an entity of such a type still reads without error and is left
// to entity_kept.
constexpr RecCase kByType[] = {
    {ENT_NETWORK, &kNetTable},     {ENT_HOST, &kHostTable},
    {ENT_GROUP, &kGroupTable},     {ENT_GROUP_2, &kGroupTable},
    {ENT_SERVICE, &kServiceTable}, {ENT_PIPE, &kPipeTable},
    {ENT_LDAP, &kLdapServerTable}, {ENT_FILE_TYPES, &kFileTypeListTable},
    {ENT_QUOTA, &kQuotaTable},     {ENT_GEO, &kGeoTable},
};
constexpr RecVariantSpec kTypeData = REC_VARIANT_SPEC(Entity, type, 0, kByType, nullptr);
// Members carried with their ids take the place of the type's data, whatever
// the type.
constexpr RecCase kByFlags[] = {{ENT_FLAG_MEMBER_IDS, &kByIdTable}};
// Only the ENT_FLAG_MEMBER_IDS bit is compared, so other flag bits do not disturb the choice:
// flags of ENT_FLAG_MEMBER_IDS | 1 still select kByIdTable. With the bit clear, the choice falls
// to kTypeData.
constexpr RecVariantSpec kEntityData = REC_VARIANT_SPEC(Entity, flags, ENT_FLAG_MEMBER_IDS, kByFlags, &kTypeData);

// The variant needs type and flags to know which union member is live, so their rows come before
// it. The same holds when an entity is released: changing type or flags after filling the union
// would make the table treat its pointers as something else.
constexpr RecField kEntityRows[] = {
    RF_TEXT(Entity, name, "name", RF_REQ),
    RF_NUM(Entity, type, "type", RF_REQ, 0),
    RF_NUM(Entity, flags, "flags", RF_REQ, 0),
    RF_NUM(Entity, icon, "icon", 0, 0),
    RF_VARIANT(0, kEntityData),
};
constexpr RecTable kEntityTable = REC_TABLE(Entity, kEntityRows);

// With flag 0, nameless networks, hosts and groups are left out.
bool entity_written(const void* rec, int acm) {
  const auto* e = static_cast<const Entity*>(rec);
  // An entity refused here is left out of n_entity as well, so the count and the elements in the
  // document keep matching. The comparison relies on the numeric order of the type values.
  return acm != 0 || e->name[0] != '\0' || e->type > ENT_GROUP;
}
// Nameless entities, the reserved type and unknown types are dropped.
bool entity_kept(const void* rec) {
  const auto* e = static_cast<const Entity*>(rec);
  // Refusing an entity is not a failure. It is taken out of the array and the returned count
  // shrinks, so callers must use that count and not n_entity.
  return e->name[0] != '\0' && e->type != ENT_RESERVED_16 && e->type < ENT_N_TYPES;
}

// With RD_COUNT_OPTIONAL a document without n_entity succeeds with no entities, even if it holds
// entity elements. If the count is there, it has to be covered: n_entity 2 with one entity gives
// REC_INVALID_DEEP.
const RecDocSpec kEntityDoc{.collection = "Entities",
                            .item = "entity",
                            .count_name = "n_entity",
                            .rows = &kEntityTable,
                            .flags = RD_COUNT_OPTIONAL,
                            .write_filter = entity_written,
                            .keep = entity_kept};

int empacota_entidade_ex(char** text, int* len, const Entity* ents, vki32 count, int acm) {
  // acm goes through to entity_written as the filter flag. The text returned belongs to the
  // caller, who frees it with RecDoc::_xmlFree, as take does.
  return rec_pack(&kEntityDoc, text, len, ents, count, nullptr, acm);
}

int desempacota_entidade(const char* text, int len, Entity** ents, vki32* count) {
  if (ents == nullptr) return REC_INVALID_PARAMETER;
  // rec_unpack stores through a void**, so the result goes into a real void* first and is cast
  // afterwards, rather than passing the caller's Entity** under another type.
  void* out = nullptr;
  int rc = rec_unpack(&kEntityDoc, text, len, &out, count, nullptr);
  *ents = static_cast<Entity*>(out);
  // The pointer is stored on failure too. A failed unpack leaves it null, so the caller gets no
  // half-read array.
  return rc;
}

// ------------------------------------------------------------------- rules

constexpr RecEmbedSpec kSourceEnts = REC_EMBED_SPEC(kEntityDoc, Rule, n_source_ents, RE_COUNT_FROM_DOC, 0);
// RE_COUNT_FROM_DOC makes the embedded document decide the count member on reading. If the rule
// says n_source_ents 2 but the filter left one entity in the embedded document, the rule reads
// back with 1, which is the real length of the array.
constexpr RecEmbedSpec kDestEnts = REC_EMBED_SPEC(kEntityDoc, Rule, n_dest_ents, RE_COUNT_FROM_DOC, 0);
constexpr RecEmbedSpec kServices = REC_EMBED_SPEC(kEntityDoc, Rule, n_services, RE_COUNT_FROM_DOC, 0);

// The member reserved is written twice, as flow_nr and as reserved. Reading prefers flow_nr and
// falls back to the older name; the second row is RF_NO_READ, so with flow_nr 7 and reserved 42
// the result stays 7. The three entity counts are required even when 0, while their embedded
// documents may be missing. A missing week fills the whole block with 1, and log and peso default
// to 1 and 10.
constexpr RecField kRuleRows[] = {
    RF_NUM(Rule, n_source_ents, "n_source_ents", RF_REQ, 0),
    RF_EMBED(Rule, source_ents, "source_ents", 0, kSourceEnts),
    RF_NUM(Rule, n_dest_ents, "n_dest_ents", RF_REQ, 0),
    RF_EMBED(Rule, dest_ents, "dest_ents", 0, kDestEnts),
    RF_NUM(Rule, valid_from, "valid_from", 0, 0),
    RF_NUM(Rule, valid_to, "valid_to", 0, 0),
    RF_TEXT(Rule, comment, "comment", 0),
    RF_NUM(Rule, action, "action", 0, 0),
    RF_NUM(Rule, log, "log", 0, 1),
    RF_NUM(Rule, restrictions, "restrictions", 0, 0),
    RF_NUM(Rule, enabled, "enabled", RF_REQ, 0),
    RF_BLOCK(Rule, week, "days", 0, 1),
    RF_NUM(Rule, n_services, "n_services", RF_REQ, 0),
    RF_EMBED(Rule, services, "services", 0, kServices),
    RF_TEXT(Rule, pipe, "pipe", 0),
    RF_ALT(RF_NUM(Rule, reserved, "flow_nr", RF_REQ, 0), "reserved"),
    RF_NUM(Rule, reserved, "reserved", RF_NO_READ, 0),
    RF_NUM(Rule, peso, "peso", 0, 10),
    RF_NUM(Rule, herdada, "herdada", 0, 0),
    RF_TEXT(Rule, counter_name, "counter_name", 0),
    RF_TEXT(Rule, group_name, "group_name", RF_REQ),
    RF_NUM(Rule, group_color_hue, "group_color_hue", RF_REQ, 0),
    RF_NUM(Rule, serial_num, "serial_num", RF_REQ, 0),
    RF_NUM(Rule, flags, "flags", RF_REQ, 0),
};
constexpr RecTable kRuleTable = REC_TABLE(Rule, kRuleRows);

// The values of the whole rule collection.
struct rule_head {
  vku32 last_serial;
  int cksum_ok;
};
// The order of these rows matters: kHeadNoCksumTable uses the same array with a length of 1, so
// last_serial must stay first and a new row must not be put before it.
constexpr RecField kHeadRows[] = {
    RF_NUM(rule_head, last_serial, "last_serial", 0, 0),
    RF_NUM(rule_head, cksum_ok, "cksum_ok", RF_REQ, 0),
};
constexpr RecTable kHeadTable = REC_TABLE(rule_head, kHeadRows);
// A reader that is not asked for the checksum flag does not look for it.
constexpr RecTable kHeadNoCksumTable{kHeadRows, 1, sizeof(rule_head)};

// RD_NUL_IS_TEXT sends a text that begins with a NUL byte to the parser, where it gives
// REC_PARSE_ERROR, instead of treating it as empty input.
const RecDocSpec kRuleDoc{.collection = "rules",
                          .item = "rule",
                          .count_name = "n_rule",
                          .rows = &kRuleTable,
                          .head = &kHeadTable,
                          .flags = RD_NUL_IS_TEXT};
// It differs from kRuleDoc in the head table alone. The rows are shared, so rules read through
// either spec can be released through kRuleDoc.
const RecDocSpec kRuleDocNoCksum{.collection = "rules",
                                 .item = "rule",
                                 .count_name = "n_rule",
                                 .rows = &kRuleTable,
                                 .head = &kHeadNoCksumTable,
                                 .flags = RD_NUL_IS_TEXT};

int empacota_rule(char** text, int* len, const Rule* rules, int count, vku32 last_serial, int cksum_ok) {
  // The values are given in member order, so reordering rule_head would swap them.
  rule_head head{last_serial, cksum_ok};
  return rec_pack(&kRuleDoc, text, len, rules, count, &head);
}

// Empty input and a count of 0 leave the checksum flag at 1.
int desempacota_rule(const char* text, int len, Rule** rules, int* count, vku32* last_serial, int* cksum_ok) {
  // cksum_ok may be null, which selects the other spec below, but the two pointers checked here
  // are written without a further test.
  if (rules == nullptr || last_serial == nullptr) return REC_INVALID_PARAMETER;
  // These are the results when there is no head to read: empty input or n_rule 0 gives last_serial
  // 0 and a checksum flag of 1.
  rule_head head{0, 1};
  void* out = nullptr;
  // The choice of spec decides whether a missing cksum_ok element is an error. With a null pointer
  // the element is not looked for, so a document without it still reads.
  int rc = rec_unpack(cksum_ok != nullptr ? &kRuleDoc : &kRuleDocNoCksum, text, len, &out, count, &head);
  *rules = static_cast<Rule*>(out);
  *last_serial = head.last_serial;
  // On failure the head values are still handed over, and last_serial is then 0 even if the
  // document held one.
  if (cksum_ok != nullptr) *cksum_ok = head.cksum_ok;
  return rc;
}

// The count is needed to reach what each rule owns: the rows lead to its three entity arrays, and
// from there to member arrays, LDAP settings and file-type nodes. It must be the count that came
// with the array.
void libera_rule(Rule* rules, int count) { rec_release(&kRuleDoc, rules, count); }
void libera_entidade(Entity* ents, int count) { rec_release(&kEntityDoc, ents, count); }

// ------------------------------------------------------------------ fixtures

std::string take(char* text, int len) {
  // The copy goes by length and not up to a terminator, and a null text becomes an empty string.
  // The function takes over the buffer, so the caller must not free it again.
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  RecDoc::_xmlFree(text);
  return s;
}

void expect_well_formed(const std::string& doc) {
  std::string out;
  // xmllint gets the document on its standard input, so this check does not depend on the reader
  // under test.
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
}

template <typename T>
T* alloc_array(size_t n) {
  // Whatever the fixtures hand to a libera_ function has to come from the record memory, since the
  // tables release it there. The fixtures also count on zeroed memory: unset names are empty and
  // unset pointers null.
  return static_cast<T*>(rec_calloc(n, sizeof(T)));
}

void named(Entity* e, const char* name, vku8 type) {
  std::strcpy(e->name, name);
  e->type = type;
}

// One entity of every type the table carries, each owning what it can.
Entity* make_entities(int* count) {
  const int n = 11;
  Entity* e = alloc_array<Entity>(n);
  named(&e[0], "lan", ENT_NETWORK);
  std::strcpy(e[0].u.net.ip, "10.0.0.0");
  std::strcpy(e[0].u.net.mask, "255.255.255.0");
  // The byte above 0x7F and the markup characters must survive encoding and escaping on the way
  // out and back.
  named(&e[1], "gw \xE9<&>", ENT_HOST);
  e[1].icon = 7;
  std::strcpy(e[1].u.net.ip, "10.0.0.1");
  named(&e[2], "both", ENT_GROUP_2);
  e[2].u.set.set_size = 2;
  // One allocation holds both names in slots of ENT_SET_NAME_SIZE bytes; the second starts at that
  // offset, however short the first is.
  e[2].u.set.set_name = alloc_array<char>(2 * ENT_SET_NAME_SIZE);
  std::strcpy(e[2].u.set.set_name, "lan");
  std::strcpy(e[2].u.set.set_name + ENT_SET_NAME_SIZE, "gw");
  e[2].u.set.set_subtype = -3;
  named(&e[3], "by id", ENT_GROUP);
  // The extra bit 1 shows that the variant tests its mask and not the whole flags value.
  e[3].flags = ENT_FLAG_MEMBER_IDS | 1;
  e[3].u.set.set_size = 2;
  auto* ids = alloc_array<ent_set_id>(2);
  // This is above the largest signed 64-bit value, 9223372036854775807, so any signed step in the
  // conversion would change it.
  ids[0].id = 18000000000000000000ULL;
  ids[0].icon = 3;
  std::strcpy(ids[0].name, "lan");
  ids[1].id = 5;
  std::strcpy(ids[1].name, "gw");
  // The pointer is declared as char* but now leads to ent_set_id records. The flag set above is
  // what tells the tables so.
  e[3].u.set.set_name = reinterpret_cast<char*>(ids);
  named(&e[4], "http", ENT_SERVICE);
  e[4].u.serv = {80, 80, 6, 2, 1, 300};
  named(&e[5], "slow", ENT_PIPE);
  e[5].u.pipe.pipe_nr = 4;
  // Too large for 32 bits, so a narrower conversion would show in the second pack.
  e[5].u.pipe.banda = 8000000000LL;
  e[5].u.pipe.banda_volta = 1000;
  e[5].u.pipe.queue_size = 50;
  e[5].u.pipe.queue_unit = -1;
  for (int i = 0; i < 7; i++) e[5].u.pipe.diffserv_dscp[i] = static_cast<unsigned char>(i * 10);
  named(&e[6], "directory", ENT_LDAP);
  std::strcpy(e[6].u.auth_ldap.ip_ldap[0], "10.0.0.2");
  // The second address stays empty while the third is set, so the gap must keep its place when
  // read back.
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
  // prev follows the tail of the list. The first node goes into the entity's first pointer and
  // keeps a null prev, later ones are hung on the node before, and last moves along with each:
  // pdf, doc, odt ends with last at odt.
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
  Rule* r = alloc_array<Rule>(2);
  // The helper stores the number of entities straight into the rule, so the array and its count
  // cannot drift apart.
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
  // The default for log is 1, so a 0 here shows that a written zero is kept and not taken as
  // missing.
  r[0].log = 0;
  r[0].enabled = 1;
  // The values run from 0 to 6 * 24 + 23 = 167, so each of the 168 cells is different and still
  // fits a byte. A swapped day or hour would be seen by the comparison.
  for (int d = 0; d < 7; d++)
    for (int h = 0; h < 24; h++) r[0].week[d][h] = static_cast<unsigned char>(d * 24 + h);
  std::strcpy(r[0].pipe, "slow");
  r[0].reserved = 77;
  r[0].peso = 3;
  r[0].herdada = 1;
  std::strcpy(r[0].counter_name, "count");
  std::strcpy(r[0].group_name, "default");
  r[0].group_color_hue = 300;
  // This value and the flags below need the top bit of 32, so they would turn negative in a signed
  // conversion.
  r[0].serial_num = 4000000000u;
  r[0].flags = 0x80000001u;
  // The second rule keeps null entity pointers and zero counts, the case in which no embedded
  // document is written.
  std::strcpy(r[1].group_name, "other");
  r[1].enabled = 0;
  r[1].serial_num = 2;
  return r;
}

// The starting values are ones the tests do not expect as results, so a check for 0 or null count
// shows that the unpack really stored its outputs. The destructor releases the rules even when an
// ASSERT leaves the test early.
struct Unpacked {
  Rule* rules = nullptr;
  int count = -1;
  vku32 last_serial = 1;
  int cksum = -1;
  int rc = -99;
  ~Unpacked() { libera_rule(rules, count); }
};

// With with_cksum false the wrapper gets a null pointer, and cksum keeps its -1.
void unpack(const std::string& doc, Unpacked* out, bool with_cksum = true) {
  out->rc = desempacota_rule(doc.data(), static_cast<int>(doc.size()), &out->rules, &out->count, &out->last_serial,
                             with_cksum ? &out->cksum : nullptr);
}

std::string pack(const Rule* rules, int count, vku32 last_serial = 9, int cksum = 1) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_rule(&text, &len, rules, count, last_serial, cksum), 0);
  return take(text, len);
}

// A one-rule document with the given rule elements.
std::string rule_doc(const std::string& elements) {
  // The head holds last_serial 5 and cksum_ok 0, neither of which is the value given for missing
  // input, and the three entity counts are 0 so that no embedded document is needed.
  return "<data><rules><n_rule>1</n_rule><last_serial>5</last_serial><cksum_ok>0</cksum_ok><rule>"
         "<n_source_ents>0</n_source_ents><n_dest_ents>0</n_dest_ents><n_services>0</n_services>" +
         elements + "</rule></rules></data>";
}
// Just the required elements that rule_doc does not add itself; everything else is left to its
// default.
const std::string kRequired =
    "<enabled>1</enabled><flow_nr>1</flow_nr><group_name>g</group_name><group_color_hue>1</group_color_hue>"
    "<serial_num>1</serial_num><flags>0</flags>";

// ------------------------------------------------------------------- tests

TEST(RulePattern, PackUnpackPackGivesTheSameBytes) {
  Rule* in = make_rules();
  const std::string doc = pack(in, 2, 4000000001u, 1);
  expect_well_formed(doc);
  // The head values come right after the count, and the embedded document sits inside its own
  // xml_version and xml_data elements.
  EXPECT_NE(doc.find("<data><rules><n_rule>2</n_rule><last_serial>4000000001</last_serial><cksum_ok>1</cksum_ok>"
                     "<rule><n_source_ents>11</n_source_ents><source_ents><xml_version>1.0</xml_version>"
                     "<xml_data><data><Entities><n_entity>11</n_entity>"),
            std::string::npos)
      << doc;
  // One member, 77, appears under both names, so readers that know either of them find it.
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
  // Packing what was read must give the first text again, byte for byte. A value lost or replaced
  // by a default on reading would show here even if no separate check names it.
  EXPECT_EQ(pack(out.rules, out.count, out.last_serial, out.cksum), doc);

  const Rule& r = out.rules[0];
  ASSERT_EQ(r.n_source_ents, 11);
  EXPECT_STREQ(r.source_ents[1].name, "gw \xE9<&>");
  const Entity& ft = r.source_ents[7];
  ASSERT_NE(ft.u.ftype.first, nullptr);
  // The links are not in the document; the reader rebuilds them from the order of the elements, in
  // both directions and with the tail pointer.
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

// Three cases: the old element alone is accepted, flow_nr wins when both are there, and with
// neither the unpack fails because the row is required.
TEST(RulePattern, FlowNumberFromAnOlderDocumentWithOnlyReserved) {
  struct Case {
    std::string flow;
    int rc;
    int reserved;
  } cases[] = {
      {"<reserved>42</reserved>", 0, 42},
      {"<flow_nr>7</flow_nr><reserved>42</reserved>", 0, 7},
      {"", REC_NAME_NOT_FOUND, 0},
  };
  // The same as kRequired but without flow_nr, which each case supplies or leaves out.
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

// Each case cuts one element out of a good document. The failure must reach the caller from any
// depth, with its own code, and with the rules, the count and last_serial cleared.
TEST(RulePattern, MissingRequiredElementsFailWithNothingLeft) {
  Rule* in = make_rules();
  const std::string good = pack(in, 2);
  libera_rule(in, 2);
  struct Case {
    const char* cut;  // element of the first rule taken out
    // A missing head value gives REC_XPATH_NOT_FOUND, while a missing element of a record gives
    // REC_NAME_NOT_FOUND, also when the record is inside an embedded document.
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
    // find stops at the first match, so the cut falls in the first rule or in its embedded
    // entities. The ASSERT keeps a change in the fixture from turning a case into a test of the
    // untouched document.
    size_t at = doc.find(c.cut);
    ASSERT_NE(at, std::string::npos) << c.cut;
    doc.erase(at, std::strlen(c.cut));
    Unpacked out;
    unpack(doc, &out);
    EXPECT_EQ(out.rc, c.rc) << c.cut;
    EXPECT_EQ(out.rules, nullptr) << c.cut;
    EXPECT_EQ(out.count, 0) << c.cut;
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

TEST(RulePattern, EmptyInputAndCountZero) {
  // The empty text goes in as a null pointer with length 0. The second document has neither
  // last_serial nor cksum_ok, although the latter is required: with a count of 0 it is not asked
  // for.
  for (const std::string& doc : {std::string(), std::string("<data><rules><n_rule>0</n_rule></rules></data>")}) {
    Unpacked out;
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
  // The literal is passed with its length, 1 NUL plus the 7 characters of <data/>, because a
  // std::string built from it would stop at the NUL and be empty.
  out.rc = desempacota_rule("\0<data/>", 8, &out.rules, &out.count, &out.last_serial, &out.cksum);
  EXPECT_EQ(out.rc, REC_PARSE_ERROR);
  EXPECT_EQ(out.rules, nullptr);
}

TEST(RulePattern, DefaultsOfTheOptionalElements) {
  Unpacked out;
  unpack(rule_doc(kRequired), &out);
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(out.count, 1);
  const Rule& r = out.rules[0];
  EXPECT_EQ(r.action, 0);
  EXPECT_EQ(r.log, 1);
  EXPECT_EQ(r.peso, 10);
  EXPECT_EQ(r.enabled, 1);
  // Without a days element all 168 cells are 1, not just the first.
  for (const auto& day : r.week)
    for (unsigned char hour : day) EXPECT_EQ(hour, 1);
  EXPECT_EQ(out.last_serial, 5u);
  EXPECT_EQ(out.cksum, 0);
}

TEST(RulePattern, NamelessHostIsLeftOutOfTheEmbeddedDocumentAndItsCount) {
  Rule* in = alloc_array<Rule>(1);
  in->n_source_ents = 2;
  in->source_ents = alloc_array<Entity>(2);
  // A host without a name is what entity_written refuses when the flag is 0, and rules pack their
  // embedded entities that way.
  named(&in->source_ents[0], "", ENT_HOST);
  named(&in->source_ents[1], "lan", ENT_NETWORK);
  std::strcpy(in->group_name, "g");
  const std::string doc = pack(in, 1);
  expect_well_formed(doc);
  // The rule's own n_source_ents still says 2, since it is written from the member, while the
  // embedded n_entity counts what passed the filter.
  EXPECT_NE(doc.find("<n_source_ents>2</n_source_ents><source_ents><xml_version>1.0</xml_version><xml_data><data>"
                     "<Entities><n_entity>1</n_entity><entity><name>lan</name>"),
            std::string::npos)
      << doc;
  Unpacked out;
  unpack(doc, &out);
  ASSERT_EQ(out.rc, 0);
  ASSERT_EQ(out.count, 1);
  // The reader replaces the 2 by the 1 of the embedded document. Keeping 2 would let the release
  // walk past the end of the array.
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
  // Here both entities are in the document and n_entity is 2, so the drop to 1 comes from
  // entity_kept and not from the writer.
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
  // A negative count leaves n_entity out altogether, which is different from a count of 0.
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

// The first two cases show a missing and a zero banda_volta both taking 500 from banda; the third
// shows that given values win, and that queue_unit may be negative.
TEST(RulePattern, PipeDefaults) {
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
  // The member that supplies the default is itself required, so a pipe with neither bandwidth
  // fails.
  EntityRead missing(entity("p", ENT_PIPE, "<pipe_nr>1</pipe_nr>"), 1);
  EXPECT_EQ(missing.rc, REC_NAME_NOT_FOUND);
  EXPECT_EQ(missing.ents, nullptr);
}

TEST(RulePattern, CountryListKeepsItsFirstFifteenCodes) {
  std::string codes;
  // Seventeen codes, "AZ" to "QZ". The fifteenth is "OZ", so "PZ" and "QZ" are the ones that must
  // go.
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
  // The closing tag straight after "OZ" shows that the last slot is written and that nothing
  // follows it, even with the fixed array completely full.
  EXPECT_NE(doc.find("<geo>OZ</geo></entity>"), std::string::npos) << doc;
}

TEST(RulePattern, ReaderDropsAndTextEnumeration) {
  // The count of 6 is the number of elements in the text, including those about to be dropped. The
  // nameless network, the reserved type and type 31 go; q1, q2 and g stay, in their order.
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
  // "hourly" is not in the enumeration table, so the default takes its place and the entity is
  // kept.
  EXPECT_EQ(r.ents[1].u.quota.type, ENT_QUOTA_DAILY);
  // A set_size of 0 needs no set_names element, although that row is required, and leaves no array
  // allocated.
  EXPECT_EQ(r.ents[2].u.set.set_name, nullptr);

  // No count was given, so the host in the text is not read, and this still counts as success.
  EntityRead no_count(entity("a", ENT_HOST, "<ip>1</ip>"));
  EXPECT_EQ(no_count.rc, 0);
  EXPECT_EQ(no_count.n, 0);
  EXPECT_EQ(no_count.ents, nullptr);

  // The one entity that could be read is released again when the second is not found.
  EntityRead short_by_one(entity("a", ENT_HOST, "<ip>1</ip>"), 2);
  EXPECT_EQ(short_by_one.rc, REC_INVALID_DEEP);
  EXPECT_EQ(short_by_one.ents, nullptr);
  EXPECT_EQ(short_by_one.n, 0);

  // set_size promises two members and one is there, so the whole document is refused instead of
  // leaving the array partly filled.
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
TEST(RulePattern, MemberNamesByIdAreCutToThirtySixCharactersOnWriting) {
  Entity* e = alloc_array<Entity>(1);
  named(e, "by id", ENT_GROUP);
  e->flags = ENT_FLAG_MEMBER_IDS;
  e->u.set.set_size = 1;
  auto* ids = alloc_array<ent_set_id>(1);
  // With no zero byte in the slot, the writer has to find the end of the name by itself instead of
  // running into the memory after it.
  std::memset(ids[0].name, 'n', sizeof(ids[0].name));  // no terminator
  e->u.set.set_name = reinterpret_cast<char*>(ids);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_entidade_ex(&text, &len, e, 1, 0), 0);
  const std::string doc = take(text, len);
  // The tags on both sides of the name pin its length to exactly 36.
  EXPECT_NE(doc.find("<name>" + std::string(36, 'n') + "</name></set_name>"), std::string::npos) << doc;
  libera_entidade(e, 1);
}

// Whichever allocation of the record memory fails along an unpack of the
// full document, nothing is left to the caller and the leak checker sees
// nothing forgotten: the release of every part is its table.
unsigned long g_fail_at = 0;
// Returning true lets the allocation go on; the call whose number equals g_fail_at is the one
// refused.
bool fail_nth(unsigned long call) { return call != g_fail_at; }

TEST(RulePattern, AllocationFailureAtEveryStepReleasesThroughTheTables) {
  Rule* in = make_rules();
  // The document is built before any hook is set, so the failures fall on the unpack alone.
  const std::string doc = pack(in, 2);
  libera_rule(in, 2);
  int failures = 0;
  // There is no upper limit: each round fails one call later, and the loop ends when the unpack
  // needs fewer calls than g_fail_at and succeeds. This relies on calls being numbered from 1
  // again each time the hook is set.
  for (g_fail_at = 1;; g_fail_at++) {
    Unpacked out;
    rec_set_alloc_hook(fail_nth);
    unpack(doc, &out);
    // The hook comes off before the checks, so no later allocation in the test can be refused by
    // it.
    rec_set_alloc_hook(nullptr);
    if (out.rc == 0) break;
    EXPECT_EQ(out.rc, REC_OUT_OF_MEMORY) << g_fail_at;
    EXPECT_EQ(out.rules, nullptr);
    EXPECT_EQ(out.count, 0);
    failures++;
  }
  // The rule array, three entity arrays, two member arrays, the LDAP
  // settings and three file-type nodes.
  EXPECT_GE(failures, 10);
}

}  // namespace
