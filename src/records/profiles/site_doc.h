// The site and blocked-file sections of the documents that hold them (an
// access profile, the web-proxy settings), and the document of a site list
// alone (`sites_def`, one `site_def` per site, no count).
#pragma once

#include "records/engine/recfield.h"
#include "records/profiles/site.h"

// The rows of one site definition and of a blocked-file definition, for the
// documents that hold them as sections; both release what they own (the
// consumer's private part included).
extern const RecTable kSiteTable;
extern const RecTable kHttpAvTable;
// The standalone site document; its rows release a whole site list.
extern const RecDocSpec kSiteStandaloneDoc;

// Writes the element `coll` under `base` and one `item` per site below it,
// in list order; the section has no count, the containing document carries
// it.  -3 for a missing argument or an item path beyond 255 characters;
// otherwise 0 or the toolkit's code of the first failing insertion.
int empacota_site_def(RecDoc* doc, const char* base, const char* coll, const char* item, const site_def* head);

// Reads `n` sites, each item being `coll_step` followed by `item_step`
// (relative to the current item, or absolute from "/data"), and links them
// at the tail of the caller's list as they are made, so that on failure what
// was built is the caller's to release.  A required element missing gives
// the toolkit's code, fewer items than `n` gives -8, no memory -4.
int desempacota_site_def(RecDoc* doc, const char* coll_step, const char* item_step, int n, site_def** head);

// Writes the section `name` under `base`.  -3 for a missing argument.
int empacota_http_av_def(RecDoc* doc, const char* base, const char* name, const http_av_def* def);

// Fills the caller's definition (zeroed first) from the section at `path`.
// Everything falls back to its default, so a missing section gives two empty
// text lists, no excluded sites and actions 0.  -1 when a list cannot be
// allocated, and then the definition holds nothing.
int desempacota_av_def(RecDoc* doc, const char* path, http_av_def* def);

// A NULL list gives no document.
int empacota_site_def_standalone(char** text, int* len, const site_def* head);
// The sites in document order; a document without any `site_def` gives NULL
// and 0.  Released with libera_site_def.
int desempacota_site_def_standalone(const char* text, int len, site_def** head);
