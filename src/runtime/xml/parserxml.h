// parserXML: one libxml2 document addressed by slash paths ("/data/rules/rule")
// instead of node pointers.  Every configuration document of the system is
// built and read through it.
//
// Building: each insert names its parent by the path under which the parent
// was inserted; the insertion stack remembers the chain of the elements
// inserted last, so documents are built depth first.  Reading: paths are
// absolute while the stack is empty, and relative to the current collection
// item once setRoot() has pushed one; backToDocRoot() moves to the next item.
//
// Callers hand in and receive Latin-1 text and binary numbers; inside the
// document texts are UTF-8, numbers decimal text ("." as decimal separator,
// whatever the locale) and raw data Base64.  Every operation returns 0 or a
// parserXML::Error code.  An object belongs to the thread using it; objects
// share nothing, and nothing here touches process-wide state.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The insertion and iteration stack: newest entry first.
class XmlStack {
 public:
  struct _Elem {
    xmlNodePtr result = nullptr;  // the element
    std::string path;             // the path it was pushed under
    int len = 0;                  // path length plus one
    _Elem* next = nullptr;
  };
  typedef _Elem Elem;

  XmlStack() = default;
  XmlStack(const XmlStack&) = delete;
  XmlStack& operator=(const XmlStack&) = delete;
  ~XmlStack() { empty(); }

  // A negative `len` measures the text.
  int insert(xmlNodePtr node, const char* path, int len = -1);
  // -1 when the stack is empty.  Either output may be null.
  int top(xmlNodePtr* node, const char** path) const;
  int remove();
  void changeTopNode(xmlNodePtr node);
  // Pops until the top entry's path is exactly `path`; its node goes to
  // *node.  -1 (stack left empty) when no entry has that path.
  int setTopPath(const char* path, size_t len, xmlNodePtr* node);
  void empty();
  bool isEmpty() const { return mHead == nullptr; }
  // Removes every entry whose node is `gone` or lies inside it.
  void dropSubtree(xmlNodePtr gone);

  Elem* mHead = nullptr;
};

// The working record of absolute lookups.  Readers walk a collection by
// index, reading one field after another of item i and then of item i+1
// ("/data/rules/rule/id", "/data/rules/rule/name", ...).  The record keeps
// where each parent path was matched and, for each run of repeated elements
// (keyed by its first element, the anchor the index counts from), the item
// the last walk reached: any field of item i+1 continues from item i,
// whichever field was read before.  It is
// used only while the document is unchanged (same generation), so every
// result is the one a fresh walk from the root gives.
struct XmlAbsPathCache_ {
  static constexpr size_t kSlots = 4;  // tables read side by side
  struct Parent {
    std::string path;           // a path's parent part, without the last "/"
    xmlNodePtr node = nullptr;  // the element step matching gives for it
  };
  struct Walk {
    xmlNodePtr anchor = nullptr;   // the first of the repeated elements
    int index = 0;                 // how far the walk from the anchor went
    xmlNodePtr reached = nullptr;  // the element reached after `index` steps
  };
  Parent mParents[kSlots];
  Walk mWalks[kSlots];
  size_t mNextParent = 0;  // slot taken next (round robin)
  size_t mNextWalk = 0;
  uint64_t mGeneration = 0;  // document generation the record belongs to
  void reset() { *this = XmlAbsPathCache_(); }
};

// The prepended path and the root-mode flag.
class parserXMLPriv {
 public:
  virtual ~parserXMLPriv() = default;
  void addPath(const char* piece);
  void clearLastPath();
  const std::string& prependPath() const { return path; }

  std::vector<std::string> pathlist;
  std::string path;
  bool usingRoot = false;
};

class parserXML {
 public:
  enum Error {
    OK = 0,
    UNKNOW_ERROR = -1,
    PARSE_ERROR = -2,
    INVALID_PARAMETER = -3,
    OUT_OF_MEMORY = -4,
    XPATH_NOT_FOUND = -5,
    NAME_NOT_FOUND = -6,
    ATTRIBUTE_NOT_FOUND = -7,
    INVALID_DEEP = -8,
    NO_DOC_ROOT = -9,
    ENCODING_CONVERSION_ERROR = -10,
    NULL_POINTER = -11,
  };

  // Longest converted text an insert accepts, terminator included.
  static constexpr size_t kMaxConvertedText = 8192;

  // A new, empty document of XML version `version` ("1.0").  *error: 0 or -4.
  parserXML(int* error, const char* version);
  // Parses `iSizeBuffer` bytes at `buffer` (or the file named by `buffer`
  // when `bufferIsFile`) as ISO-8859-1 whatever the declaration says, and
  // validates against the DTD file when one is named.  *error: 0, -2 (then
  // *errMsg points at a constant message) or -3.  A null `error` does nothing.
  parserXML(const char* buffer, int iSizeBuffer, const char* strDTDFileName, bool bufferIsFile, int* error,
            const char** errMsg, const char* version);
  virtual ~parserXML();
  parserXML(const parserXML&) = delete;
  parserXML& operator=(const parserXML&) = delete;

