// The global authentication settings: a one-record document, collection
// `auth_global`, with the two entity-name lists in their size form.
#pragma once

#include "records/core/auth_global.h"
#include "records/engine/recfield.h"

extern const RecTable kAuthGlobalTable;

// A NULL record gives no document.
int empacota_auth_global(char** text, int* len, const auth_global* ag);
// A new record released with libera_auth_global; NULL on failure and for
// empty input.
int desempacota_auth_global(const char* text, int len, auth_global** ag);
