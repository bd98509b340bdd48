#include "records/engine/recdoc.h"

#include <cstdlib>

namespace {
// The parser's message of the last parse of this thread that failed (a
// constant text), cleared by every parse.
thread_local const char* t_parse_message = nullptr;

const char* clear_message(const char* text) {
  t_parse_message = nullptr;
  return text;
}
}  // namespace

RecDoc::RecDoc(const char* text, int len, int* err)
    : parserXML(clear_message(text), len, nullptr, false, err, &t_parse_message, "1.0") {}

const char* RecDoc::lastParseMessage() { return t_parse_message; }

int RecDoc::getTAGBytes(const char* path, std::vector<vku8>* out, int depth) {
  out->clear();
  char* text = nullptr;
  int size = 0;
  int rc = getTAGString(path, &text, &size, depth);
  if (rc != REC_OK || text == nullptr) return rc;
  unsigned char* bytes = nullptr;
  size_t n = 0;
  rc = base64_decode(text, &bytes, &n);
  std::free(text);
  if (rc == REC_OK && bytes != nullptr) out->assign(bytes, bytes + n);
  std::free(bytes);
  return rc;
}

int RecDoc::getXmlTreeIndented(char** text, int* len) {
  xmlNodePtr root = doc() != nullptr ? xmlDocGetRootElement(doc()) : nullptr;
  for (xmlNodePtr c = root != nullptr ? root->children : nullptr; c != nullptr;) {
    xmlNodePtr next = c->next;
    if (xmlIsBlankNode(c)) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    }
    c = next;
  }
  return getXmlTree(text, len);
}
