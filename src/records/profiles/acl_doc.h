// The access-profile document (collection `acls`: `last_serial` first, one
// `acl` per profile in list order, `n_acl` after the last one).  Each
// profile embeds its filter, SOCKS, SSL, client-security and application
// rules and its messenger part as documents of their own, and holds its
// site lists and blocked-file definition as sections.
#pragma once

#include "records/engine/recfield.h"
#include "records/profiles/acl.h"

// The rows of one profile release everything it owns, the consumer's
// private part last.
extern const RecDocSpec kAclDoc;

// An empty list gives no document (its last serial is not kept).  A nested
// count above what its array or list holds (filter, SOCKS, SSL and
// client-security rules, routes, sites) fails with -11.
int empacota_acl(char** text, int* len, const acl_def* head, vku32 last_serial);

// The profiles in document order, released with libera_acl2.  Both out
// pointers are required (-3); NULL and 0 on empty input and after any
// failure.  SSL rules kept in the older filter-rule form are converted.
int desempacota_acl(const char* text, int len, acl_def** head, vku32* last_serial);
