// parserXML: construction, the insertion stack, path lookup, iteration,
// structure and output.  Values and conversions are in parserxml_values.cpp.
#include "runtime/xml/parserxml.h"

#include <libxml/parser.h>
#include <libxml/valid.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/xml/xmlnodes.h"
#include "runtime/xml/xmlparse.h"
#include "runtime/xml/xmltext.h"

namespace {

// Callers get these texts through *errMsg and never free them. Being literals, they stay valid
// after the parser object is gone.
const char* const kMsgMissingBuffer = "missing buffer parameter";
const char* const kMsgDtdParse = "Error compiling pre-configuration : XML DTD parse error.";
const char* const kMsgValidation = "Error compiling pre-configuration : XML validation error.";

// The library's message cut to 255 characters, with the parser's address.
void report(const char* form, void* ctx, const char* msg, va_list ap) {
  char text[256];
  // vsnprintf is bounded by the buffer and always terminates it, so a longer message is cut rather
  // than overflowing.
  vsnprintf(text, sizeof text, msg, ap);
  fprintf(stderr, form, ctx, text);
}
// Each form is filled by report() with the context address first and the message second, so every
// form needs %p before %s. They are named arrays because a string literal cannot be a template
// argument.
constexpr char kParseErrorForm[] = "\nxmlParseError::::%p erro = %s\n";
constexpr char kParseWarnForm[] = "\nxmlParseWarn::%p Warning  = %s\n";
constexpr char kValidateErrorForm[] = "\nxmlValidateError::%p Validate erro  = %s\n";
constexpr char kValidateWarnForm[] = "\nxmlValidateWarn::%p Validate Warning = %s\n";

// libxml2 hands a callback only the context and the message, so the form is bound at compile time.
// Each instantiation is a separate plain variadic function that fits the handler pointers.
template <const char* Form>
void reporter(void* ctx, const char* msg, ...) {
  va_list ap;
  va_start(ap, msg);
  report(Form, ctx, msg, ap);
  va_end(ap);
}

using CtxtPtr = std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)>;

