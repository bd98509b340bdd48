// The document seam of the record engine: the few document operations that
// the pack and unpack engine needs, with the XML toolkit's semantics and
// result codes (paths by slash-separated steps, the insertion stack that
// always names the element inserted last, item iteration with setRoot and
// backToDocRoot, Latin-1 on the caller's side, one-line ASCII output).
//
// It stands on libxml2 directly until the toolkit's parserXML is in the tree;
// then each operation becomes a call of the parserXML operation of the same
// name and nothing above this class changes.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/types/vktypes.h"

// Result codes, equal to the XML toolkit's, which every pack and unpack
// operation passes on unchanged.
enum RecXmlError {
  REC_OK = 0,
  REC_PARSE_ERROR = -2,
  REC_INVALID_PARAMETER = -3,
  REC_OUT_OF_MEMORY = -4,
  REC_XPATH_NOT_FOUND = -5,
  REC_NAME_NOT_FOUND = -6,
  REC_ATTRIBUTE_NOT_FOUND = -7,
  REC_INVALID_DEEP = -8,
  REC_ENCODING_CONVERSION_ERROR = -10,
  REC_NULL_POINTER = -11
};

class RecDoc {
 public:
  // A new, empty document of XML version "1.0"; *err receives 0 or -4.
  explicit RecDoc(int* err);
  // Parses `len` bytes, read as ISO-8859-1 whatever the declaration says;
  // *err receives 0, -2 (not well formed) or -3.
  RecDoc(const char* text, int len, int* err);
  ~RecDoc();
  RecDoc(const RecDoc&) = delete;
  RecDoc& operator=(const RecDoc&) = delete;

  // Inserters: a new element `name` under the element most recently inserted
  // at `parent`, pushed on the insertion stack.
  int insertChild(const char* parent, const char* name, const char* latin1);
  int insertChild(const char* parent, const char* name, vki64 value);
  int insertChild(const char* parent, const char* name, vku64 value);
  int insertChild(const char* parent, const char* name, double value);
  int insertRawChild(const char* parent, const char* name, const vku8* bytes, size_t len);
  // Embeds a whole document as name/xml_version + name/xml_data; the parent
  // stays current.
  int insertXMLChild(const char* parent, const char* name, const char* text, int len);

  // Getters: absolute paths while no item is current, else relative to the
  // current item (the first step names the item itself).
  int getTAGValue(const char* path, vki64* out, int index = 0);
  int getTAGValue(const char* path, vku64* out, int index = 0);
  int getTAGValue(const char* path, double* out, int index = 0);
  // Copies at most size-1 Latin-1 characters, always terminated.
  int getTAGString(const char* path, char* buf, size_t size, int index = 0);
  // The decoded bytes of a Base64 element (empty element: empty vector).
  int getTAGBytes(const char* path, std::vector<vku8>* out, int index = 0);
  // The embedded document at path/xml_data as text, freed with _xmlFree.
  int getTAGXML(const char* path, char** text, int* len, int index = 0);
  // Number of elements named like the path's last step from the first one to
  // the end of its sibling list.
  int getQtdeNodeChild(const char* path);
  bool tagExist(const char* path);

  int setRoot(const char* path, int index);
  void backToDocRoot();

  // The document as text: <?xml version="1.0"?>, a line break, the root on
  // one line, a line break; pure ASCII.  Freed with _xmlFree.
  int getXmlTree(char** text, int* len);
  static void _xmlFree(void* p);

 private:
  struct Entry {
    xmlNodePtr node;
    std::string path;
  };
  int insertNode(const char* parent, const char* name, const char* utf8);
  xmlNodePtr lookup(const char* path, int index, int* err);
  bool popTo(const std::string& path);

  xmlDocPtr doc_ = nullptr;
  std::vector<Entry> stack_;
};
