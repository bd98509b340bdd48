// The parameters document as a table: the record's fields in the order the
// administration client and the parameters file expect, each missing number
// with the default that keeps the firewall usable, and the action table
// with the counts that travel beside the record.
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/engine/recfield.h"
#include "records/system/params.h"

namespace {

// The record with the two counts that the document carries beside it.
struct ParamDoc {
  parametro_reg rec;
  vki32 acoes_size;      // action bytes written; on reading, the document's count
  vki32 last_log_index;  // number of the last log message
  int expected;          // reading: action bytes the caller expects (0: as the document says)
};

// The action table is read by a rule of its own: the bytes a shorter
// document lacks, and a table that cannot be read at all, are filled with
// the action every message had before it was configured (1), except the
// two messages that are off unless asked for.  No other document fills a
// block this way, so it is a custom row.
constexpr int kActionDefault = 1;
constexpr int kQuietFrom = 319;
constexpr int kQuietTo = 320;

int write_acoes(const RecWriteCtx* ctx, const void* rec) {
  const auto* d = static_cast<const ParamDoc*>(rec);
  return ctx->doc->insertRawChild(ctx->item_path, ctx->name, d->rec.acoes, static_cast<size_t>(d->acoes_size));
}

int read_acoes(const RecReadCtx* ctx, void* rec) {
  auto* d = static_cast<ParamDoc*>(rec);
  int n_doc = d->acoes_size;
  int n = d->expected >= 1 ? d->expected : n_doc;
  if (n > PARAM_N_ACOES) n = PARAM_N_ACOES;
  if (n_doc > 0 && n_doc < n) {
    std::memset(d->rec.acoes + n_doc, kActionDefault, static_cast<size_t>(n - n_doc));
    n = n_doc;
  }
  if (n <= 0) return REC_OK;
  std::string path = std::string(ctx->item_rel) + "/" + ctx->name;
  if (ctx->doc->getTAGRawData(path.c_str(), d->rec.acoes, static_cast<size_t>(n)) != REC_OK) {
    std::memset(d->rec.acoes, kActionDefault, static_cast<size_t>(n));
    if (n > kQuietTo) d->rec.acoes[kQuietFrom] = d->rec.acoes[kQuietTo] = 0;
  }
  return REC_OK;
}

constexpr RecCustomSpec kAcoes{write_acoes, read_acoes, nullptr};

// Texts: a missing one is empty, one that cannot be converted fails.
constexpr vku16 kText = RF_BAD_FAILS;

#define P(m) rec.m
constexpr RecField kParamRows[] = {
    RF_TEXT(ParamDoc, P(interface_ext.if_name), "interface_ext/if_name", 0),
    RF_NUM(ParamDoc, P(interface_ext.if_unit), "interface_ext/if_unit", 0, 0),
    RF_NUM(ParamDoc, P(num_ips_queues), "num_ips_queues", 0, 1),
    RF_NUM(ParamDoc, P(algs), "algs", 0, 0),
    RF_NUM(ParamDoc, P(max_timestamp_tcp), "max_timestamp_tcp", 0, 900),
    RF_NUM(ParamDoc, P(max_timestamp_udp), "max_timestamp_udp", 0, 600),
    RF_NUM(ParamDoc, P(max_timestamp_fqdn), "max_timestamp_fqdn", 0, 600),
    RF_NUM(ParamDoc, P(timeout_interface), "timeout_interface", 0, 600),
    RF_NUM(ParamDoc, P(min_password), "min_password", 0, 6),
    RF_NUM(ParamDoc, P(max_num_sa_cl), "max_num_sa_cl", 0, 5),
    RF_NUM(ParamDoc, P(autentica_crypt), "autentica_crypt", 0, 1),
    RF_NUM(ParamDoc, P(permite_crypt), "permite_crypt", 0, 0),
    RF_NUM(ParamDoc, P(crypt_cl_ativa), "crypt_cl_ativa", 0, 1),
    RF_NUM(ParamDoc, P(perfil_crypt), "perfil_crypt", 0, 0),
    RF_NUM(ParamDoc, P(suporte_ftp), "suporte_ftp", 0, 1),
    RF_NUM(ParamDoc, P(suporte_real_audio), "suporte_real_audio", 0, 1),
    RF_NUM(ParamDoc, P(suporte_rtsp), "suporte_rtsp", 0, 1),
    RF_NUM(ParamDoc, P(suporte_h323), "suporte_h323", 0, 1),
    RF_NUM(ParamDoc, P(suporte_msn), "suporte_msn", 0, 1),
    RF_NUM(ParamDoc, P(suporte_sip), "suporte_sip", 0, 1),
    RF_NUM(ParamDoc, P(suporte_dce_rpc), "suporte_dce_rpc", 0, 1),
    RF_NUM(ParamDoc, P(keep_expired_rules), "keep_expired_rules", 0, 1),
    RF_NUM(ParamDoc, P(enable_dns_proxy), "enable_dns_proxy", 0, 0),
    RF_NUM(ParamDoc, P(suporte_pptp), "suporte_pptp", 0, 1),
    RF_NUM(ParamDoc, P(reserved), "reserved", 0, 0),
    RF_NUM(ParamDoc, P(direcionado), "direcionado", 0, 0),
    RF_NUM(ParamDoc, P(loga_conversao), "loga_conversao", 0, 0),
    RF_NUM(ParamDoc, P(loga_syslog), "loga_syslog", 0, 0),
    RF_NUM(ParamDoc, P(max_day_log), "max_day_log", 0, 1),
    RF_NUM(ParamDoc, P(max_day_eve), "max_day_eve", 0, 1),
    RF_NUM(ParamDoc, P(max_day_stat), "max_day_stat", 0, 1),
    RF_NUM(ParamDoc, P(max_size_log), "max_size_log", 0, 200),
    RF_NUM(ParamDoc, P(max_size_eve), "max_size_eve", 0, 200),
    RF_NUM(ParamDoc, P(max_size_stat), "max_size_stat", 0, 200),
    RF_NUM(ParamDoc, P(timeout), "timeout", 0, 6),
    RF_NUM(ParamDoc, P(conversor_ativo), "conversor_ativo", 0, 1),
    RF_NUM(ParamDoc, P(syn_flood_ativo), "syn_flood_ativo", 0, 0),
    RF_TEXT(ParamDoc, P(log_remoto_ent), "log_remoto_ent", kText),
    RF_TEXT(ParamDoc, P(path), "path", kText),
    RF_TEXT(ParamDoc, P(user), "user", kText),
    RF_TEXT(ParamDoc, P(comunidade), "comunidade", kText),
    RF_TEXT(ParamDoc, P(ip_snmp), "ip_snmp", kText),
    RF_TEXT(ParamDoc, P(ip_remote_ctrl_1), "ip_remote_ctrl_1", kText),
    RF_TEXT(ParamDoc, P(ip_remote_ctrl_2), "ip_remote_ctrl_2", kText),
    RF_TEXT(ParamDoc, P(ip_remote_ctrl_3), "ip_remote_ctrl_3", kText),
    RF_TEXT(ParamDoc, P(mail), "mail", kText),
    RF_TEXT(ParamDoc, P(smtp_server), "smtp_server", kText),
    RF_NUM(ParamDoc, P(smtp_port), "smtp_port", 0, 0),
    RF_TEXT(ParamDoc, P(smtp_user), "smtp_user", kText),
    RF_TEXT(ParamDoc, P(smtp_pwd), "smtp_pwd", kText),
    RF_TEXT(ParamDoc, P(smtp_from), "smtp_from", kText),
    RF_NUM(ParamDoc, P(smtp_timeout), "smtp_timeout", 0, 0),
    RF_NUM(ParamDoc, P(smtp_auth), "smtp_auth", 0, smtp_auth_off),
    RF_NUM(ParamDoc, P(smtp_tls), "smtp_tls", 0, 0),
    RF_NUM(ParamDoc, P(smtp_start_tls), "smtp_start_tls", 0, 0),
    RF_NUM(ParamDoc, P(smtp_send_test_mail), "smtp_send_test_mail", 0, 0),
    RF_TEXT(ParamDoc, P(smtp_test_mail_subject), "smtp_test_mail_subject", kText),
    RF_TEXT(ParamDoc, P(smtp_test_mail_body), "smtp_test_mail_body", kText),
    // The count first: the action table's reader depends on it.
    RF_NUM(ParamDoc, acoes_size, "acoes_size", RF_FIRST, 0),
    RF_CUSTOM("acoes", 0, kAcoes),
    RF_NUM(ParamDoc, last_log_index, "last_log_index", 0, 0),
    RF_NUM(ParamDoc, P(top_report_interval), "top_report_interval", 0, 100),
};
#undef P

constexpr RecTable kParamTable = REC_TABLE(ParamDoc, kParamRows);
constexpr RecDocSpec kParamDoc{.collection = "parametro_reg", .rows = &kParamTable, .flags = RD_INDENTED};

}  // namespace