// Starts after `n`, which must not be null, and passes over text, comments and other nodes that
// are not elements.
xmlNodePtr nextElement(xmlNodePtr n) {
  for (n = n->next; n != nullptr; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return n;
  return nullptr;
}

// The last step of a path (the whole text when it has no "/").
const char* lastStep(const char* path) {
  // "/data/rules/rule" gives "rule", and a path ending in "/" gives the empty text. The result
  // points into `path`, so it lives only as long as the argument does.
  const char* s = std::strrchr(path, '/');
  return s != nullptr ? s + 1 : path;
}

// The first node from `n` on whose name is the step [step, step+len).
xmlNodePtr firstNamed(xmlNodePtr n, const char* step, size_t len) {
  while (n != nullptr && !vkxml::name_matches(step, len, n->name)) n = n->next;
  return n;
}

// Climbs the parent links from `node`, so the subtree's own top element counts as inside. A null
// `node` is inside nothing.
bool isInside(xmlNodePtr node, xmlNodePtr subtree) {
  for (; node != nullptr; node = node->parent)
    if (node == subtree) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- XmlStack

int XmlStack::insert(xmlNodePtr node, const char* path, int len) {
  // Both allocations happen before the list is touched, so on a -1 the stack is exactly as it was.
  Elem* e = new (std::nothrow) Elem;
  if (e == nullptr) return -1;
  // An explicit length lets the caller push a path that is not terminated at that point.
  size_t n = len < 0 ? std::strlen(path) : static_cast<size_t>(len);
  try {
    e->path.assign(path, n);
  } catch (const std::bad_alloc&) {
    delete e;
    return -1;
  }
  e->result = node;
  e->len = static_cast<int>(n + 1);
  e->next = mHead;
  mHead = e;
  return 0;
}

// The path handed out belongs to the entry. It is valid only until that entry is removed, so a
// caller that pops must copy it first.
int XmlStack::top(xmlNodePtr* node, const char** path) const {
  if (mHead == nullptr) return -1;
  if (node != nullptr) *node = mHead->result;
  if (path != nullptr) *path = mHead->path.c_str();
  return 0;
}

// Frees the entry only, since the element it points at belongs to the document.
int XmlStack::remove() {
  if (mHead == nullptr) return -1;
  Elem* e = mHead;
  mHead = e->next;
  delete e;
  return 0;
}

// The entry keeps its path, so an iteration can move to a sibling while the stack still shows the
// same path.
void XmlStack::changeTopNode(xmlNodePtr node) {
  if (mHead != nullptr) mHead->result = node;
}

// With "/data", "/data/rules" and "/data/rules/rule" pushed in that order, asking for
// "/data/rules" drops the last entry and returns the second. Popped entries are gone, and `path`
// must not point into an entry, because the loop frees entries while still comparing against it.
int XmlStack::setTopPath(const char* path, size_t len, xmlNodePtr* node) {
  while (mHead != nullptr && !(mHead->path.size() == len && std::memcmp(mHead->path.data(), path, len) == 0)) remove();
  if (mHead == nullptr) return -1;
  *node = mHead->result;
  return 0;
}

// remove() returns -1 once nothing is left, which ends the loop.
void XmlStack::empty() {
  while (remove() == 0) {
  }
}

// `link` is the address of the pointer leading to the current entry, so the head and a middle
// entry are unlinked the same way. Must run while the subtree is still allocated, because
// isInside() reads the nodes' parent links.
void XmlStack::dropSubtree(xmlNodePtr gone) {
  for (Elem** link = &mHead; *link != nullptr;) {
    Elem* e = *link;
    if (isInside(e->result, gone)) {
      *link = e->next;
      delete e;
    } else {
      // Advances only when the entry stays. After a removal `*link` already holds the following
      // entry.
      link = &e->next;
    }
  }
}

// ----------------------------------------------------------- parserXMLPriv

void parserXMLPriv::addPath(const char* piece) {
  // A null piece is not recorded, so it must not be paired with a clearLastPath() call, which
  // would remove an earlier piece. An empty piece is recorded and does need its pair.
  if (piece == nullptr) return;
  pathlist.emplace_back(piece);
  path += piece;
}

// Cuts the path by the length of the piece added last. With "/data" and "/rules" added, the 11
// characters lose 6 and "/data" remains.
void parserXMLPriv::clearLastPath() {
  if (pathlist.empty()) return;
  path.resize(path.size() - pathlist.back().size());
  pathlist.pop_back();
}

// ------------------------------------------------------------ construction

parserXML::parserXML(int* error, const char* version)
    : mStack(new XmlStack), mAbsPathCache(new XmlAbsPathCache_), mPriv(new parserXMLPriv) {
  vkxml::ensure_libxml();
  const char* v = version != nullptr ? version : "1.0";
  mFinalDoc = xmlNewDoc(BAD_CAST v);
  // Leaves m_bXMLFileOk false, and the operations that test it then answer PARSE_ERROR.
  if (mFinalDoc == nullptr) {
    if (error != nullptr) *error = OUT_OF_MEMORY;
    return;
  }
  m_xmlParseVersion = v;
  m_bXMLFileOk = true;
  if (error != nullptr) *error = OK;
}

parserXML::parserXML(const char* buffer, int iSizeBuffer, const char* strDTDFileName, bool bufferIsFile, int* error,
                     const char** errMsg, const char* /*version: the document declares its own*/)
    : mStack(new XmlStack), mAbsPathCache(new XmlAbsPathCache_), mPriv(new parserXMLPriv) {
  // Without a place for the result nothing is parsed, and the object stays without a document.
  if (error == nullptr) return;
  *error = initParser(buffer, iSizeBuffer, strDTDFileName, bufferIsFile, errMsg);
}

// The object owns the document while stack entries merely borrow its nodes, so the entries go
// before the tree is freed.
parserXML::~parserXML() {
  mStack->empty();
  if (mFinalDoc != nullptr) xmlFreeDoc(mFinalDoc);
}

int parserXML::initParser(const char* buffer, int iSizeBuffer, const char* strDTDFileName, bool bufferIsFile,
                          const char** errMsg) {
  // Tested before the buffer, because the missing buffer is reported through *errMsg.
  if (errMsg == nullptr) return INVALID_PARAMETER;
  if (buffer == nullptr) {
    *errMsg = kMsgMissingBuffer;
    return INVALID_PARAMETER;
  }
  return parseXML(buffer, iSizeBuffer, strDTDFileName, bufferIsFile, errMsg);
}

// Reporters installed on a context: the parser's and the validity checker's.
static void installReporters(xmlParserCtxtPtr ctxt) {
  // The handlers are set on this one context, not on the library's defaults, so other parsers are
  // unaffected. The vctxt pair also serves the DTD validation that parseReported() runs later on
  // the same context.
  ctxt->sax->error = reporter<kParseErrorForm>;
  ctxt->sax->warning = reporter<kParseWarnForm>;
  ctxt->vctxt.error = reporter<kValidateErrorForm>;
  ctxt->vctxt.warning = reporter<kValidateWarnForm>;
}

// Parses for the toolkit (constructor and embedded documents): the document
// or null with *msg set.
// *noMemory (when given) tells a parse that ran out of memory from a
// document that is not well formed.
static xmlDocPtr parseReported(const char* buffer, int size, bool isFile, const char* dtdFile, const char** msg,
                               bool* noMemory = nullptr) {
  CtxtPtr ctxt(vkxml::new_latin1_context(buffer, size, isFile, msg), &xmlFreeParserCtxt);
  // A parser for bytes in memory is refused only for want of memory.
  if (noMemory != nullptr) *noMemory = !ctxt && !isFile;
  // new_latin1_context() was given `msg`, so the reason is passed on from there.
  if (!ctxt) return nullptr;
  // Has to precede run_parser(), or messages from the parse itself would bypass these reporters.
  installReporters(ctxt.get());
  xmlDocPtr doc = vkxml::run_parser(ctxt.get(), msg);
  // The context outlives the failed parse until this function returns, so its error number can
  // still be read here.
  if (doc == nullptr && noMemory != nullptr) *noMemory = ctxt->errNo == XML_ERR_NO_MEMORY;
  // A null or empty DTD name means no validation, and the parsed document is returned as it is.
  if (doc == nullptr || dtdFile == nullptr || *dtdFile == '\0') return doc;
  // The DTD is loaded apart from the document and stays owned here, so each return below releases
  // it.
  std::unique_ptr<xmlDtd, decltype(&xmlFreeDtd)> dtd(xmlParseDTD(nullptr, BAD_CAST dtdFile), &xmlFreeDtd);
  // A DTD that cannot be loaded and a document that does not satisfy it get different messages.
  // Validation is tried only when the DTD was loaded.
  const char* fail = !dtd ? kMsgDtdParse : (xmlValidateDtd(&ctxt->vctxt, doc, dtd.get()) ? nullptr : kMsgValidation);
  if (fail == nullptr) return doc;
  // A document that failed validation never reaches the caller, so it is freed here.
  xmlFreeDoc(doc);
  *msg = fail;
  return nullptr;
}

int parserXML::parseXML(const char* buffer, int iSizeBuffer, const char* strDTDFileName, bool bufferIsFile,
                        const char** errMsg) {
  const char* msg = nullptr;
  xmlDocPtr doc = parseReported(buffer, iSizeBuffer, bufferIsFile, strDTDFileName, &msg);
  // The members are left untouched on failure, so mFinalDoc stays null and m_bXMLFileOk stays
  // false.
  if (doc == nullptr) {
    *errMsg = msg;
    std::printf("%s", msg);
    return PARSE_ERROR;
  }
  // From here the object owns the document, and the destructor frees it.
  mFinalDoc = doc;
  m_xmlParseVersion = doc->version != nullptr ? reinterpret_cast<const char*>(doc->version) : "1.0";
  m_bXMLFileOk = true;
  return OK;
}

// Used by the embedded-document writers: parse failures print their message.
xmlDocPtr parserXML::parseEmbedded(const char* text, int len, bool* noMemory) {
  const char* msg = nullptr;
  *noMemory = false;
  // Empty input is refused without creating a parser. *noMemory is already false, so the caller
  // sees bad input and not a memory shortage.
  if (text == nullptr || len <= 0) {
    std::printf("insertXMLChild error message = %s\n", vkxml::kMsgNoParser);
    return nullptr;
  }
  // No DTD is passed, so embedded documents are checked only for being well formed.
  xmlDocPtr doc = parseReported(text, len, false, nullptr, &msg, noMemory);
  if (doc == nullptr) std::printf("insertXMLChild error message = %s\n", msg);
  return doc;
}

// ------------------------------------------------------------ document level

int parserXML::getXmlTree(char** text, int* size) {
  if (text == nullptr || size == nullptr) return INVALID_PARAMETER;
  if (mFinalDoc == nullptr) return PARSE_ERROR;
  xmlChar* mem = nullptr;
  int n = 0;
  xmlDocDumpFormatMemory(mFinalDoc, &mem, &n, 1);
  // The dump returns no status, so a buffer still null is the sign of failure. The outputs are
  // written only on success.
  if (mem == nullptr) return PARSE_ERROR;
  *text = reinterpret_cast<char*>(mem);
  *size = n;
  return OK;
}

// The text from getXmlTree() comes from libxml2's allocator and has to go back through the
// matching xmlFree.
void parserXML::_xmlFree(void* p) {
  if (p != nullptr) xmlFree(p);
}

void parserXML::setPrependPath(const char* piece) { mPriv->addPath(piece); }
void parserXML::clearPrependPath() { mPriv->clearLastPath(); }

// ------------------------------------------------------------------ lookup

xmlNodePtr parserXML::findChild(const char* path, xmlNodePtr start) {
  if (path == nullptr) return nullptr;
  // One leading "/" is dropped, so "/data/rules" and "data/rules" match alike.
  const char* p = *path == '/' ? path + 1 : path;
  // Each round matches one step among siblings, and the loop's increment goes down to the children
  // of the match. For "/data/rules/rule" it takes "data", then the first "rules" under it, then
  // the first "rule" under that. A second "rules" is not tried when the first holds no "rule".
  for (xmlNodePtr cur = start; cur != nullptr; cur = cur->children) {
    const char* end = std::strchr(p, '/');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    cur = firstNamed(cur, p, n);
    // Returns null when the step has no match, or the element when this was the last step.
    if (cur == nullptr || end == nullptr) return cur;
    p = end + 1;
  }
  // Reached when steps remain but the element matched last has no children.
  return nullptr;
}

xmlNodePtr parserXML::cachedParent(const char* parent, size_t len) {
  XmlAbsPathCache_& c = *mAbsPathCache;
  // The remembered nodes can be used without further checks because findAbsPathChild() clears the
  // record whenever the tree's generation has changed.
  for (const auto& p : c.mParents)
    if (p.node != nullptr && p.path.size() == len && std::memcmp(p.path.data(), parent, len) == 0) return p.node;
  // The oldest slot is overwritten before the search. If the search misses, its null node makes
  // the loop above skip it.
  auto& slot = c.mParents[c.mNextParent];
  slot.path.assign(parent, len);
  slot.node = findChild(slot.path.c_str(), xmlDocGetRootElement(mFinalDoc));
  // A miss is not remembered: the slot stays free for a path that matches.
  if (slot.node != nullptr) c.mNextParent = (c.mNextParent + 1) % XmlAbsPathCache_::kSlots;
  return slot.node;
}

xmlNodePtr parserXML::walkFrom(xmlNodePtr anchor, int index) {
  XmlAbsPathCache_& c = *mAbsPathCache;
  XmlAbsPathCache_::Walk* w = nullptr;
  for (auto& slot : c.mWalks)
    if (slot.anchor == anchor) w = &slot;
  // A new anchor takes over a slot in turn and starts at index 0, with the anchor itself as the
  // element reached.
  if (w == nullptr) {
    w = &c.mWalks[c.mNextWalk];
    c.mNextWalk = (c.mNextWalk + 1) % XmlAbsPathCache_::kSlots;
    *w = {anchor, 0, anchor};
  }
  // Continue from the element reached last when it is not past the index.
  xmlNodePtr n = index >= w->index ? w->reached : anchor;
  // After a read of item 5, item 6 costs one step from the remembered element. Item 3 lies behind
  // it, so that walk restarts at the anchor and takes three steps.
  int i = index >= w->index ? w->index : 0;
  for (; i < index && n != nullptr; ++i) n = nextElement(n);
  // Running past the last element leaves the slot unchanged, so the position remembered before
  // stays usable.
  if (n == nullptr) return nullptr;
  w->index = i;
  w->reached = n;
  return n;
}

xmlNodePtr parserXML::findAbsPathChild(const char* path, int index) {
  if (path == nullptr || mFinalDoc == nullptr) return nullptr;
  const char* slash = std::strrchr(path, '/');
  xmlNodePtr root = xmlDocGetRootElement(mFinalDoc);
  // An absolute path needs at least one "/", and a document without a root has nothing to match.
  if (slash == nullptr || root == nullptr) return nullptr;
  if (index < 0) index = 0;
  XmlAbsPathCache_& c = *mAbsPathCache;
  // A record starts at generation 0 and a document at 1, so the first lookup resets too. Without
  // this test, slots could point at nodes that deleteTAG() has freed.
  if (c.mGeneration != mGeneration) {
    c.reset();
    c.mGeneration = mGeneration;
  }
  // Step matching never backtracks, so the match of the whole path is the
  // match of its parent part followed by the first child named as the leaf.
  const char* leaf = slash + 1;
  const size_t leafLen = std::strlen(leaf);
  xmlNodePtr a = nullptr;
  // A path such as "/data" has an empty parent part, so it is matched directly against the root
  // level.
  if (slash == path) {
    a = findChild(path, root);
  } else if (xmlNodePtr up = cachedParent(path, static_cast<size_t>(slash - path))) {
    a = firstNamed(up->children, leaf, leafLen);
  }
  if (a == nullptr) return nullptr;
  xmlNodePtr sib = nextElement(a);
  // For "/data/rules/rule" with index 2, the first "rule" is the anchor and the third is returned.
  if (sib != nullptr && xmlStrEqual(sib->name, a->name)) return walkFrom(a, index);  // the leaf repeats
  xmlNodePtr up = a->parent;
  // For "/data/rules/rule/id" with index 2, "id" stands once in its "rule" and the next node after
  // that "rule" is another one. The index then selects the third "rule", and its own "id" is
  // returned, or null if it has none.
  if (up != nullptr && up->type == XML_ELEMENT_NODE && up->next != nullptr && xmlStrEqual(up->next->name, up->name)) {
    xmlNodePtr item = walkFrom(up, index);  // the parent repeats
    return item != nullptr ? firstNamed(item->children, leaf, leafLen) : nullptr;
  }
  // Neither the leaf nor its parent repeats, so the index has no effect.
  return a;
}

int parserXML::findEnd(const char* path, xmlNodePtr* out, int missCode) {
  xmlNodePtr top = nullptr;
  // An empty stack and a top entry without a node give the same code.
  if (mStack->top(&top, nullptr) != 0 || top == nullptr) return INVALID_DEEP;
  *out = findChild(path, top);
  return *out != nullptr ? OK : missCode;
}

int parserXML::locate(const char* path, int depth, bool prepend, int relMiss, xmlNodePtr* out) {
  // Declared outside the block because `path` may point into it until the lookup ends.
  std::string full;
  if (prepend && !mPriv->usingRoot && !mPriv->path.empty()) {
    full = mPriv->path + path;
    path = full.c_str();
  }
  // The stack decides the mode. `depth` matters only for absolute lookups and `relMiss` only for
  // relative ones, while an absolute miss is always XPATH_NOT_FOUND.
  if (mStack->isEmpty()) {
    *out = findAbsPathChild(path, depth);
    return *out != nullptr ? OK : XPATH_NOT_FOUND;
  }
  return findEnd(path, out, relMiss);
}

// --------------------------------------------------------------- iteration

// setRoot's common ending: the stack must hold an item with a node.
static int checkTop(const XmlStack& stack) {
  xmlNodePtr top = nullptr;
  if (stack.top(&top, nullptr) != 0) return parserXML::INVALID_PARAMETER;
  return top == nullptr ? parserXML::INVALID_DEEP : parserXML::OK;
}

int parserXML::pushChildItem(const char* path, bool withTopPath) {
  xmlNodePtr top = nullptr;
  const char* topPath = nullptr;
  if (mStack->top(&top, &topPath) != 0) return INVALID_PARAMETER;
  if (top == nullptr) return INVALID_DEEP;
  // The search begins at the item's children, whereas findEnd() begins at the item itself, so a
  // path for this call does not repeat the item's name.
  xmlNodePtr found = findChild(path, top->children);
  if (found == nullptr) return XPATH_NOT_FOUND;
  // Under "/data/rules", the path "/rule" is pushed as "/data/rules/rule" when the top path is
  // wanted, otherwise as "/rule". No separator is added, so the caller's path must bring its own
  // "/".
  std::string entry = withTopPath ? std::string(topPath) + path : std::string(path);
  return mStack->insert(found, entry.c_str(), static_cast<int>(entry.size())) == 0 ? OK : OUT_OF_MEMORY;
}

int parserXML::setRoot(const char* strTAG, int depth) {
  if (strTAG == nullptr) return INVALID_PARAMETER;
  // Only depth 0 or below pushes an item. A loop calling with 1, 2 and so on merely tests that
  // backToDocRoot() left a current item.
  if (depth <= 0) {
    // The comparison covers at most the text's own length, so it never reads past a short text.
    // "/data" is therefore also taken as absolute, with 5 characters compared.
    size_t n = strnlen(strTAG, 6);
    if (std::memcmp(strTAG, "/data/", n) == 0) {
      xmlNodePtr found = findAbsPathChild(strTAG, 0);
      if (found == nullptr) return XPATH_NOT_FOUND;
      if (mStack->insert(found, strTAG) != 0) return OUT_OF_MEMORY;
    } else {
      int rc = pushChildItem(strTAG, true);
      if (rc != OK) return rc;
    }
  }
  return checkTop(*mStack);
}

int parserXML::setRootEx(const char* strTAG, int depth, bool root) {
  if (strTAG == nullptr) return INVALID_PARAMETER;
  if (depth <= 0) {
    if (root) {
      // The prepended path is applied here by hand, as findAbsPathChild() knows nothing of it.
      std::string full = mPriv->path + strTAG;
      xmlNodePtr found = findAbsPathChild(full.c_str(), 0);
      if (found == nullptr) return XPATH_NOT_FOUND;
      if (mStack->insert(found, full.c_str(), static_cast<int>(full.size())) != 0) return OUT_OF_MEMORY;
    } else {
      int rc = pushChildItem(strTAG, false);
      if (rc != OK) return rc;
    }
  }
  int rc = checkTop(*mStack);
  // Set only once an item is current. From then on locate() leaves out the prepended path, until
  // backToDocRoot() or leaveRoot() clears the flag.
  if (rc == OK) mPriv->usingRoot = true;
  return rc;
}

void parserXML::backToDocRoot() {
  xmlNodePtr top = nullptr;
  if (mStack->top(&top, nullptr) != 0) return;
  mPriv->usingRoot = false;
  // Looks for the next sibling of the same name, passing over whatever lies between. The entry is
  // kept and only its node changes.
  if (top != nullptr)
    for (xmlNodePtr n = top->next; n != nullptr; n = n->next)
      if (xmlStrEqual(n->name, top->name)) {
        mStack->changeTopNode(n);
        return;
      }
  // No further item: the entry is popped, and the item below it, if there is one, becomes current
  // again.
  mStack->remove();
}

void parserXML::leaveRoot() {
  mPriv->usingRoot = false;
  mStack->remove();
}

// --------------------------------------------------------------- structure

bool parserXML::tagExist(const char* path) { return findAbsPathChild(path, 0) != nullptr; }

int parserXML::getQtdeNodeChild(const char* path) {
  if (!m_bXMLFileOk) return PARSE_ERROR;
  if (path == nullptr) return INVALID_PARAMETER;
  xmlNodePtr first = nullptr;
  // Index 0 gives the first match, from which the siblings are counted. A negative result is an
  // error code, not a count.
  int rc = locate(path, 0, true, NAME_NOT_FOUND, &first);
  if (rc != OK) return rc;
  // locate() received its own copy of the pointer, so `path` is still the caller's text without
  // the prepended part.
  const char* leaf = lastStep(path);
  size_t leafLen = std::strlen(leaf);
  int count = 0;
  for (xmlNodePtr n = first; n != nullptr; n = n->next)
    if (vkxml::name_matches(leaf, leafLen, n->name)) ++count;
  return count;
}

int parserXML::deleteTAG(const char* path, int depth) {
  if (!m_bXMLFileOk) return PARSE_ERROR;
  if (path == nullptr) return INVALID_PARAMETER;
  xmlNodePtr victim = nullptr;
  // Every lookup failure is reported as the same code, including a top entry without a node.
  if (locate(path, depth, true, XPATH_NOT_FOUND, &victim) != OK) return XPATH_NOT_FOUND;
  // Entries pointing into the subtree must go before it is freed, or later relative lookups would
  // follow dangling nodes.
  mStack->dropSubtree(victim);
  xmlUnlinkNode(victim);
  xmlFreeNode(victim);
  // Makes the next absolute lookup discard its remembered nodes, some of which may just have been
  // freed.
  touch();
  return OK;
}

int parserXML::getCurrentRootValue(char* retValue) {
  if (!m_bXMLFileOk) return PARSE_ERROR;
  if (retValue == nullptr) return INVALID_PARAMETER;
  xmlNodePtr top = nullptr;
  if (mStack->top(&top, nullptr) != 0) return XPATH_NOT_FOUND;
  if (top == nullptr) return INVALID_DEEP;
  char* text = nullptr;
  int size = 0;
  int rc = getText(top, &text, &size);
  if (rc != OK) {
    *retValue = 0;
    return rc;
  }
  // An element without text leaves *retValue as the caller set it.
  if (text == nullptr) return OK;
  long long v = 0;
  // The number is parsed in full and then reduced to its low eight bits, so 300 is stored as 44.
  // The text is released before the result is tested, so both outcomes free it.
  bool ok = vkxml::scan_lld(text, &v);
  std::free(text);
  if (!ok) return PARSE_ERROR;
  *retValue = static_cast<char>(static_cast<unsigned long long>(v) & 0xFF);
  return OK;
}

// ------------------------------------------------------------------ insert

int parserXML::insertChildNode(const char* parent, const char* name, const char* value, size_t valueLen) {
  if (!m_bXMLFileOk) return PARSE_ERROR;
  if (name == nullptr || value == nullptr) return INVALID_PARAMETER;
  xmlNodePtr root = xmlDocGetRootElement(mFinalDoc);
  // A root name given as a path ("/data") names the element "data".
  const char* bare = root == nullptr && *name == '/' ? name + 1 : name;
  // libxml2 writes any name it is given, and a document with "a b" as a name
  // is one that no reader accepts.  Checked before the stack moves.
  if (!vkxml::is_xml_name(bare)) return INVALID_PARAMETER;
  const xmlChar* n8 = BAD_CAST bare;
  // The first insert creates the root, and neither `parent` nor the prepended path is looked at.
  if (root == nullptr) {
    // The root always carries a text child: it keeps the formatted output
    // on one line with nothing between the elements.
    xmlNodePtr node = vkxml::new_element(mFinalDoc, n8);
    xmlNodePtr text = vkxml::new_text(mFinalDoc, value, valueLen);
    // Either allocation may have failed, and xmlFreeNode accepts null, so both can be released
    // without telling the cases apart.
    if (node == nullptr || text == nullptr) {
      xmlFreeNode(node);
      xmlFreeNode(text);
      return OUT_OF_MEMORY;
    }
    xmlAddChild(node, text);
    xmlDocSetRootElement(mFinalDoc, node);
    touch();
    // "data" and "/data" are both pushed as "/data", the form in which later inserts name their
    // parent.
    std::string entry(*name == '/' ? "" : "/");
    entry += name;
    return mStack->insert(node, entry.c_str(), static_cast<int>(entry.size())) == 0 ? OK : OUT_OF_MEMORY;
  }
  std::string full = mPriv->path + (parent != nullptr ? parent : "");
  if (full.empty()) return INVALID_PARAMETER;
  xmlNodePtr up = nullptr;
  // Returns to the parent by popping what was inserted after it. After "/data/rules/rule/id", an
  // insert under "/data/rules/rule" drops the "id" entry and adds a sibling. A parent no longer on
  // the stack is not found, and the search leaves the stack empty.
  if (mStack->setTopPath(full.data(), full.size(), &up) != 0 || up == nullptr) return XPATH_NOT_FOUND;
  xmlNodePtr node = vkxml::new_element(mFinalDoc, n8);
  if (node == nullptr) return OUT_OF_MEMORY;
  // An empty value gives an element with no text child at all, unlike the root above.
  if (valueLen > 0) {
    xmlNodePtr text = vkxml::new_text(mFinalDoc, value, valueLen);
    if (text == nullptr) {
      xmlFreeNode(node);
      return OUT_OF_MEMORY;
    }
    xmlAddChild(node, text);
  }
  // The element is attached only when complete, so the failures above leave the document as it
  // was.
  xmlAddChild(up, node);
  touch();
  // Pushed under the full path, prepended part included, so the next insert can name this element
  // as its parent.
  full += '/';
  full += name;
  return mStack->insert(node, full.c_str(), static_cast<int>(full.size())) == 0 ? OK : OUT_OF_MEMORY;
}