  // ---- document level
  // The document as text: declaration, line break, the document on one line,
  // line break; ASCII only.  Free *text with _xmlFree.  0 or -2.
  int getXmlTree(char** text, int* size);
  static void _xmlFree(void* p);
  const char* getXmlParseVersion() const { return m_xmlParseVersion.empty() ? nullptr : m_xmlParseVersion.c_str(); }
  void setPrependPath(const char* piece);
  const char* prependPath() const { return mPriv->prependPath().c_str(); }
  void clearPrependPath();

  // ---- lookup, iteration, structure
  int setRoot(const char* strTAG, int depth);
  int setRootEx(const char* strTAG, int depth, bool root);
  void backToDocRoot();
  // Leaves the current item without stepping to a sibling: the item that
  // was current before setRoot() pushed it is current again.
  void leaveRoot();
  bool tagExist(const char* path);
  int getQtdeNodeChild(const char* path);
  int deleteTAG(const char* path, int depth);
  int getCurrentRootValue(char* retValue);

  // ---- inserters (the prepended path goes before the parent path)
  // Element and attribute names must be ASCII XML names without a colon
  // ("rule", "n_rule"): anything else is refused with INVALID_PARAMETER
  // before the document or the stack changes.
  int insertChild(const char* parent, const char* name, const char* value);
  int insertChild(const char* parent, const char* name, int value);
  int insertChild(const char* parent, const char* name, unsigned int value);
  int insertChild(const char* parent, const char* name, long value);
  int insertChild(const char* parent, const char* name, unsigned long value);
  int insertChild(const char* parent, const char* name, long long value);
  int insertChild(const char* parent, const char* name, unsigned long long value);
  int insertChild(const char* parent, const char* name, double value);
  int insertChild(const char* parent, const char* name, float value);
  int insertRawChild(const char* parent, const char* name, const char* data, size_t len);
  int insertRawChild(const char* parent, const char* name, const unsigned char* data, size_t len);
  int insertRawChild(const char* parent, const char* name, const signed char* data, size_t len);

  // Embeds the document in `text` as <name><xml_version/><xml_data>root</xml_data></name>.
  int insertXMLChild(const char* parent, const char* name, const char* text, int len);
  // Appends a copy of the root element of `text` directly under the parent.
  int insertXMLChunk(const char* parent, const char* text, int len);
  // Appends a copy of an element of another document under the parent, as
  // insertXMLChunk does with a text, without writing and parsing it again.
  // The three copies refuse (PARSE_ERROR) a part that would not read back
  // as it is: a name, comment or CDATA above ASCII.
  int insertNodeCopy(const char* parent, const xmlNode* node);
  // Append to an element's text / add an attribute; `path` is an exact stack path.
  int setTAGString(const char* path, const char* text);
  int setTAGAttribute(const char* path, const char* attr, const char* value);
  int setTAGAttribute(const char* path, const char* attr, int value);

  // ---- getters (absolute with `depth` while the stack is empty, else relative)
  // New malloc'd Latin-1 text (free with free) and its size with terminator;
  // null buffer when the element has no text.
  int getTAGString(const char* path, char** out, int* size, int depth = 0);
  // At most size-1 characters, always terminated.
  int getTAGString(const char* path, char* buffer, int size, int depth = 0);

  int getTAGValue(const char* path, char* value, int depth = 0);
  int getTAGValue(const char* path, signed char* value, int depth = 0);
  int getTAGValue(const char* path, unsigned char* value, int depth = 0);
  int getTAGValue(const char* path, short* value, int depth = 0);
  int getTAGValue(const char* path, unsigned short* value, int depth = 0);
  int getTAGValue(const char* path, int* value, int depth = 0);
  int getTAGValue(const char* path, unsigned int* value, int depth = 0);
  int getTAGValue(const char* path, long* value, int depth = 0);
  int getTAGValue(const char* path, long long* value, int depth = 0);
  // The 64-bit unsigned forms read the full unsigned range.
  int getTAGValue(const char* path, unsigned long* value, int depth = 0);
  int getTAGValue(const char* path, unsigned long long* value, int depth = 0);
  int getTAGValue(const char* path, double* value, int depth = 0);
  int getTAGValue(const char* path, float* value, int depth = 0);
  // The common integer reader: "%lld" text, low `size` bytes stored.
  int getTAGValueBySize(const char* path, void* value, size_t size, int depth = 0);

