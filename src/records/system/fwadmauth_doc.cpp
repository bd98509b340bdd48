// The administrator authentication settings documents as tables: the
// external-agent rules as a doubly linked list with their source entity
// lists, and the X.509 settings with their certificate, key and password
// buffers and the permission sets per pseudo-group.
#include <cstdint>
#include <cstring>

#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/system/fwadmauth.h"

namespace {

using R = fwadmauth_ea_access_def;

// The source list as one `entity` element of `length` and `data`, written
// only when the rule has one.
constexpr RecListSpec kSourceList{nullptr, 0};
constexpr RecField kRuleRows[] = {
    RF_NUM(R, type, "type", RF_REQ, 0),
    RF_TEXT(R, name, "name", RF_REQ),
    RF_TEXT(R, auth, "auth", RF_REQ),
    RF_NUM(R, permission, "permission", RF_REQ, 0),
    RF_ENTLIST(R, src_ents, "entity", RF_OMIT_EMPTY, kSourceList),
};
constexpr RecTable kRuleTable = REC_TABLE(R, kRuleRows);

// A rule that cannot be read is dropped and the others kept; the count,
// written after the rules, is believed only as far as the rules present.
constexpr RecRepeatSpec kRules{.elem = &kRuleTable,
                               .store = RS_LIST,
                               .count_name = "rule_count",
                               .count_after = true,
                               .next_off = REC_OFF(R, next),
                               .prev_off = REC_OFF(R, prev),
                               .last_off = REC_OFF(fwadmauth_ea, access.last),
                               .up_to_present = true,
                               .drop_bad = true};

constexpr RecField kEaRows[] = {
    RF_NUM(fwadmauth_ea, enable, "ea_enabled", RF_REQ, 0),
    RF_REPEAT(fwadmauth_ea, access.first, "rule", RF_REQ, kRules),
    RF_TEXT(fwadmauth_ea, fingerprint, "fingerprint", RF_REQ),
};
constexpr RecTable kEaTable = REC_TABLE(fwadmauth_ea, kEaRows);
constexpr RecDocSpec kEaDoc{.collection = "ExternalAgent", .rows = &kEaTable, .flags = RD_INDENTED};

// The settings and the password's length, which the record does not keep.
struct X509Doc {
  fwadmauth_x509 c;
  vki32 pass_len;
};

using G = fwadmauth_x509_group_permissions;
constexpr RecField kGroupRows[] = {
    RF_TEXT(G, group_name, "name", 0),
    RF_NUM(G, permissions, "permissions", 0, FWADMUSER_INVALIDO),
};
constexpr RecTable kGroupTable = REC_TABLE(G, kGroupRows);
constexpr RecRepeatSpec kGroups{.elem = &kGroupTable,
                                .count_name = "qtd",
                                .count_off = REC_OFF(X509Doc, c.n_pseudogroups),
                                .count_kind = REC_KIND(X509Doc, c.n_pseudogroups),
                                .up_to_present = true,
                                .negative_as_zero = true,
                                .count_in_wrapper = true};

constexpr RecBytesSpec kCert = REC_BYTES_SPEC(X509Doc, c.cert_len, "length");
constexpr RecBytesSpec kKey = REC_BYTES_SPEC(X509Doc, c.key_len, "length");
constexpr RecBytesSpec kPass = REC_BYTES_SPEC(X509Doc, pass_len, "length");
// The certificate must read whole; a key or password that does not is left
// out, as if none had been stored.
constexpr RecField kX509Rows[] = {
    RF_NUM(X509Doc, c.enable, "x509_enabled", RF_REQ, 0),
    RF_NUM(X509Doc, c.cert_len, "cert_buf/length", RF_REQ, 0),
    RF_BYTES(X509Doc, c.cert_buf, "cert_buf/data", 0, kCert),
    RF_NUM(X509Doc, c.key_len, "key_buf/length", RF_REQ, 0),
    RF_BYTES(X509Doc, c.key_buf, "key_buf/data", RF_BAD_NONE, kKey),
    RF_NUM(X509Doc, pass_len, "key_pass/length", RF_REQ, 0),
    RF_BYTES(X509Doc, c.key_pass, "key_pass/data", RF_BAD_NONE | RF_OMIT_EMPTY, kPass),
    RF_TEXT(X509Doc, c.ca_name, "ca_name", RF_REQ),
    RF_REPEAT(X509Doc, c.groups, "pseudo_groups/group", RF_REQ, kGroups),
};
constexpr RecTable kX509Table = REC_TABLE(X509Doc, kX509Rows);
constexpr RecDocSpec kX509Doc{.collection = "X509", .rows = &kX509Table, .flags = RD_INDENTED | RD_KEEP_PARTIAL};

bool empty_input(const char* text, int len) { return text == nullptr || len <= 0 || text[0] == '\0'; }

}  // namespace

int empacota_admusers_ea_conf(char** buffer, int* t_buffer, const fwadmauth_ea* conf) {
  if (conf == nullptr) return REC_INVALID_PARAMETER;
  return rec_pack_one(&kEaDoc, buffer, t_buffer, conf);
}

int desempacota_admusers_ea_conf(const char* buffer, int t_buffer, fwadmauth_ea** conf) {
  if (conf == nullptr) return REC_INVALID_PARAMETER;
  *conf = static_cast<fwadmauth_ea*>(rec_calloc(1, sizeof(fwadmauth_ea)));
  if (*conf == nullptr) return REC_OUT_OF_MEMORY;
  return rec_unpack_one(&kEaDoc, buffer, t_buffer, *conf);
}

int empacota_admusers_x509_conf(char** buffer, int* t_buffer, const fwadmauth_x509* conf) {
  if (conf == nullptr) return REC_INVALID_PARAMETER;
  X509Doc d{*conf, 0};
  if (conf->key_pass != nullptr) d.pass_len = static_cast<vki32>(strnlen(conf->key_pass, INT32_MAX));
  return rec_pack_one(&kX509Doc, buffer, t_buffer, &d);
}

int desempacota_admusers_x509_conf(const char* buffer, int t_buffer, fwadmauth_x509** conf) {
  if (conf == nullptr || empty_input(buffer, t_buffer)) return REC_INVALID_PARAMETER;
  *conf = static_cast<fwadmauth_x509*>(rec_calloc(1, sizeof(fwadmauth_x509)));
  if (*conf == nullptr) return REC_OUT_OF_MEMORY;
  X509Doc d{};
  int rc = rec_unpack_one(&kX509Doc, buffer, t_buffer, &d);
  **conf = d.c;
  return rc;
}

void libera_admusers_ea_conf(fwadmauth_ea* conf) {
  if (conf == nullptr) return;
  rec_release_fields(&kEaTable, conf);
  rec_free(conf);
}

void libera_admusers_x509_conf(fwadmauth_x509* conf) {
  if (conf == nullptr) return;
  X509Doc d{*conf, 0};
  rec_release_fields(&kX509Table, &d);
  rec_free(conf);
}
