// Client-security and SSL rules as tables, and the conversion of SSL rules
// kept as filter rules.
#include "records/profiles/profile_rules_doc.h"

#include <bit>
#include <cstring>
#include <string>

#include "records/core/rule_doc.h"
#include "records/engine/entlist.h"
#include "records/engine/recmem.h"
#include "records/libera.h"

// The document carries the platform descriptor as its 16 bytes in
// little-endian order, which is how this machine holds them.
static_assert(std::endian::native == std::endian::little);

namespace {

// Both numbers are required: an item without its state could not be told from one that asks for
// state 0.
constexpr RecField kSecurityItemRows[] = {
    RF_NUM(security_rule_item, id, "id", RF_REQ, 0),
    RF_NUM(security_rule_item, state, "state", RF_REQ, 0),
};
constexpr RecTable kSecurityItemTable = REC_TABLE(security_rule_item, kSecurityItemRows);
// The items are an array counted by the rule's own n_itens. A rule with n_itens at 2 and a NULL
// itens fails with null_rc instead of being written as a rule without items.
constexpr RecRepeatSpec kSecurityItems{.elem = &kSecurityItemTable,
                                       .store = RS_ARRAY,
                                       .count_off = REC_OFF(security_rule, n_itens),
                                       .count_kind = REC_KIND(security_rule, n_itens),
                                       .null_rc = REC_NULL_POINTER};

// The hour grid is stored under the element name days although the field is week, here and in the
// SSL rows. The element names are the stored format: renaming one would leave existing documents
// without that value.
constexpr RecField kSecurityRows[] = {
    RF_BLOCK(security_rule, plat, "plat", RF_REQ, 0),
    RF_TEXT(security_rule, plat_str_filter, "plat_str_filter", RF_REQ),
    RF_NUM(security_rule, log, "log", RF_REQ, 0),
    RF_NUM(security_rule, inherited, "inherited", RF_REQ, 0),
    RF_NUM(security_rule, accept, "accept", RF_REQ, 0),
    RF_NUM(security_rule, enabled, "enabled", RF_REQ, 0),
    RF_BLOCK(security_rule, week, "days", 0, 1),
    RF_NUM(security_rule, n_itens, "n_itens", RF_REQ, 0),
    RF_REPEAT(security_rule, itens, "itens/item", 0, kSecurityItems),
};
constexpr RecTable kSecurityTable = REC_TABLE(security_rule, kSecurityRows);

// A list without names is written as size 0 and reads back as NULL; a
// size that is not 0 requires its data.
constexpr vku16 kSslListForm = RL_EMPTY_AS_ZERO | RL_SIZE_OPTIONAL | RL_NEGATIVE_OOM;
// Each of the three lists has a size element of its own, so one can be absent while the others are
// read.
constexpr RecListSpec kDest{"dest_size", kSslListForm};
constexpr RecListSpec kServices{"services_size", kSslListForm};
constexpr RecListSpec kBindServices{"bind_services_size", kSslListForm};

// Only action and type are required. A rule that lacks the other numbers reads as log 1, enabled
// 1, herdada 0 and flags 0.
constexpr RecField kSslRows[] = {
    RF_NUM(Rule_ssl, action, "action", RF_REQ, 0),
    RF_NUM(Rule_ssl, log, "log", 0, 1),
    RF_NUM(Rule_ssl, enabled, "enabled", 0, 1),
    RF_NUM(Rule_ssl, type, "type", RF_REQ, 0),
    RF_NUM(Rule_ssl, herdada, "herdada", 0, 0),
    RF_TEXT(Rule_ssl, comment, "comment", 0),
    RF_BLOCK(Rule_ssl, week, "days", 0, 1),
    RF_NUM(Rule_ssl, flags, "flags", 0, 0),
    RF_ENTLIST(Rule_ssl, dest_ents, "dest", 0, kDest),
    RF_ENTLIST(Rule_ssl, services, "services", 0, kServices),
    RF_ENTLIST(Rule_ssl, bind_services, "bind_services", 0, kBindServices),
};
constexpr RecTable kSslTable = REC_TABLE(Rule_ssl, kSslRows);

// The names of entities as an entity-name list; no entities give an empty
// list.
char* names_of(const Entity* ents, int n) {
  // Each name is followed by its NUL, so the entities web and ftp give the eight bytes of "web",
  // NUL, "ftp", NUL.
  std::string names;
  for (int i = 0; ents != nullptr && i < n; i++) {
    // The search is bounded by the field, so a name that fills it without a NUL is still taken
    // whole and no further.
    size_t len = strnlen(ents[i].name, sizeof(ents[i].name));
    if (len == 0) continue;  // an empty name would end the list
    names.append(ents[i].name, len);
    names.push_back('\0');
  }
  // Also called with size 0 when there are no names, since the caller takes NULL to mean that
  // memory ran out, not that the list is empty.
  char* list = ent_list_alloc(names.size());
  if (list != nullptr && !names.empty()) std::memcpy(list, names.data(), names.size());
  return list;
}

// The SSL rule a filter rule of the older form stands for.
int from_filter_rule(const Rule& f, Rule_ssl* s) {
  // The target must come in zeroed: bind_services and flags have no counterpart set here and keep
  // their NULL and 0.
  s->enabled = 1;
  s->type = 0;
  s->log = f.log;
  s->action = f.action;
  s->herdada = f.herdada;
  // The size is that of the target, 7 * 24 = 168 bytes, so the filter rule's grid must be at least
  // that large.
  std::memcpy(s->week, f.week, sizeof(s->week));
  // Leaves room for the NUL in the 55-byte field: an 80-character comment keeps its first 54
  // characters and the NUL goes to index 54.
  size_t n = strnlen(f.comment, sizeof(s->comment) - 1);
  std::memcpy(s->comment, f.comment, n);
  s->comment[n] = '\0';
  // Both lists are made before either is checked. If one fails, the other stays in the rule, and
  // the caller releases it along with the array.
  s->dest_ents = names_of(f.dest_ents, f.n_dest_ents);
  s->services = names_of(f.services, f.n_services);
  return s->dest_ents != nullptr && s->services != nullptr ? REC_OK : REC_OUT_OF_MEMORY;
}

}  // namespace

