/*
 * Describes the NAT-rule document as nested tables and converts arrays of rules to text and back
 * through them. Each rule row names a member and its element; the entity members go further, into
 * the entity document, which is embedded once per list and once for the virtual entity. The two
 * functions at the end only pass the shared description to the record engine, so the format is
 * changed in the tables and not in code.
 */
#include "records/core/conv_doc.h"

#include "records/core/entity_doc.h"

namespace {

// Each entity list is written with exactly the entities the entity reader
// keeps, and its count is the number written, so a saved NAT table always
// reads back; the reader refuses a count that differs from its document.
// Services missing while their count says otherwise leave the rule without
// services.
constexpr RecEmbedSpec kSourceEnts{.doc = &kEntityDoc,
                                   .count_off = REC_OFF(Conv_rule_def, n_source_ents),
                                   .count_kind = REC_KIND(Conv_rule_def, n_source_ents),
                                   .policy = RE_COUNT_MUST_MATCH,
                                   .pack_flag = 0,
                                   .count_name = "n_source_ents",
                                   .kept_only = true};
constexpr RecEmbedSpec kDestEnts{.doc = &kEntityDoc,
                                 .count_off = REC_OFF(Conv_rule_def, n_dest_ents),
                                 .count_kind = REC_KIND(Conv_rule_def, n_dest_ents),
                                 .policy = RE_COUNT_MUST_MATCH,
                                 .pack_flag = 0,
                                 .count_name = "n_dest_ents",
                                 .kept_only = true};
constexpr RecEmbedSpec kServices{.doc = &kEntityDoc,
                                 .count_off = REC_OFF(Conv_rule_def, n_services),
                                 .count_kind = REC_KIND(Conv_rule_def, n_services),
                                 .policy = RE_COUNT_MUST_MATCH,
                                 .pack_flag = 0,
                                 .count_name = "n_services",
                                 .kept_only = true,
                                 .missing_ok = true};
// The virtual entity is always written; a document that yields none leaves
// it zero-filled.
constexpr RecEmbedSpec kVirtual = REC_EMBED_ONE_SPEC(kEntityDoc, 0);

constexpr RecField kBalVirtRows[] = {
    RF_TEXT(Conv_bal_virt, ent, "ent", RF_REQ),
    RF_TEXT(Conv_bal_virt, link, "link", RF_REQ),
};
constexpr RecTable kBalVirt = REC_TABLE(Conv_bal_virt, kBalVirtRows);
// No count name is given here, unlike in the entity lists: the count travels through the separate
// `n_bal_virts` row of the rule table. A rule with 3 targets has `n_bal_virts` 3 and three
// `bal_virt` elements inside `bal_virts`.
constexpr RecRepeatSpec kBalVirts{.elem = &kBalVirt,
                                  .store = RS_ARRAY,
                                  .count_off = REC_OFF(Conv_rule_def, n_bal_virts),
                                  .count_kind = REC_KIND(Conv_rule_def, n_bal_virts)};

// The last argument of a number row is the value taken when the element is missing, so a rule
// without `enabled` reads as 0. The entity counts have no rows of their own because their embed
// specs name and locate them.
constexpr RecField kConvRows[] = {
    RF_EMBED(Conv_rule_def, source_ents, "source_ents", RF_REQ, kSourceEnts),
    RF_EMBED(Conv_rule_def, dest_ents, "dest_ents", RF_REQ, kDestEnts),
    RF_EMBED_ONE(Conv_rule_def, ent_virtual, "ent_virtual", RF_REQ, kVirtual),
    RF_TEXT(Conv_rule_def, comment, "comment", 0),
    RF_NUM(Conv_rule_def, tipo_conv, "tipo_conv", 0, 0),
    RF_NUM(Conv_rule_def, enabled, "enabled", 0, 0),
    RF_EMBED(Conv_rule_def, services, "services", RF_REQ, kServices),
    RF_BLOCK(Conv_rule_def, pesos, "pesos", 0, 1),
    RF_NUM(Conv_rule_def, alg_bal, "alg_bal", 0, 0),
    RF_NUM(Conv_rule_def, alg_mon, "alg_mon", 0, 0),
    RF_NUM(Conv_rule_def, persist_t, "persist_t", 0, 0),
    RF_TEXT(Conv_rule_def, url_mon, "url_mon", 0),
    RF_NUM(Conv_rule_def, n_bal_virts, "n_bal_virts", 0, 0),
    RF_REPEAT(Conv_rule_def, bal_virts, "bal_virts/bal_virt", RF_REQ, kBalVirts),
    RF_TEXT(Conv_rule_def, policy, "policy", 0),
};

}  // namespace

const RecTable kConvTable = REC_TABLE(Conv_rule_def, kConvRows);
const RecDocSpec kConvDoc{
    .collection = "convRules", .item = "convRule", .count_name = "n_convRule", .rows = &kConvTable};

// The counts in the text can be lower than those in the rules: with `n_source_ents` 3 and one
// entity the reader would drop, the document carries 2 entities and the count 2.
int empacota_conv(char** text, int* len, const Conv_rule_def* rules, int count) {
  return rec_pack(&kConvDoc, text, len, rules, count, nullptr);
}

// One bad list fails the whole array, not just its rule: a source count of 3 over a document that
// yields 2 entities makes the call fail.
int desempacota_conv(const char* text, int len, Conv_rule_def** rules, int* count) {
  return rec_unpack_array(&kConvDoc, text, len, rules, count);
}
