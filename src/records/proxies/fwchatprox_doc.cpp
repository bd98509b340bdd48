// The instant-messaging proxy's documents as tables.  Name lists (rule
// sources, destinations, file types, services and access passports) travel
// as one element per name, each holding `name`, with their count after.
#include "records/proxies/fwchatprox_doc.h"

#include <array>
#include <utility>

#include "records/core/entity.h"
#include "records/engine/recmem.h"

namespace {

// Set on all eight documents of the messenger, so a text that starts with NUL goes to the parser
// and fails with -2 instead of passing for empty input.
constexpr vku32 kNoEmptyText = RD_NUL_IS_TEXT;
// Taken from the service record itself, so the names a rule lists stay as wide as the names they
// refer to when that member changes size.
constexpr size_t kServiceNameSize = sizeof(fwchatprox_service::name);

// ---- the profile part

struct serial_slot {
  // The sole member, so a slot has the size of one vki32 and an array of serials can be described
  // by a table like any other record.
  vki32 serial;
};
constexpr RecField kSerialRows[] = {RF_NUM(serial_slot, serial, "serial", RF_REQ, 0)};
constexpr RecTable kSerial = REC_TABLE(serial_slot, kSerialRows);
// The length of the array lives in the profile's own `n_rules`, reached by offset and integer
// kind. That member also has its own row, which stands ahead of the repeat in kProfRows.
constexpr RecRepeatSpec kSerials{.elem = &kSerial,
                                 .store = RS_ARRAY,
                                 .count_off = REC_OFF(fwchatprox_prof, n_rules),
                                 .count_kind = REC_KIND(fwchatprox_prof, n_rules)};
// The last argument of a number row is the value used when the element is missing. A profile
// without `flags` therefore reads as CLFWCHATPROX_PROF_FLAGS_BLOCKED and not as 0.
constexpr RecField kProfRows[] = {
    RF_NUM(fwchatprox_prof, flags, "flags", 0, CLFWCHATPROX_PROF_FLAGS_BLOCKED),
    RF_NUM(fwchatprox_prof, version_block, "version_block", 0, 0),
    RF_NUM(fwchatprox_prof, n_rules, "n_rules", 0, 0),
    RF_REPEAT(fwchatprox_prof, rules, "rule", 0, kSerials),
};

// ---- rules

constexpr RecListSpec kSrcEnts{"n_src_ents", RL_ITEMS | RL_SIZE_AFTER, "name", ENT_NAME_SIZE};
// Destinations are written a second time under their older name, for older
// readers, and read from it when the newer count is missing.
constexpr RecListSpec kDstEnts{"n_dst_ents", RL_ITEMS | RL_SIZE_AFTER | RL_ALT_TWIN, "name", ENT_NAME_SIZE,
                               "n_source_ents"};
constexpr RecListSpec kFileEnts{"n_file_ent", RL_ITEMS | RL_SIZE_AFTER, "name", ENT_NAME_SIZE};
// The width differs from the entity lists above: names here are stored kServiceNameSize bytes
// apart, not ENT_NAME_SIZE, so code that walks `services` must step by the service width.
constexpr RecListSpec kServiceNames{"n_services", RL_ITEMS | RL_SIZE_AFTER, "name", kServiceNameSize};
// `daily_limit` tells older readers the minutes a day the rule allows:
// all of them for an accepting rule, none for a blocking one.
constexpr RecEnumName kDailyLimits[] = {{0, "0"}, {1, "1440"}};
// Written from `accept`: 1 goes out as 1440, which is 24 times 60 minutes, and 0 goes out as 0. No
// other value has a name in the table.
constexpr RecEnumSpec kDailyLimit = REC_ENUM_SPEC(kDailyLimits);

// Two rows share the member `accept`. The `accept` row is read and written, while `daily_limit` is
// marked RF_NO_READ, so a limit found in a document cannot change what the rule does. Only
// `serial_number` is required; a rule without `enabled` gets 2 and one without `accept` gets 1.
constexpr RecField kRuleRows[] = {
    RF_NUM(fwchatprox_rule, serial_number, "serial_number", RF_REQ, 0),
    RF_NUM(fwchatprox_rule, enabled, "enabled", 0, 2),
    RF_ENTLIST(fwchatprox_rule, src_ents, "src_ent", 0, kSrcEnts),
    RF_ALT(RF_ENTLIST(fwchatprox_rule, dst_ents, "dst_ent", 0, kDstEnts), "source_ent"),
    RF_BLOCK(fwchatprox_rule, week, "days", 0, 1),
    RF_NUM(fwchatprox_rule, accept, "accept", 0, 1),
    RF_TEXT(fwchatprox_rule, quota_ent, "quota_ent", 0),
    RF_NUM(fwchatprox_rule, flags, "flags", 0, 0),
    RF_ENUM(fwchatprox_rule, accept, "daily_limit", RF_NO_READ, 1, kDailyLimit),
    RF_ENTLIST(fwchatprox_rule, file_ents, "file_ent", 0, kFileEnts),
    RF_ENTLIST(fwchatprox_rule, services, "service", 0, kServiceNames),
    RF_NUM(fwchatprox_rule, log, "log", 0, CLFWCHATPROX_NONE),
};
// The table carries the size of the whole rule, including members that have no row. One of these
// is `next`, which never appears in the document and is set through the link offset in
// kMsnRuleDoc.
constexpr RecTable kRuleTable = REC_TABLE(fwchatprox_rule, kRuleRows);

// Holds the value that belongs to the whole list and not to one rule. It lives on the stack of the
// rule packer and reader, which copy the number in and out.
struct rules_head {
  vki32 last_serial;
};
constexpr RecField kRulesHeadRows[] = {RF_NUM(rules_head, last_serial, "last_serial", 0, 0)};
constexpr RecTable kRulesHead = REC_TABLE(rules_head, kRulesHeadRows);

// ---- users and services

constexpr RecField kUserRows[] = {
    RF_NUM(fwchatprox_user, rule_serial, "serial", RF_REQ, 0),
    RF_TEXT(fwchatprox_user, name, "name", RF_REQ),
    RF_TEXT(fwchatprox_user, auth_name, "auth_name", 0),
    RF_NUM(fwchatprox_user, last_ip, "last_ip", 0, 0),
    RF_NUM(fwchatprox_user, time, "time", 0, 0),
};
// The texts are held inside the record, so an array of users owns nothing further and a single
// rec_free releases it.
constexpr RecTable kUserTable = REC_TABLE(fwchatprox_user, kUserRows);
// All four elements are required, while a user may lack `auth_name`, `last_ip` and `time`. Neither
// document carries RD_DROP_BAD, the flag that lets the FTP contexts skip a bad item and keep the
// rest.
constexpr RecField kServiceRows[] = {
    RF_NUM(fwchatprox_service, icon, "icon", RF_REQ, 0),
    RF_TEXT(fwchatprox_service, name, "name", RF_REQ),
    RF_TEXT(fwchatprox_service, string, "string", RF_REQ),
    RF_TEXT(fwchatprox_service, description, "description", RF_REQ),
};
constexpr RecTable kServiceTable = REC_TABLE(fwchatprox_service, kServiceRows);

// ---- message texts: 15 owned texts of 900 bytes, each under its title

struct msn_texts {
  char* text[MSN_MSG_ARRAY_LEN];
};
static_assert(sizeof(msn_texts) == MSN_MSG_ARRAY_LEN * sizeof(char*));
struct msn_text {
  // An inline buffer, so the size of this record is the number of bytes allocated for each text.
  char text[MSN_MSG_TEXT_SIZE];
};

// Builds one row for each index, named by msg_titles[I]. The order of the titles thus decides
// which slot an element belongs to: swapping two titles would make existing documents load those
// two texts into each other's slots.
template <size_t... I>
constexpr std::array<RecField, sizeof...(I)> text_rows(std::index_sequence<I...>) {
  return {RF_TEXT(msn_text, text, msg_titles[I], 0)...};
}
constexpr auto kTextRows = text_rows(std::make_index_sequence<MSN_MSG_ARRAY_LEN>());
// Wraps each row in a table of its own with a row count of 1. The tables keep the addresses of the
// rows, so kTextRows has to be a lasting object at namespace scope and come first.
template <size_t... I>
constexpr std::array<RecTable, sizeof...(I)> text_tables(std::index_sequence<I...>) {
  return {RecTable{&kTextRows[I], 1, sizeof(msn_text)}...};
}
constexpr auto kTextTables = text_tables(std::make_index_sequence<MSN_MSG_ARRAY_LEN>());
// Each text hangs from the array as a record of its own, so the reader
// allocates all 15 whether or not the document holds them.
template <size_t... I>
constexpr std::array<RecField, sizeof...(I)> msg_rows(std::index_sequence<I...>) {
  // The name is empty because the sub-record adds no element of its own; the title comes from the
  // single row inside it.
  return {RF_SUBREC(msn_texts, text[I], "", 0, kTextTables[I])...};
}
// The last link of the chain: a message row points to its table in kTextTables, which points to
// its row in kTextRows. All three arrays must stay alive as long as kMsnMsgTable is used.
constexpr auto kMsgRows = msg_rows(std::make_index_sequence<MSN_MSG_ARRAY_LEN>());

// ---- settings, access list, antivirus

constexpr RecField kConfigRows[] = {
    RF_NUM(fwchatprox_config, process_max_fds, "process_max_fds", 0, 1024),
    RF_NUM(fwchatprox_config, proxy_messages_interval, "proxy_messages_interval", 0, 2),
    RF_NUM(fwchatprox_config, flags, "flags", 0, 1),
};
// A bare `msn_config` collection, which is what packing a missing record gives, reads back as
// 1024, 2 and 1.
constexpr RecTable kConfigTable = REC_TABLE(fwchatprox_config, kConfigRows);

constexpr RecListSpec kPassports{"n_passport_ents", RL_ITEMS | RL_SIZE_AFTER, "name", ENT_NAME_SIZE};
constexpr RecField kAccessRows[] = {
    RF_ENTLIST(fwchatprox_access, passports, "passport", 0, kPassports),
    RF_TEXT(fwchatprox_access, profile, "profile", 0),
    RF_NUM(fwchatprox_access, enabled, "enabled", 0, 1),
};
constexpr RecTable kAccessTable = REC_TABLE(fwchatprox_access, kAccessRows);

// An empty `server2` or `server3` is left out of the document, while `server1` is written even
// when empty. A missing `enabled` reads as 0 here, the opposite of an access entry, where it reads
// as 1.
constexpr RecField kAvRows[] = {
    RF_NUM(fwchatproxd_av_conf, enabled, "enabled", 0, 0),
    RF_NUM(fwchatproxd_av_conf, allow_errors, "allow_errors", 0, 0),
    RF_TEXT(fwchatproxd_av_conf, server1, "server1", 0),
    RF_TEXT(fwchatproxd_av_conf, server2, "server2", RF_OMIT_EMPTY),
    RF_TEXT(fwchatproxd_av_conf, server3, "server3", RF_OMIT_EMPTY),
    RF_TEXT(fwchatproxd_av_conf, password, "password", 0),
};
constexpr RecTable kAvTable = REC_TABLE(fwchatproxd_av_conf, kAvRows);

// There is no link offset, so the users form an array and the packer needs their number from the
// caller. The rules and the access list are chained through `next` and pass 0 instead.
const RecDocSpec kUserDoc{.collection = "msn_users",
                          .item = "user",
                          .count_name = "n_users",
                          .rows = &kUserTable,
                          .flags = RD_COUNT_OPTIONAL | RD_EMPTY_DOC | kNoEmptyText};
const RecDocSpec kServiceDoc{.collection = "msn_services",
                             .item = "service",
                             .count_name = "n_services",
                             .rows = &kServiceTable,
                             .flags = RD_COUNT_OPTIONAL | RD_EMPTY_DOC | kNoEmptyText};
// Without an item or count name the collection holds one record. kMsnMsgTable is defined further
// down, which is fine because only its address is taken here.
const RecDocSpec kMsgDoc{
    .collection = "msn_messages", .rows = &kMsnMsgTable, .flags = RD_EMPTY_DOC | RD_EMPTY_BARE | kNoEmptyText};
const RecDocSpec kConfigDoc{
    .collection = "msn_config", .rows = &kConfigTable, .flags = RD_EMPTY_DOC | RD_EMPTY_BARE | kNoEmptyText};
const RecDocSpec kAvDoc{
    .collection = "msn_av_config", .rows = &kAvTable, .flags = RD_EMPTY_DOC | RD_EMPTY_BARE | kNoEmptyText};

// Gives the typed readers a new record through the engine's untyped pointer.
template <typename T>
int unpack_new(const RecDocSpec* spec, const char* text, int len, T** out) {
  if (out == nullptr) return REC_INVALID_PARAMETER;
  void* rec = nullptr;
  int rc = rec_unpack_one_new(spec, text, len, &rec);
  *out = static_cast<T*>(rec);
  // The result is stored before the code is returned, so the caller's old pointer is overwritten
  // on failure too. It must not be the last reference to a live record.
  return rc;
}

}  // namespace