int empacota_parametros(char** text, int* len, const parametro_reg* parametro, int acoes_size, int last_log_index) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (parametro == nullptr) return REC_OK;
  auto* d = static_cast<ParamDoc*>(std::calloc(1, sizeof(ParamDoc)));
  if (d == nullptr) return REC_OUT_OF_MEMORY;
  d->rec = *parametro;
  d->acoes_size = acoes_size >= 1 && acoes_size <= PARAM_N_ACOES ? acoes_size : PARAM_N_ACOES;
  d->last_log_index = last_log_index;
  int rc = rec_pack_one(&kParamDoc, text, len, d);
  std::free(d);
  return rc;
}

int desempacota_parametros(const char* text, int len, parametro_reg** parametros, int* acoes_size,
                           int* last_log_index) {
  if (parametros == nullptr) return REC_INVALID_PARAMETER;
  // Empty input is no document: the caller's record stays, so a store that
  // nulled it falls back to its built-in defaults.
  if (text == nullptr || len <= 0 || text[0] == '\0') return REC_OK;
  *parametros = nullptr;
  auto* d = static_cast<ParamDoc*>(std::calloc(1, sizeof(ParamDoc)));
  if (d == nullptr) return REC_OUT_OF_MEMORY;
  d->expected = acoes_size != nullptr && *acoes_size >= 1 ? *acoes_size : 0;
  // The rows are read into a record that already holds the caller's
  // expected count, which the action table's reader needs.
  int rc = REC_OK;
  {
    RecDoc doc(text, len, &rc);
    if (rc == REC_OK) rc = rec_read_fields(&doc, "/data/parametro_reg", &kParamTable, d);
  }
  if (rc != REC_OK) {
    std::free(d);
    return rc;
  }
  if (acoes_size != nullptr) *acoes_size = d->acoes_size;
  if (last_log_index != nullptr) *last_log_index = d->last_log_index;
  auto* rec = static_cast<parametro_reg*>(std::calloc(1, sizeof(parametro_reg)));
  if (rec != nullptr) std::memcpy(rec, &d->rec, sizeof(parametro_reg));
  std::free(d);
  if (rec == nullptr) return REC_OUT_OF_MEMORY;
  *parametros = rec;
  return REC_OK;
}
