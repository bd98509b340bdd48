// Release functions of the configuration records: each releases a record, or a
// whole list or array of records, with everything it owns.  NULL (or a
// pointer to NULL) is accepted everywhere and releases nothing.  A function
// that receives the caller's pointer (and count) leaves them NULL (and 0).
// Lists are walked in loops, so a list of any length is released without
// deep recursion.
#pragma once

#include "records/profiles/acesso.h"
#include "records/profiles/acl.h"
#include "records/filters/advroute.h"
#include "records/filters/antispoof.h"
#include "records/core/auth_global.h"
#include "records/filters/ballink.h"
#include "records/filters/bpf.h"
#include "records/core/conv.h"
#include "records/core/entity.h"
#include "records/profiles/profile_rules.h"
#include "records/proxies/proxy_cache.h"
#include "records/proxies/proxy_chat.h"
#include "records/proxies/proxy_http.h"
#include "records/proxies/proxy_ntlm_https.h"
#include "records/proxies/proxy_pop3.h"
#include "records/proxies/proxy_rpc.h"
#include "records/proxies/proxy_smtp.h"
#include "records/proxies/proxy_ssl.h"
#include "records/proxies/proxy_telnet_ftp.h"
#include "records/filters/pscan.h"
#include "records/core/rule.h"
#include "records/filters/sigmatch.h"
#include "records/profiles/site.h"
#include "records/core/users.h"

// What one entity owns (member array, certificate, LDAP record, list nodes,
// category list, patterns), without the entity itself; the entity is left
// zero-filled.  Used for entities held by value (a NAT rule's virtual
// entity, a proxy context's antivirus agent).
void libera_entity_parts(Entity* e);

void libera_entidade(Entity** ents, int* count);
void libera_rule(Rule** rules, int* count);
void libera_conv(Conv_rule_def** rules, int* count);
void libera_auth_global(auth_global** ag);
void libera_auth_global_np(auth_global* ag);
void libera_acl2(acl_def** head);
void libera_site_def(site_def** head);
void libera_http_av_def(http_av_def** def);
void libera_rule_ssl(Rule_ssl** rules, int* count);
void libera_rule_security(security_rule** rules, vku16* count);
void libera_rule_security_item(security_rule_item** items);
void libera_app_rules(clfwbpf_rule** head);
void libera_acesso(acesso_def** head);
void libera_acesso_ip(acesso_ip_def** head);

// A context owns what hangs from its `virus` entity like any other member:
// an unpacker moves the entity into the context (and clears its source)
// rather than sharing its pointers with an array it releases.
void libera_smtp(contexto_smtp* head);
void libera_pop3(contexto_pop3* head);
void libera_imap(contexto_imap* head);
void libera_telnet(contexto_telnet** head);
void libera_ftp(contexto_ftp** head);
void libera_ftp_internal(contexto_ftp* ctx);
// The same for the proxy stores' callers, leaving the caller's list null.
void libera_contexto_telnet(contexto_telnet** head);
void libera_contexto_pop3(contexto_pop3** head);
void libera_contexto_imap(contexto_imap** head);
void libera_ssl(contexto_ssl* head);
void libera_ssl_applet(ssl_applet_conf* conf, int destroy);
void libera_http_cache_params(http_cache_params** params, int destroy);

void libera_msn_prof(fwchatprox_prof* prof);
void libera_msn_rule(fwchatprox_rule* rule);
void libera_msn_rules(fwchatprox_rule* head);
void libera_msn_access(fwchatprox_access* access);
void libera_msn_accesses(fwchatprox_access* head);
void libera_msn_msgs(char** msgs);

void libera_netrule(NetRule** rules, int* count);
void libera_ctrlconn(CtrlConnRule** head);
void libera_failover_rule(failover_rule* rules, int count, int destroy);
void libera_user(User_def* head);
void libera_radius_group(fw_radius_group* group);

// Records whose holders free them part by part; these do it in one call.
void libera_http_reg(http_reg** reg);
void libera_ntlm_conf(ntlm_conf** conf);
void libera_ntlm_status(ntlm_status** status);
void libera_https_conf(https_conf** conf);
void libera_pmap(fwrpcmap_ctx** head);
void libera_dce_rpc_ctx(clfwdce_ctx** head);
void libera_ids_rules(clfwbpf_ids_rule** head);
void libera_ids_filters(clfwbpf_ids_filter** filters, int* count);
void freeBallink(BalLink* links, int count);
void libera_balpolicies(group_policies** policies, int* count);
void free_snort_conf_vars(fwsigmatch_var** head);
void libera_pscan_par(pscan_par* par);
void libera_clfwar_routes(clfwar_route** head);