// The same description serves packing, unpacking and libera_rule_security, so a change to its rows
// reaches all three.
const RecDocSpec kRuleSecurityDoc{
    .collection = "rules_security", .item = "rule", .count_name = "n_rule", .rows = &kSecurityTable};
const RecDocSpec kRuleSslDoc{.collection = "rules_ssl", .item = "rule", .count_name = "n_rule", .rows = &kSslTable};

int empacota_rule_security(char** text, int* len, const security_rule* rules, vku16 count) {
  return rec_pack(&kRuleSecurityDoc, text, len, rules, count, nullptr);
}

int desempacota_rule_security(const char* text, int len, security_rule** rules, vku16* count) {
  return rec_unpack_array(&kRuleSecurityDoc, text, len, rules, count);
}

int empacota_rule_ssl(char** text, int* len, const Rule_ssl* rules, vki32 count) {
  return rec_pack(&kRuleSslDoc, text, len, rules, count, nullptr);
}

int desempacota_rule_ssl(const char* text, int len, Rule_ssl** rules, vki32* count) {
  return rec_unpack_array(&kRuleSslDoc, text, len, rules, count);
}

int desempacota_rule_ssl_compat(const char* text, int len, Rule_ssl** rules, vki32* count) {
  // The out values are cleared before the text is looked at, so every later return except the
  // final one leaves NULL and 0.
  if (rules == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  *rules = nullptr;
  *count = 0;
  if (text == nullptr || len <= 0 || text[0] == '\0') return REC_OK;
  Rule* filter = nullptr;
  int n = 0;
  vku32 last_serial = 0;
  int rc = desempacota_rule(text, len, &filter, &n, &last_serial, nullptr);
  // Nothing is released on this path, so it relies on the reader handing back no array when it
  // fails or finds no rules.
  if (rc != REC_OK || n == 0) return rc;
  // Zeroed memory matters beyond the defaults: slots the conversion never reaches hold NULL lists,
  // which lets the whole array be released after a failure.
  auto* ssl = static_cast<Rule_ssl*>(rec_calloc(static_cast<size_t>(n), sizeof(Rule_ssl)));
  if (ssl == nullptr) rc = REC_OUT_OF_MEMORY;
  // Stops at the first failure. With five rules and a failure at index 2, slots 3 and 4 stay
  // zeroed.
  for (int i = 0; ssl != nullptr && i < n && rc == REC_OK; i++) rc = from_filter_rule(filter[i], &ssl[i]);
  // The filter rules go whatever happened; the SSL rules hold copies.
  const int converted = n;
  // The count goes in by address and may be changed by the call, which is why it was saved in
  // converted first.
  libera_rule(&filter, &n);
  if (rc != REC_OK) {
    // The full count is given even if the conversion stopped midway, so that the lists of the
    // rules already converted are released too.
    rec_release(&kRuleSslDoc, ssl, converted);
    return rc;
  }
  *rules = ssl;
  *count = converted;
  return REC_OK;
}
