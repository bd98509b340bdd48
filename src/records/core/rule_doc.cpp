/*
 * Maps filter rules and a bare digest to and from XML documents by means of field tables. A rule
 * embeds three entity documents, for sources, destinations and services, each described by the
 * entity table. Values that belong to the whole rule collection travel in a separate head record,
 * which the public functions fill from or copy to their arguments. The digest is a document with a
 * single record and no item list.
 */
#include "records/core/rule_doc.h"

#include "records/core/entity_doc.h"

namespace {

// Entity lists are written with nameless networks, hosts and groups left
// out; the reader takes each document's own count.
constexpr RecEmbedSpec kSourceEnts = REC_EMBED_SPEC(kEntityDoc, Rule, n_source_ents, RE_COUNT_FROM_DOC, 0);
constexpr RecEmbedSpec kDestEnts = REC_EMBED_SPEC(kEntityDoc, Rule, n_dest_ents, RE_COUNT_FROM_DOC, 0);
// The count member here is an unsigned short, unlike the two int counts above.
constexpr RecEmbedSpec kServices = REC_EMBED_SPEC(kEntityDoc, Rule, n_services, RE_COUNT_FROM_DOC, 0);

// The flow number is one member under two element names. Writing emits both flow_nr and reserved;
// reading takes flow_nr and turns to reserved when it is absent, so the second row must not read.
// Missing values are not always 0: log becomes 1, peso 10, and the hours of the week 1, meaning
// on.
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

// The values of the whole collection.
struct rule_head {
  vku32 last_serial;
  int cksum_ok;
};
// Order matters: kHeadNoCksum uses only the first row, so last_serial has to stay there.
constexpr RecField kHeadRows[] = {
    RF_NUM(rule_head, last_serial, "last_serial", 0, 0),
    RF_NUM(rule_head, cksum_ok, "cksum_ok", RF_REQ, 0),
};
constexpr RecTable kHeadTable = REC_TABLE(rule_head, kHeadRows);
// A reader that is not asked for the checksum flag does not look for it.
constexpr RecTable kHeadNoCksum{kHeadRows, 1, sizeof(rule_head)};

struct hash_rec {
  vku8* value;
  int length;
};
constexpr RecBytesSpec kValue = REC_BYTES_SPEC(hash_rec, length, "length");
constexpr RecField kHashRows[] = {
    RF_BYTES(hash_rec, value, "value", RF_REQ, kValue),
    RF_NUM(hash_rec, length, "length", RF_NO_READ, 0),
};
constexpr RecTable kHashTable = REC_TABLE(hash_rec, kHashRows);
// With neither item nor count name, the collection holds one record directly.
const RecDocSpec kHashDoc{.collection = "hash", .rows = &kHashTable};

}  // namespace

constexpr RecTable kRuleTableDef = REC_TABLE(Rule, kRuleRows);
const RecTable kRuleTable = kRuleTableDef;
const RecDocSpec kRuleDoc{.collection = "rules",
                          .item = "rule",
                          .count_name = "n_rule",
                          .rows = &kRuleTable,
                          .head = &kHeadTable,
                          .flags = RD_NUL_IS_TEXT};

namespace {
const RecDocSpec kRuleDocNoCksum{.collection = "rules",
                                 .item = "rule",
                                 .count_name = "n_rule",
                                 .rows = &kRuleTable,
                                 .head = &kHeadNoCksum,
                                 .flags = RD_NUL_IS_TEXT};
}  // namespace

int empacota_rule(char** text, int* len, const Rule* rules, int count, vku32 last_serial, int cksum_ok) {
  rule_head head{last_serial, cksum_ok};
  return rec_pack(&kRuleDoc, text, len, rules, count, &head);
}

int desempacota_rule(const char* text, int len, Rule** rules, int* count, vku32* last_serial, int* cksum_ok) {
  if (rules == nullptr || count == nullptr || last_serial == nullptr) return REC_INVALID_PARAMETER;
  rule_head head{0, 1};  // what empty input and a count of 0 leave
  void* out = nullptr;
  // The choice of document decides whether cksum_ok is looked for at all; it is a required
  // element, so a caller passing null also accepts documents that lack it.
  int rc = rec_unpack(cksum_ok != nullptr ? &kRuleDoc : &kRuleDocNoCksum, text, len, &out, count, &head);
  *rules = static_cast<Rule*>(out);
  *last_serial = head.last_serial;
  // The flag is reported as 0 on failure, so the initial 1 in head cannot pass for a good
  // checksum.
  if (cksum_ok != nullptr) *cksum_ok = rc == REC_OK ? head.cksum_ok : 0;
  return rc;
}

int empacota_hash(char** text, int* len, const vku8* digest, int count) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  // No digest is a success with a null text and length 0, so callers must check the text and not
  // just the result.
  if (digest == nullptr || count <= 0) return REC_OK;
  // The cast is needed because the same record also serves the reader, which fills in the pointer.
  hash_rec rec{const_cast<vku8*>(digest), count};
  return rec_pack_one(&kHashDoc, text, len, &rec);
}

int desempacota_hash(const char* text, int len, vku8** digest, int* count) {
  if (digest == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  *digest = nullptr;
  *count = 0;
  // Zeroed so that an absent value shows as null. On success the buffer passes to the caller; on
  // failure the outputs keep the null and 0 set above.
  hash_rec rec{};
  int rc = rec_unpack_one(&kHashDoc, text, len, &rec);
  if (rc != REC_OK) return rc;
  *digest = rec.value;
  *count = rec.value != nullptr ? rec.length : 0;
  return REC_OK;
}
