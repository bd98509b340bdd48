#include "ipsec/strongswan_base.h"

#include <libxml/xpath.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace StrongSwan {

BaseConf::~BaseConf() = default;

std::string BaseConf::makeCSV(const std::vector<std::string>& vector) const {
  std::string out;
  for (size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out += ",";
    out += vector[i];
  }
  return out;
}

std::string BaseConf::indent(const std::string& s, int depth) const {
  const std::string tabs(depth > 0 ? static_cast<size_t>(depth) : 0, '\t');
  std::istringstream in(s);
  std::string out;
  for (std::string line; std::getline(in, line);) out += tabs + line + "\n";
  if (!out.empty()) out.pop_back();
  return out;
}

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Characters that end or open something in the swanctl syntax where the
// text stands.  Inside quotes a backslash escapes the next character, so a
// trailing one would swallow the closing quote.  "=" stays allowed in values
// (Base64 secrets end with it, distinguished names hold it), not in a name,
// where it would turn the block into a setting.
bool breaksConf(unsigned char c, bool quoted, bool name) {
  if (isControl(c) || c == '"') return true;
  if (quoted) return c == '\\';
  if (c == '{' || c == '}' || c == '#') return true;
  return name && (c == ' ' || c == '=');
}

}  // namespace

const std::string& BaseConf::confText(const std::string& key, const std::string& value, ConfText kind) {
  const bool quoted = kind == ConfText::Quoted;
  const bool name = kind == ConfText::BlockName;
  bool bad = name && value.empty();
  for (unsigned char c : value) bad = bad || breaksConf(c, quoted, name);
  if (bad) throw std::runtime_error("texto invalido para '" + key + "' na configuracao do swanctl");
  return value;
}

std::string BaseConf::chunkOf(const std::string& xml, const std::string& element) {
  return XMLReader(xml).getTagInnerXML("/data/" + element);
}

std::string BaseConf::chunkText(const char* xml, int length) {
  if (xml == nullptr || length < 0) throw std::runtime_error("missing buffer parameter");
  return std::string(xml, static_cast<size_t>(length));
}

// ------------------------------------------------------------ ConfReader

ConfReader::ConfReader(const std::string& xml) : XMLReader(xml) {}

std::string ConfReader::text(const std::string& path) { return getStringTag(path); }

std::string ConfReader::text(const std::string& path, const std::string& def) { return getStringTagOr(def, path); }

int ConfReader::integer(const std::string& path) { return getIntTag(path); }

int ConfReader::integer(const std::string& path, int def) { return getIntTagOr(def, path); }

bool ConfReader::flag(const std::string& path) { return integer(path) != 0; }

bool ConfReader::flag(const std::string& path, bool def) { return integer(path, def ? 1 : 0) != 0; }

// Selected by XPath rather than by the reader's indexed paths, whose index
// counts the container's other elements too.
std::vector<std::string> ConfReader::list(const std::string& container, const std::string& item) {
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> ctx(xmlXPathNewContext(doc()), &xmlXPathFreeContext);
  if (!ctx) throw std::runtime_error("falha ao alocar contexto XML");
  const std::string xpath = "(" + container + ")[1]/" + item;
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> found(
      xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx.get()), &xmlXPathFreeObject);
  if (!found || found->type != XPATH_NODESET) throw std::runtime_error("tag inexistente: " + xpath);
  std::vector<std::string> items;
  const xmlNodeSet* nodes = found->nodesetval;
  for (int i = 0; nodes != nullptr && i < nodes->nodeNr; ++i) {
    char* text = nullptr;
    int size = 0;
    if (getText(nodes->nodeTab[i], &text, &size) != OK)
      throw std::runtime_error("xpath ou profundidade inexistente para a tag " + container + "/" + item);
    items.emplace_back(text != nullptr ? text : "");
    std::free(text);
  }
  return items;
}

std::vector<std::string> ConfReader::chunks(const std::string& container, const std::string& item) {
  const std::string xpath = "(" + container + ")[1]/" + item;
  int n = 0;
  try {
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> found(findXPath(xpath), &xmlXPathFreeObject);
    n = found->nodesetval->nodeNr;
  } catch (const std::runtime_error&) {
    return {};  // no container, or no item in it
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(getTagInnerXML(xpath, i));
  return out;
}

}  // namespace StrongSwan
