// Release of the proxy records: mail, Telnet, FTP, SSL, cache, web proxy,
// NTLM and HTTPS, RPC and instant messaging.
#include "records/engine/libera_util.h"
#include "records/libera.h"
#include "records/proxies/cache_doc.h"
#include "records/proxies/ftp_doc.h"
#include "records/proxies/fwchatprox_doc.h"
#include "records/proxies/ntlm_https_doc.h"
#include "records/proxies/http_doc.h"
#include "records/proxies/pop3_doc.h"
#include "records/proxies/rpc_doc.h"
#include "records/proxies/smtp_doc.h"
#include "records/proxies/ssl_doc.h"
#include "records/proxies/telnet_doc.h"

using records_detail::free_chain;
using records_detail::free_clear;

// The context tables own exactly what the contexts hold.
void libera_smtp(contexto_smtp* head) { rec_release(&kSmtpDoc, head, 0); }
void libera_pop3(contexto_pop3* head) { rec_release(&kPop3Doc, head, 0); }
void libera_imap(contexto_imap* head) { rec_release(&kImapDoc, head, 0); }

void libera_telnet(contexto_telnet** head) {
  if (head == nullptr) return;
  rec_release(&kTelnetDoc, *head, 0);
  *head = nullptr;
}

void libera_contexto_telnet(contexto_telnet** head) { libera_telnet(head); }

void libera_contexto_pop3(contexto_pop3** head) {
  if (head == nullptr) return;
  libera_pop3(*head);
  *head = nullptr;
}

void libera_contexto_imap(contexto_imap** head) {
  if (head == nullptr) return;
  libera_imap(*head);
  *head = nullptr;
}

// The context stays with the caller; only its rules go.
void libera_ftp_internal(contexto_ftp* ctx) { rec_release_fields(&kFtpTable, ctx); }

void libera_ftp(contexto_ftp** head) {
  if (head == nullptr) return;
  rec_release(&kFtpDoc, *head, 0);
  *head = nullptr;
}

// The SSL records are released through their document tables.
void libera_ssl(contexto_ssl* head) { rec_release(&kSslDoc, head, 0); }

void libera_ssl_applet(ssl_applet_conf* conf, int destroy) {
  if (conf == nullptr) return;
  rec_release_fields(kSslAppletDoc.rows, conf);
  if (destroy != 0) rec_free(conf);
}

void libera_http_cache_params(http_cache_params** params, int destroy) {
  if (params == nullptr || *params == nullptr) return;
  rec_release_fields(kHttpCacheDoc.rows, *params);
  if (destroy != 0) free_clear(*params);
}

// The messenger records are released through their document tables.
void libera_msn_prof(fwchatprox_prof* prof) { rec_release_fields(&kMsnProfTable, prof); }

void libera_msn_rule(fwchatprox_rule* rule) {
  rec_release_fields(kMsnRuleDoc.rows, rule);
  rec_free(rule);
}

void libera_msn_rules(fwchatprox_rule* head) { rec_release(&kMsnRuleDoc, head, 0); }

void libera_msn_access(fwchatprox_access* access) {
  rec_release_fields(kMsnAccessDoc.rows, access);
  rec_free(access);
}

void libera_msn_accesses(fwchatprox_access* head) { rec_release(&kMsnAccessDoc, head, 0); }

void libera_msn_msgs(char** msgs) {
  rec_release_fields(&kMsnMsgTable, msgs);
  rec_free(msgs);
}

// The logo lives in the record's own allocation.
void libera_http_reg(http_reg** reg) {
  if (reg == nullptr || *reg == nullptr) return;
  rec_release_fields(kHttpDoc.rows, *reg);
  free_clear(*reg);
}

// The domain-join and HTTPS records, through their document tables.
void libera_ntlm_conf(ntlm_conf** conf) {
  if (conf == nullptr || *conf == nullptr) return;
  rec_release_fields(kNtlmConfDoc.rows, *conf);
  free_clear(*conf);
}

void libera_ntlm_status(ntlm_status** status) {
  if (status == nullptr || *status == nullptr) return;
  rec_release_fields(kNtlmStatusDoc.rows, *status);
  free_clear(*status);
}

void libera_https_conf(https_conf** conf) {
  if (conf == nullptr || *conf == nullptr) return;
  rec_release_fields(kHttpsDoc.rows, *conf);
  free_clear(*conf);
}

void libera_pmap(fwrpcmap_ctx** head) {
  if (head == nullptr) return;
  rec_release(&kPmapDoc, *head, 0);
  *head = nullptr;
}

void libera_dce_rpc_ctx(clfwdce_ctx** head) {
  if (head == nullptr) return;
  rec_release(&kDceRpcDoc, *head, 0);
  *head = nullptr;
}
