// Reading the small settings documents the module clients keep in gzip
// containers: texts cut to their fields, decimal numbers, and lists of
// entity names ("ent" elements, each with a "name" child) into arrays of
// separately allocated 37-byte names.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstring>

#include "runtime/types/vktypes.h"
#include "runtime/xml/xmlhelperstl.h"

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

// A settings record's reader: fills *conf from the document, 0 or its own
// failure code (the record left zeroed).
template <typename Conf>
using clfwmod_unpacker = int (*)(xmlDocPtr, Conf*);

// Parses `len` bytes of text and reads the record from it: the reader's
// result, or -2 (record zeroed) when the text is not well formed.
template <typename Conf>
int clfwmod_unpack_text(const char* text, int len, Conf* conf, clfwmod_unpacker<Conf> unpack) {
  xmlDocPtr doc = XmlHelperStl::createDocFromMemData(text, len);
  if (doc == nullptr) {
    std::memset(conf, 0, sizeof *conf);
    return -2;
  }
  const int rc = unpack(doc, conf);
  XmlHelperStl::_xmlFreeDoc(doc);
  return rc;
}

// Reads the record from its container, *conf zeroed first: 0 read; 1 no
// file (the record stays zero); -1 the file cannot be read; -2 the document
// is not well formed or the reader refused it.
template <typename Conf>
int clfwmod_load_record(const char* sys_path, Conf* conf, clfwmod_unpacker<Conf> unpack) {
  std::memset(conf, 0, sizeof *conf);
  xmlDocPtr doc = nullptr;
  const int loaded = clfwmod_load_doc(sys_path, &doc);
  if (loaded != 0) return loaded;
  const int rc = unpack(doc, conf);
  XmlHelperStl::_xmlFreeDoc(doc);
  return rc == 0 ? 0 : -2;
}
