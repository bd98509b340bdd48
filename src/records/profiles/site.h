// Site definitions and blocked-file definitions of an access profile (the
// latter also in the web-proxy settings).
#pragma once

#include "runtime/types/vktypes.h"

typedef void (*rec_priv_destructor)(void* priv);

// One entry of a profile's web, FTP, SSL or Gopher site list.
typedef struct site_def_ {
  void* priv;  // consumer's data, not carried
  rec_priv_destructor priv_destructor;
  struct site_def_* prox;
  vku8* week;      // 21 bytes of hour grid, or NULL
  char* cat_ents;  // entity-name list of URL categories, or NULL
  char* pat_ents;  // entity-name list of URL patterns, or NULL
  vku8 enabled;
  vki32 match_mode;
  vki32 acao;
  vki32 general;
  vki32 herdado;
  vku32 peso;
  vki32 valid_from;
  vki32 valid_to;
  vku32 flags;
  vku32 block_site_pars;
  char block_site[256];
  char pipe_ent[37];
  char quota_ent[37];
} site_def;

// A blocked-file definition.  The two text lists have the layout of
// entity-name lists; an empty one is two NUL bytes.
typedef struct http_av_def_ {
  char* mime_types;
  char* extensions;
  char* excluded_sites_ents;
  vki8 action_cypher;
  vki8 action_corrupt;
  void* priv;  // consumer's data, not carried
  rec_priv_destructor priv_destructor;
} http_av_def;
