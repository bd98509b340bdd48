// The typed list document: a signed 8-bit type code carried unchanged and an
// entity-name list.  Entry points of the library for the configuration
// daemon's handlers.
#pragma once

#include "runtime/types/vktypes.h"

// A document holding `tipo` and, when `list` is not NULL, the list's bytes;
// a NULL list still gives a document (list_size 0).  -3 when an out pointer
// is missing.  The text is released with RecDoc::_xmlFree.
int empacota_list(char** text, int* len, vki8 tipo, const char* list);

// Reads the type code and a new copy of the list (NULL when its size is 0).
// The copy always ends with an empty name, whatever the document holds.  -3
// when an out pointer is missing; empty input gives 0, type 0 and NULL.
int desempacota_list(const char* text, int len, vki8* tipo, char** list);
