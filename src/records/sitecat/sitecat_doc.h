// Category-list documents and the request for a list, built and read with
// the static XML helpers.  Results: 0 success, 1 failure.
//
// Texts of the records are UTF-8.  The reader takes a document's texts as
// Latin-1 and converts them to UTF-8 unless they already are valid UTF-8; the
// writer hands a record's text to the document as Latin-1 when it can be (so
// the document holds the intended characters) and as its bytes otherwise, so
// a list read and written again keeps its texts either way.
#pragma once

#include "records/sitecat/sitecat.h"

// Writes the list document into *text (allocated by the XML library, release
// with XmlHelperStl::_xmlFree) and *length.  `serial` (16 bytes) and
// `lingua` may be NULL and are then left out.  1 only when no document can
// be created; *text is NULL and *length 0 then.
int sitecat_pack_cat_list(char** text, int* length, const sitecat_cat* list, const void* serial, vku32 last_mod_time,
                          const char* lingua);

// Reads a list document.  Each out pointer may be NULL and that part is then
// not read: the categories come out in reverse document order; the serial
// gets at most 16 decoded bytes (only its first byte set to 0 without one);
// *lingua becomes a new 6-byte buffer for free().  1 when the text does not
// parse, has no root or memory runs out; then *list and *lingua are NULL.
int sitecat_unpack_cat_list_ex(const char* text, int length, sitecat_cat** list, void* serial, vku32* last_mod_time,
                               char** lingua, bool load_icons);
// The same with the icons loaded.
int sitecat_unpack_cat_list(const char* text, int length, sitecat_cat** list, void* serial, vku32* last_mod_time,
                            char** lingua);

// The request document: root sitecat_cats_req with lingua and last_mod_time.
int sitecat_pack_cat_list_req(char** text, int* length, const sitecat_cats_req* req);
// 1 when the text does not parse or has no root element.
int sitecat_unpack_cat_list_req(const char* text, int length, sitecat_cats_req* req);
