// The web cache's documents: the cache peers (`/data/HTTP_CACHE_PARAMS`,
// one `nodes/node` per peer and `n_nodes` after them) and the internal
// cache's sizing (`/data/cache_param`, seven required numbers).
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/proxy_cache.h"

extern const RecDocSpec kHttpCacheDoc;
extern const RecDocSpec kCacheSizingDoc;

// A missing record gives no document and 0.
int empacota_http_cache_params(char** text, int* len, const http_cache_params* params);
// A new record released with libera_http_cache_params; no record for empty
// input.  Missing elements take their defaults and a count above the peers
// present reads the peers there; only a document that does not parse or
// memory running out fail, handing back no record.
int desempacota_http_cache_params(const char* text, int len, http_cache_params** params);

// A missing record gives no document and 0.
int empacota_cache_params(char** text, int* len, const fwcache_params* params);
// Every element is required and read in order into the caller's record; the
// first one missing or unreadable stops the read with the toolkit's code,
// leaving the fields before it read and the others as the caller had them.
// Empty input leaves the record untouched.
int desempacota_cache_params(const char* text, int len, fwcache_params* params);
