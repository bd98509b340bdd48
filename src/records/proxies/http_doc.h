// The web proxy's settings document (`/data/HTTP`) and the two documents it
// embeds and that also stand alone: the login page of site-login sessions
// (`/data/site_login`) and the header maps (`n_header_maps` and
// `header_maps/header_map` directly under `data`).
#pragma once

#include "records/engine/recfield.h"
#include "records/proxies/proxy_http.h"

extern const RecDocSpec kHttpDoc;
extern const RecDocSpec kSiteLoginDoc;
extern const RecDocSpec kHeaderMapDoc;

// A missing record gives no document and 0.
int empacota_http(char** text, int* len, const http_reg* reg);
// A new record of the fixed part plus `cli_auth_logo_size` logo bytes, in
// one allocation released with libera_http_reg; no record for empty input.
// A switch whose element it depends on is missing reads as 0, and
// `ssl_size` counts the entities read.  On failure no record is handed back.
int desempacota_http(const char* text, int len, http_reg** reg);

int empacota_site_login(char** text, int* len, const http_site_login* login);
// Fills the caller's record, zeroed first (also for empty input).  The pass
// phrase and instructions are always allocated texts after a read.  Only a
// document that does not parse (or memory running out) fails, and then the
// record is zero.  What it owns is released with rec_release_fields on
// kSiteLoginDoc's rows.
int desempacota_site_login(const char* text, int len, http_site_login* login);

// -1 for a missing list.
int empacota_http_header_map(char** text, int* len, const http_header_map_list* list);
// Replaces the caller's list (which holds nothing of its own yet) with the
// maps in document order; empty input leaves it untouched.  A missing map,
// server or header fails with the toolkit's code and leaves the list empty.
// Released with rec_release_fields on kHeaderMapDoc's rows.
int desempacota_http_header_map(const char* text, int len, http_header_map_list* list);