  // Decodes the Base64 text into `buffer`: the decoded bytes followed by
  // zeros, up to the Base64 text's length plus one or `buffer_size`,
  // whichever is smaller (a field filled only in part keeps the rest and
  // prints a warning).  An element without text zeroes the first byte.
  int getTAGRawData(const char* path, unsigned char* buffer, size_t buffer_size, int depth = 0);
  int getTAGRawData(const char* path, char* buffer, size_t buffer_size, int depth = 0);
  // New zero-filled malloc'd buffer of buffer_size bytes (null for 0).
  int getTAGRawData(const char* path, unsigned char** buffer, size_t buffer_size, int depth = 0);

  // The embedded document at path as text (free with _xmlFree); PARSE_ERROR
  // for a part that would not read back as it is (see insertNodeCopy).
  int getTAGXML(const char* path, char** text, int* len, int depth = 0);

  int getTAGProperty(const char* path, const char* attr, char** out, int* size, int depth = 0);
  int getTAGProperty(const char* path, const char* attr, char* buffer, int size, int depth = 0);

  // ---- conversions (each call owns its buffers; free results with free)
  // Latin-1 to stored UTF-8 form with "&", "<", ">" as entity references.
  static int latin1ToUTF8(const char* in, char** out);
  // -10 when a character is above U+00FF; *size counts the terminator.
  static int utf8ToLatin1(const char* in, char** out, int* size = nullptr);
  static int base64_encode(const unsigned char* data, size_t len, char** out);
  static int base64_decode(const char* text, unsigned char** out, size_t* len = nullptr);
  // "name=value" to "[@name='value']" in a new buffer (free with free).  The
  // value always stays a literal: with a quote in it, it is written in the
  // other quotes or as concat().  -3 without "=" or when the name is not a name.
  static int PrepareTAGName(const char* text, char** out);
  // The text of `node` of `doc` as every getter reads it (its text and CDATA
  // children, entity references resolved) in a new Latin-1 buffer (null when
  // it has none); for readers that walk a tree they built themselves.
  static int nodeText(xmlDocPtr doc, xmlNodePtr node, char** out, int* size);

 protected:
  // Step matching from `start` (the first step names `start` or a sibling).
  static xmlNodePtr findChild(const char* path, xmlNodePtr start);
  // Absolute lookup with an index among repeated elements.
  xmlNodePtr findAbsPathChild(const char* path, int index);
  // The element step matching from the root gives for `parent` (a path's
  // parent part), remembered per parent path.
  xmlNodePtr cachedParent(const char* parent, size_t len);
  // The element `index` element siblings after `anchor`, continuing the walk
  // remembered for that anchor when it has not gone past `index`.
  xmlNodePtr walkFrom(xmlNodePtr anchor, int index);
  // Relative lookup: 0, -8 (top entry without node), or `missCode`.
  int findEnd(const char* path, xmlNodePtr* out, int missCode = NAME_NOT_FOUND);
  // An element's text as new Latin-1 buffer (null when it has none).
  int getText(xmlNodePtr node, char** out, int* size);
  int getAttrValue(xmlNodePtr node, const char* attr, char** out, int* size);
  // The one insertion primitive: `value` is UTF-8 literal text.
  int insertChildNode(const char* parent, const char* name, const char* value, size_t valueLen);

  xmlDocPtr doc() const { return mFinalDoc; }
  bool ready() const { return m_bXMLFileOk; }

 private:
  int parseXML(const char* buffer, int iSizeBuffer, const char* strDTDFileName, bool bufferIsFile, const char** errMsg);
  int initParser(const char* buffer, int iSizeBuffer, const char* strDTDFileName, bool bufferIsFile,
                 const char** errMsg);
  // Finds the element a read names: prepended path applied when `prepend`
  // and root mode is off; absolute (index `depth`) or relative.
  // Pushes the child of the current item that `path` names; the entry's path
  // is the current entry's path followed by `path`, or `path` alone.
  int pushChildItem(const char* path, bool withTopPath);
  // An embedded document's text parsed; failures print their message and
  // set *noMemory when the parse ran out of memory.
  static xmlDocPtr parseEmbedded(const char* text, int len, bool* noMemory);
  int locate(const char* path, int depth, bool prepend, int relMiss, xmlNodePtr* out);
  int insertText(const char* parent, const char* name, const char* latin1);
  int insertAscii(const char* parent, const char* name, const char* text, size_t len);
  int readInteger(const char* path, int depth, bool isUnsigned, uint64_t* bits);
  template <typename T>
  int readFloat(const char* path, T* value, int depth);
  int embedDocument(const char* parent, const char* name, const char* text, int len);
  void touch() { ++mGeneration; }

  std::unique_ptr<XmlStack> mStack;
  std::unique_ptr<XmlAbsPathCache_> mAbsPathCache;
  bool m_bXMLFileOk = false;
  std::string m_xmlParseVersion;
  std::unique_ptr<parserXMLPriv> mPriv;
  xmlDocPtr mFinalDoc = nullptr;
  uint64_t mGeneration = 1;  // bumped by every change of the tree
};
