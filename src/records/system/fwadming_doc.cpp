// The session, configuration-table list, online-tag and wizard documents as
// tables.
#include "records/engine/recfield.h"
#include "records/system/fwadming.h"

namespace {

using S = sessao_def;

// Older peers send the session without the elements added later; those
// read as zero and empty.
constexpr RecField kSessaoRows[] = {
    RF_NUM(S, timeout, "timeout", RF_REQ, 0),
    RF_NUM(S, versao, "versao", RF_REQ, 0),
    RF_NUM(S, subversao, "subversao", 0, 0),
    RF_NUM(S, release, "release", RF_REQ, 0),
    RF_NUM(S, corr_level, "corr_level", RF_REQ, 0),
    RF_NUM(S, plataforma, "plataforma", RF_REQ, 0),
    RF_NUM(S, plataforma_hw, "plataforma_hw", RF_REQ, 0),
    RF_NUM(S, flags1, "flags1", RF_REQ, 0),
    RF_NUM(S, fuso, "fuso", RF_REQ, 0),
    RF_TEXT(S, nome, "nome", RF_REQ),
    RF_NUM(S, nivel, "nivel", RF_REQ, 0),
    RF_NUM(S, flags2, "flags2", RF_REQ, 0),
    RF_NUM(S, ip_firewall, "ip_firewall", RF_REQ, 0),
    RF_NUM(S, ip_cliente, "ip_cliente", RF_REQ, 0),
    RF_NUM(S, gui_date_required, "gui_date_required", RF_REQ, 0),
    RF_NUM(S, ipv6_enabled, "ipv6_enabled", 0, 0),
    RF_TEXT(S, ip_firewall_str, "ip_firewall_str", 0),
    RF_TEXT(S, ip_cliente_str, "ip_cliente_str", 0),
    RF_NUM(S, last_patch_applied, "last_patch_applied", 0, 0),
    RF_TEXT(S, hotfixes, "hotfixes", 0),
    RF_NUM(S, beta, "beta", 0, 0),
    RF_NUM(S, platform.platform, "platform", 0, 0),
    RF_NUM(S, platform.os_ver, "platform_os", 0, 0),
    RF_NUM(S, language, "language", 0, 0),
    RF_NUM(S, sys_type, "sys_type", 0, 0),
};
constexpr RecTable kSessaoTable = REC_TABLE(S, kSessaoRows);
// Neither an item name nor a count name is given, because the document holds one record and not a
// list. The flags carry the contract stated in the header: a NULL record still packs, empty input
// leaves the caller's record alone, and a failed read keeps the fields already taken.
constexpr RecDocSpec kSessaoDoc{
    .collection = "sessao",
    .rows = &kSessaoTable,
    .flags = RD_INDENTED | RD_EMPTY_DOC | RD_EMPTY_BARE | RD_KEEP_ON_EMPTY | RD_KEEP_PARTIAL};

using T = fwadming_table_list;
// Rows name their members, so the element order here is free of the struct's: the name goes second
// and atu_tag before req_tag, although the struct declares them the other way round.
constexpr RecField kTableRows[] = {
    RF_NUM(T, product_id, "product_id", RF_REQ, 0), RF_TEXT(T, xml_conf_name, "xml_conf_name", RF_REQ),
    RF_NUM(T, atu_tag, "atu_tag", RF_REQ, 0),       RF_NUM(T, req_tag, "req_tag", RF_REQ, 0),
    RF_NUM(T, flags, "flags", RF_REQ, 0),
};
constexpr RecTable kTableTable = REC_TABLE(T, kTableRows);
// A text whose first byte is zero is not a document: it is parsed and fails.
constexpr RecDocSpec kTableDoc{.collection = "fwadming_table_list",
                               .item = "table",
                               .count_name = "n_tables",
                               .rows = &kTableTable,
                               .flags = RD_INDENTED | RD_NUL_IS_TEXT};

using O = fwadming_online_tag;
// With RF_REQ on all four rows, an online_tag lacking one of them fails the read instead of
// yielding a tag with a zero in it.
constexpr RecField kTagRows[] = {
    RF_NUM(O, product_id, "product_id", RF_REQ, 0),
    RF_NUM(O, tag, "tag", RF_REQ, 0),
    RF_NUM(O, required_flags, "required_flags", RF_REQ, 0),
    RF_NUM(O, flags, "flags", RF_REQ, 0),
};
constexpr RecTable kTagTable = REC_TABLE(O, kTagRows);
// These strings are what a peer looks for, and they do not follow the C names: the collection is
// online_tags and the count n_tags. Changing one alters the wire format.
constexpr RecDocSpec kTagDoc{.collection = "online_tags",
                             .item = "online_tag",
                             .count_name = "n_tags",
                             .rows = &kTagTable,
                             .flags = RD_INDENTED | RD_NUL_IS_TEXT};

// The engine reaches values as members of a record, so the single int is wrapped in a struct to
// have something to take an offset in.
struct WizConf {
  int conf;
};
constexpr RecField kWizRows[] = {RF_NUM(WizConf, conf, "wiz_conf", RF_REQ, 0)};
constexpr RecTable kWizTable = REC_TABLE(WizConf, kWizRows);
// Without a collection the element stands directly under /data, giving the path /data/wiz_conf.
constexpr RecDocSpec kWizDoc{.rows = &kWizTable, .flags = RD_INDENTED | RD_NO_COLLECTION | RD_NO_EMPTY_INPUT};

}  // namespace

int empacota_sessao(char** buf, int* t_buf, const sessao_def* sessaoDef) {
  return rec_pack_one(&kSessaoDoc, buf, t_buf, sessaoDef);
}

// The record belongs to the caller and nothing is allocated for it, unlike the two list readers
// below, whose arrays the caller must free.
int desempacota_sessao(const char* xml_buf, int xml_buf_size, sessao_def* sessaoDef) {
  return rec_unpack_one(&kSessaoDoc, xml_buf, xml_buf_size, sessaoDef);
}

int empacota_fwadming_table_list(char** buffer, int* len, const fwadming_table_list* tables, int n_tables) {
  return rec_pack(&kTableDoc, buffer, len, tables, n_tables, nullptr);
}

int desempacota_fwadming_table_list(const char* buffer, int len, fwadming_table_list** p_tables, int* p_n_tables) {
  return rec_unpack_array(&kTableDoc, buffer, len, p_tables, p_n_tables);
}

int empacota_fwadming_online_tag(char** buffer, int* len, const fwadming_online_tag* online_tags, int n_online_tags) {
  return rec_pack(&kTagDoc, buffer, len, online_tags, n_online_tags, nullptr);
}

int desempacota_fwadming_online_tag(const char* buffer, int len, fwadming_online_tag** p_online_tags,
                                    int* p_n_online_tags) {
  return rec_unpack_array(&kTagDoc, buffer, len, p_online_tags, p_n_online_tags);
}

// The record lives on the stack for the length of the call and its address is never NULL, so a
// conf of 0 is packed as a value and not taken for a missing record.
int empacota_wizard_conf(char** pbuf, int* plen, int conf) {
  WizConf w{conf};
  return rec_pack_one(&kWizDoc, pbuf, plen, &w);
}

int desempacota_wizard_conf(const char* buf, int buf_len, int* conf) {
  if (conf == nullptr) return REC_INVALID_PARAMETER;
  // Zeroed first, because the value is copied out whatever the result: a missing element then
  // leaves 0 in *conf and not an indeterminate number.
  WizConf w{};
  int rc = rec_unpack_one(&kWizDoc, buf, buf_len, &w);
  *conf = w.conf;
  return rc;
}
