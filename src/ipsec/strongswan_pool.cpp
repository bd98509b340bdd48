/*
 * Converts one pool to XML and back, and writes its swanctl block. Clearing, writing and reading
 * all loop over the kLists table, so both forms share one order and one set of element names.
 * fromXML expects the `pool` element that asXMLChunk returns, not the whole document of asXML.
 */
#include "ipsec/strongswan_pool.h"

#include <sstream>

#include "runtime/xml/xmlwriter.h"

namespace StrongSwan {

namespace {

constexpr const char* kElement = "pool";

// The lists in the order of both forms: their element, the element of one
// item, and the member.
struct PoolList {
  const char* element;
  const char* item;
  TrafficSelectors Pool::*member;
};

// A new list needs a row here, or it is neither cleared, written nor read; operator== names the
// members itself and needs its own term.
constexpr PoolList kLists[] = {
    {"addrs", "addr", &Pool::addrs},
    {"dns", "server", &Pool::dns},
    {"subnet", "server", &Pool::subnet},
    {"nbns", "server", &Pool::nbns},
    {"split_include", "addr", &Pool::split_include},
    {"split_exclude", "addr", &Pool::split_exclude},
};

}  // namespace

Pool::Pool(const std::string& xml) { fromXML(xml); }

Pool::Pool(const char* xml, int length) { fromXML(chunkText(xml, length)); }

// Unlike Connection::Clear, this drops the name too.
void Pool::Clear() {
  name.clear();
  for (const auto& l : kLists) (this->*l.member).clear();
}

std::string Pool::asXML() const {
  XMLWriter w("1.0");
  w.insertChild("data");
  w.insertChild("/data", kElement);
  const std::string at = std::string("/data/") + kElement;
  w.insertChild(at, "name", name);
  for (const auto& l : kLists) {
    w.insertChild(at, l.element);
    w.insertChild(at + "/" + l.element, l.item, this->*l.member);
  }
  return w.getXML();
}

std::string Pool::asXMLChunk() const { return chunkOf(asXML(), kElement); }

std::string Pool::asConf(const std::string&) const {
  std::ostringstream out;
  out << confText(kElement, name, ConfText::BlockName) << " {\n";
  for (const auto& l : kLists) {
    const TrafficSelectors& items = this->*l.member;
    // An empty list gets no line, though asXML still writes its element.
    if (!items.empty())
      out << "\t" << l.element << " = " << confText(l.element, makeCSV(items), ConfText::Plain) << "\n";
  }
  out << "}";
  return out.str();
}

void Pool::fromXML(const std::string& xml) {
  Clear();
  ConfReader r(xml);
  name = r.text("/pool/name");
  for (const auto& l : kLists) this->*l.member = r.list(std::string("/pool/") + l.element, l.item);
}

// Keeps order and duplicates; Connection::asConf joins these names into its pools line.
std::vector<std::string> Pools::asStringVector() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (const Pool& p : *this) names.push_back(p.name);
  return names;
}

bool Pool::operator==(const Pool& other) const {
  return name == other.name && addrs == other.addrs && dns == other.dns && subnet == other.subnet &&
         nbns == other.nbns && split_include == other.split_include && split_exclude == other.split_exclude;
}

}  // namespace StrongSwan