// Built as a constant first and then copied into the object the header declares, so the table is
// complete before any run-time initializer can look at it.
constexpr RecTable kMsnProfTableDef = REC_TABLE(fwchatprox_prof, kProfRows);
const RecTable kMsnProfTable = kMsnProfTableDef;
const RecDocSpec kMsnProfDoc{
    .collection = "msn_profile", .rows = &kMsnProfTable, .flags = RD_KEEP_ON_EMPTY | kNoEmptyText};
// RD_PREPEND reverses the list on reading: a document with rules 1, 2, 3 gives the list 3, 2, 1,
// and packing that list writes 3, 2, 1. A caller that needs the original order has to turn the
// list round.
const RecDocSpec kMsnRuleDoc{.collection = "msn_rules",
                             .item = "rule",
                             .count_name = "n_rules",
                             .count_first = false,
                             .rows = &kRuleTable,
                             .link_off = offsetof(fwchatprox_rule, next),
                             .head = &kRulesHead,
                             .flags = RD_EMPTY_DOC | RD_HEAD_ALWAYS | RD_PREPEND | kNoEmptyText};
// Without RD_PREPEND the entries A, B read back as A, B, so packing and reading keep their order.
const RecDocSpec kMsnAccessDoc{.collection = "msn_access",
                               .item = "access",
                               .count_name = "n_accesses",
                               .count_first = false,
                               .rows = &kAccessTable,
                               .link_off = offsetof(fwchatprox_access, next),
                               .flags = RD_EMPTY_DOC | kNoEmptyText};
