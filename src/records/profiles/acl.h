// Access profiles.
#pragma once

#include <cstddef>

#include "records/core/rule.h"
#include "records/filters/bpf.h"
#include "records/profiles/profile_rules.h"
#include "records/profiles/site.h"
#include "records/proxies/proxy_chat.h"
#include "runtime/types/vktypes.h"

enum { ACL_NAME_SIZE = 64, ACL_WEEK_SIZE = 21 };

typedef struct auth_route_ {
  vku32 ip;
  vku32 mask;
  vku32 gw;
} auth_route;

// Settings given to a remote-access VPN client that uses the profile.
typedef struct auth_tunnel_prof_ {
  vku32 flags;
  vku32 dns[3];
  char domain[64];
  vku32 wins[3];
  vku32 gateway;
  auth_route* routes;
  vki32 n_routes;
  char* addr_pool_ents;  // entity-name list, or NULL
} auth_tunnel_prof;

// One access profile, a node of a singly linked list.
typedef struct _acl_def {
  void* priv;  // consumer's data, not carried
  rec_priv_destructor priv_destructor;
  Rule* rules;
  Rule* rules_socks;
  Rule_ssl* rules_ssl;
  clfwbpf_rule* app_rules;
  struct _acl_def* prox;
  site_def* sites_ssl;
  site_def* sites_http;
  site_def* sites_ftp;
  site_def* sites_gopher;
  http_av_def* blocked_files;
  vku32 last_rule_serial;
  vku32 last_socks_serial;
  vku32 prof_serial;
  vku32 flags;
  vku32 block_site_pars;
  vku32 msn_last_serial;
  auth_tunnel_prof tunnel;
  fwchatprox_prof msn;
  security_prof security;
  vku16 n_http;
  vku16 n_ftp;
  vku16 n_ssl;
  vku16 n_gopher;
  vku16 n_rules;
  vku16 n_rules_socks;
  vki32 n_rules_ssl;
  char nome[ACL_NAME_SIZE];
  char pai[ACL_NAME_SIZE];
  char block_site[256];
  char blocked_files_url[256];
  vku32 blocked_files_pars;
  vku8 week[ACL_WEEK_SIZE];  // bit d*24+h: bit (index mod 8) of byte (index div 8)
  vki8 filtro_html;
  vki8 ip_http;
  vki8 permite_bind;
  vki8 http_def;
  vki8 ftp_def;
  vki8 ssl_def;
  vki8 block_ssl_err;
  vki8 gopher_def;
} acl_def;

static_assert(sizeof(auth_route) == 12);
static_assert(sizeof(auth_tunnel_prof) == 120);
// The document carries the address triples and the hour grid as raw bytes.
static_assert(sizeof(auth_tunnel_prof::dns) == 12 && sizeof(auth_tunnel_prof::wins) == 12);
static_assert(sizeof(acl_def::week) == ACL_WEEK_SIZE);
static_assert(sizeof(acl_def) == 976);
static_assert(offsetof(acl_def, tunnel) == 120 && offsetof(acl_def, msn) == 240 && offsetof(acl_def, security) == 264);
static_assert(offsetof(acl_def, nome) == 296 && offsetof(acl_def, week) == 940);
