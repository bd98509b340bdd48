// Web cache settings: the cache peers and the internal cache's sizing.
#pragma once

#include "runtime/types/vktypes.h"

typedef enum { PARENT_TYPE = 0, SIBLING_TYPE = 1 } cache_types;

enum { HTTP_CACHE_DOMAIN_SIZE = 256 };

typedef struct http_cache_node_ {
  char hostname[128];
  cache_types cache_type;
  vku16 port_proxy;
  vku16 port_icp;
  vku16 do_login;
  char username[64];
  char passwd[32];
  vki32 n_domains;
  // One flat block, not an array of pointers: slot i starts at i * HTTP_CACHE_DOMAIN_SIZE, so slot
  // 2 starts at byte 512.
  char* excluded_domains;  // n_domains slots of 256 bytes, or NULL
  struct http_cache_node_* next;
  struct http_cache_node_* prev;
} http_cache_node;

// Ends, links and count are stored separately, so adding or removing a node means updating first,
// last, the neighbours' next and prev, and nelem together.
typedef struct http_cache_node_list_ {
  http_cache_node* first;
  http_cache_node* last;
  vku64 nelem;
} http_cache_node_list;

typedef struct http_cache_params_ {
  vku16 hierarchical_cache_enabled;
  http_cache_node_list nodes;
} http_cache_params;

typedef struct fwcache_params_ {
  vki32 cache_dir;
  vki32 cache_mem;
  vki32 swap_timeout;
  vki32 swap_rate;
  vki32 max_object_size;
  vki16 workers;
  vki8 debug;
} fwcache_params;
