// Release of the proxy records: mail, Telnet, FTP, SSL, cache, web proxy,
// NTLM and HTTPS, RPC and instant messaging.
#include "records/engine/libera_util.h"
#include "records/libera.h"
#include "records/proxies/ftp_doc.h"
#include "records/proxies/fwchatprox_doc.h"
#include "records/proxies/ntlm_https_doc.h"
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
  http_cache_node_list& nodes = (*params)->nodes;
  free_chain(nodes.first, &http_cache_node::next, [](http_cache_node* n) { rec_free(n->excluded_domains); });
  nodes.first = nodes.last = nullptr;
  nodes.nelem = 0;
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

namespace {
void free_av_def_parts(http_av_def* d) {
  free_clear(d->mime_types);
  free_clear(d->extensions);
  free_clear(d->excluded_sites_ents);
  if (d->priv_destructor != nullptr && d->priv != nullptr) d->priv_destructor(d->priv);
  d->priv = nullptr;
}

void free_header_map(http_header_map* m) {
  if (m->headers != nullptr) {
    for (vku32 i = 0; i < m->n_headers; i++) rec_free(m->headers[i]);
  }
  rec_free(m->headers);
}

void free_site_login_parts(http_site_login* s) {
  free_clear(s->cert_buf);
  free_clear(s->key_buf);
  free_clear(s->key_pass);
  free_clear(s->login_instructions);
  free_clear(s->logo_data);
}
}  // namespace

void libera_http_reg(http_reg** reg) {
  if (reg == nullptr || *reg == nullptr) return;
  http_reg* r = *reg;
  int n = r->ssl_size;
  libera_entidade(&r->ssl_ents, &n);
  free_av_def_parts(&r->av_online);
  free_av_def_parts(&r->av_download);
  free_av_def_parts(&r->block_files);
  rec_free(r->user_agent_list);
  rec_free(r->url_rewrite_old);
  rec_free(r->url_rewrite_new);
  rec_free(r->hdr_stripping_old);
  rec_free(r->hdr_stripping_new);
  free_chain(r->header_maps.first, &http_header_map::next, free_header_map);
  free_site_login_parts(&r->s_login);
  free_clear(*reg);  // the logo lives in the same allocation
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