const RecTable kMsnMsgTable{kMsgRows.data(), kMsgRows.size(), sizeof(msn_texts)};

int empacota_msn_prof(char** text, int* len, const fwchatprox_prof* prof) {
  return rec_pack_one(&kMsnProfDoc, text, len, prof);
}

// The record stays the caller's and only what hangs from it is allocated, which is why
// libera_msn_prof releases the fields and does not free the profile.
int desempacota_msn_prof(const char* text, int len, fwchatprox_prof* prof) {
  return rec_unpack_one(&kMsnProfDoc, text, len, prof);
}

int empacota_msn_rule(char** text, int* len, const fwchatprox_rule* first, vki32 last_serial) {
  rules_head head{last_serial};
  return rec_pack(&kMsnRuleDoc, text, len, first, 0, &head);
}

int desempacota_msn_rule(const char* text, int len, fwchatprox_rule** list, vki32* last_serial) {
  // Both pointers are checked up front because `last_serial` is read before parsing starts and
  // both are written afterwards, whatever the outcome.
  if (list == nullptr || last_serial == nullptr) return REC_INVALID_PARAMETER;
  // The head keeps the caller's value until the document gives one.
  rules_head head{*last_serial};
  void* recs = nullptr;
  int n = 0;
  int rc = rec_unpack(&kMsnRuleDoc, text, len, &recs, &n, &head);
  *list = static_cast<fwchatprox_rule*>(recs);
  *last_serial = head.last_serial;
  return rc;
}

