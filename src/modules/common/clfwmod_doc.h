// Reading the small settings documents the module clients keep in gzip
// containers: texts cut to their fields, decimal numbers, and lists of
// entity names ("ent" elements, each with a "name" child) into arrays of
// separately allocated 37-byte names.
#pragma once

#include <libxml/tree.h>

#include <cstddef>

#include "runtime/types/vktypes.h"

// The text at `xpath` (missing: empty) into `field`, cut to size - 1
// characters and terminated.
void clfwmod_doc_text(xmlDocPtr doc, const char* xpath, char* field, size_t size);
// The decimal number at `xpath`: true with the value (missing or empty: 0);
// false for anything else, or a value outside 32 bits.
bool clfwmod_doc_i32(xmlDocPtr doc, const char* xpath, vki32* out);
// The "name" of every element at `xpath`, in order, into a new array of
// new 37-byte names (an element without a name gives an empty one).  None:
// no array and 0.  False (nothing allocated) when memory runs out.
bool clfwmod_doc_names(xmlDocPtr doc, const char* xpath, char*** names, int* count);
// Frees such an array and its names, and zeroes both.
void clfwmod_free_names(char*** names, int* count);

// Reads a container into a new document: 0; 1 no file (no document);
// -1 the file cannot be read; -2 the document is not well formed.
int clfwmod_load_doc(const char* sys_path, xmlDocPtr* doc);
