// parserXML on arbitrary bytes: parse, then run every getter, the iteration
// and the output over paths taken from the document itself.
#include <libxml/tree.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/xml/parserxml.h"

namespace {

// Slash paths of the first elements of the tree, breadth limited.
void collect(xmlNodePtr node, const std::string& prefix, std::vector<std::string>* out) {
  // The limit of 48 covers the whole recursion because every level appends to the same list. It
  // bounds the depth too, since each level adds a path before descending.
  for (; node != nullptr && out->size() < 48; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    char* latin = nullptr;
    // A name that can't be converted to Latin-1 drops its whole subtree, since no path could lead
    // through it.
    if (parserXML::utf8ToLatin1(reinterpret_cast<const char*>(node->name), &latin) != 0) continue;
    std::string path = prefix + "/" + latin;
    std::free(latin);
    out->push_back(path);
    collect(node->children, path, out);
  }
}

class Probe : public parserXML {
 public:
  using parserXML::parserXML;
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    // Without a document the list stays empty, and the run goes on with the fixed path alone.
    if (doc() != nullptr) collect(xmlDocGetRootElement(doc()), "", &out);
    return out;
  }
};

// Calls the getters for one path and ignores the values, since arbitrary input may hold anything.
// Buffers handed out by a getter are freed only when it returned 0.
void readAll(Probe& x, const char* p, int depth) {
  char* s = nullptr;
  int n = 0;
  if (x.getTAGString(p, &s, &n, depth) == 0) std::free(s);
  // Kept tiny so that ordinary texts already exceed it and reach the length handling.
  char small[7];
  x.getTAGString(p, small, sizeof small, depth);
  char c;
  signed char sc;
  unsigned char uc;
  short sh;
  unsigned short ush;
  int i;
  unsigned u;
  long l;
  unsigned long ul;
  long long ll;
  unsigned long long ull;
  double d;
  float f;
  x.getTAGValue(p, &c, depth);
  x.getTAGValue(p, &sc, depth);
  x.getTAGValue(p, &uc, depth);
  x.getTAGValue(p, &sh, depth);
  x.getTAGValue(p, &ush, depth);
  x.getTAGValue(p, &i, depth);
  x.getTAGValue(p, &u, depth);
  x.getTAGValue(p, &l, depth);
  x.getTAGValue(p, &ul, depth);
  x.getTAGValue(p, &ll, depth);
  x.getTAGValue(p, &ull, depth);
  x.getTAGValue(p, &d, depth);
  x.getTAGValue(p, &f, depth);
  unsigned char raw[40];
  x.getTAGRawData(p, raw, sizeof raw, depth);
  unsigned char* fresh = nullptr;
  if (x.getTAGRawData(p, &fresh, 24, depth) == 0) std::free(fresh);
  char* nested = nullptr;
  if (x.getTAGXML(p, &nested, &n, depth) == 0) parserXML::_xmlFree(nested);
  if (x.getTAGProperty(p, "a", &s, &n, depth) == 0) std::free(s);
  x.getTAGProperty(p, "version", small, sizeof small, depth);
  x.getQtdeNodeChild(p);
  x.tagExist(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  int err = 0;
  const char* msg = nullptr;
  Probe x(reinterpret_cast<const char*>(data), static_cast<int>(size), nullptr, false, &err, &msg, "1.0");
  std::vector<std::string> paths = x.paths();
  paths.push_back("/data/x");
  for (const auto& p : paths)
    for (int depth = 0; depth < 3; ++depth) readAll(x, p.c_str(), depth);
  // Walk each collection as the unpackers do, with relative reads inside.
  for (const auto& p : paths) {
    int n = x.getQtdeNodeChild(p.c_str());
    for (int k = 0; k < n && k < 8; ++k) {
      // Moves the root to the k-th node of the collection; paths read after this start at that
      // node's own name.
      if (x.setRoot(p.c_str(), k) != 0) break;
      char v;
      x.getCurrentRootValue(&v);
      std::string leaf = p.substr(p.rfind('/'));
      readAll(x, leaf.c_str(), 0);
      // Rebases longer paths onto the current root: with p "/a/b" and q "/a/b/c", leaf is "/b" and
      // the path read is "/b/c".
      for (const auto& q : paths)
        if (q.size() > p.size() && q.compare(0, p.size(), p) == 0) readAll(x, (leaf + q.substr(p.size())).c_str(), 0);
      // The next setRoot takes p as a full path again, so the root has to be back at the document
      // first.
      x.backToDocRoot();
    }
  }
  char* text = nullptr;
  int len = 0;
  if (x.getXmlTree(&text, &len) == 0) parserXML::_xmlFree(text);
  // Deletion comes last because it changes the tree that the collected paths describe.
  if (!paths.empty()) x.deleteTAG(paths.back().c_str(), 1);
  return 0;
}
