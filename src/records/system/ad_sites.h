// The advertisement-site patterns document `/data/ad_sites`.
#pragma once

// Packs `n_sites` patterns (list first).  -3 for a null array or output
// pointer, a negative count, or a null pattern; nothing is written then.  A
// count of 0 gives no document (NULL, 0).  The text is released with free.
int empacota_ad_sites(char** sites, int n_sites, char** buffer, int* buflen);
// A new array of new patterns, both released with free (each pattern, then
// the array).  Empty input or `n_site` 0 give NULL and 0; on any failure
// nothing is handed back.  A negative `n_site`, or one above the `site`
// elements present, fails before anything is allocated.
int desempacota_ad_sites(const char* buffer, int buflen, char*** sites, int* n_sites);