int empacota_msn_user(char** text, int* len, const fwchatprox_user* users, int count) {
  return rec_pack(&kUserDoc, text, len, users, count, nullptr);
}

int desempacota_msn_user(const char* text, int len, fwchatprox_user** users, int* count) {
  return rec_unpack_array(&kUserDoc, text, len, users, count);
}

int empacota_msn_service(char** text, int* len, const fwchatprox_service* services, int count) {
  return rec_pack(&kServiceDoc, text, len, services, count, nullptr);
}

int desempacota_msn_service(const char* text, int len, fwchatprox_service** services, int* count) {
  return rec_unpack_array(&kServiceDoc, text, len, services, count);
}

// The array must have MSN_MSG_ARRAY_LEN slots, since there is a row for each of them.
int empacota_msn_messages(char** text, int* len, char* const* msgs) { return rec_pack_one(&kMsgDoc, text, len, msgs); }

// The result is one array of pointers plus a separate buffer for each text. Freeing the array
// alone would leak the buffers, so it goes to libera_msn_msgs.
int desempacota_msn_messages(const char* text, int len, char*** msgs) { return unpack_new(&kMsgDoc, text, len, msgs); }

int empacota_msn_config(char** text, int* len, const fwchatprox_config* conf) {
  return rec_pack_one(&kConfigDoc, text, len, conf);
}

int desempacota_msn_config(const char* text, int len, fwchatprox_config** conf) {
  return unpack_new(&kConfigDoc, text, len, conf);
}

int empacota_av_msn_config(char** text, int* len, const fwchatproxd_av_conf* conf) {
  return rec_pack_one(&kAvDoc, text, len, conf);
}

int desempacota_av_msn_config(const char* text, int len, fwchatproxd_av_conf** conf) {
  return unpack_new(&kAvDoc, text, len, conf);
}

int empacota_msn_access(char** text, int* len, const fwchatprox_access* first) {
  return rec_pack(&kMsnAccessDoc, text, len, first, 0, nullptr);
}

int desempacota_msn_access(const char* text, int len, fwchatprox_access** list) {
  if (list == nullptr) return REC_INVALID_PARAMETER;
  void* recs = nullptr;
  int n = 0;
  // The count is demanded by the engine but not passed on; callers find the end of the list by its
  // links. No head record is given because this document has none.
  int rc = rec_unpack(&kMsnAccessDoc, text, len, &recs, &n, nullptr);
  *list = static_cast<fwchatprox_access*>(recs);
  return rc;
}
