// Text and number handling shared by the category-list readers.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <functional>
#include <string>

#include "records/sitecat/sitecat.h"

#include "runtime/types/vktypes.h"

// A document text as the XML helpers hand it (Latin-1, or UTF-8 when it
// holds characters above U+00FF) made UTF-8: kept when it already is valid
// UTF-8, converted from Latin-1 otherwise.
std::string sitecat_text_utf8(const std::string& text);

// Copies a UTF-8 text into a fixed field of `size` bytes, cut so that no
// character is split, and terminated.
void sitecat_copy_text(char* field, size_t size, const std::string& text);

// The decimal at the start of a text (blanks before it skipped); 0 when
// there is none or it does not fit in 64 bits.
vki64 sitecat_decimal(const std::string& text);

// Reads every /data/categorias/categoria of the document with `read` (which
// gives null when it fails) and puts each at the head of the list, so the
// document's order comes back reversed.  0; 1 when one read failed (then
// nothing is kept and *list is untouched).
int sitecat_read_categories(xmlDocPtr doc, const std::function<sitecat_cat*(xmlNodePtr)>& read, sitecat_cat** list);
