// The built-in list of 30 URL categories in two languages (pt_br, en_us),
// carried as a zlib block of the category document.
#pragma once

#include <libxml/tree.h>

#include <cstddef>

#include "records/sitecat/sitecat.h"

// The block and the length of the document it inflates to (generated data).
extern const unsigned char cats32_xml[];
extern const size_t cats32_xml_size;
extern const size_t cats32_xml_text_size;

enum {
  SITECAT_V3_OK = 0,
  SITECAT_V3_NO_MEMORY = -1,
  SITECAT_V3_INFLATE = -2,    // the block does not inflate
  SITECAT_V3_NO_PARSER = -3,  // no parser context
  SITECAT_V3_PARSE = -5,      // the document is not well formed
  SITECAT_V3_EXTRACT = -6,    // its categories cannot be extracted
};

// The built-in categories in the language `lingua` (a language the document
// does not hold, or NULL, gives empty names and descriptions), in reverse
// document order: number 30 first.  Texts are UTF-8, like every category
// list read from a document.  *list is NULL after any failure.
int sitecat_get_v3_cat_list(sitecat_cat** list, const char* lingua);

// Extracts the categories of a built-in style document: per category the
// `nome` and `desc` child named like the language, `id`, and `icone` (an
// empty text when absent); `pai` and `custom` are 0.  0, or 1 for a category
// without `nome` or `desc` or when memory runs out (*list NULL).
int desempacota_base_cat_list(xmlDocPtr doc, sitecat_cat** list, const char* lingua);
