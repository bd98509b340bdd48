/*
 * Holds one secrets entry and converts it between XML and a block of the swanctl file. The XML
 * constructors go through fromXML, which empties the object before reading; asXML puts the entry
 * under a data element, while fromXML addresses it from /secret. asConf only writes, and what it
 * writes depends on the type.
 */
#include "ipsec/strongswan_secret.h"

#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "runtime/text/vkbase64.h"
#include "runtime/xml/xmlwriter.h"

namespace StrongSwan {

namespace {

constexpr const char* kElement = "secret";

std::string base64(const std::string& bytes) {
  char* raw = nullptr;
  if (!VkBase64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &raw))
    throw std::runtime_error("Falha ao codificar valor em base64");
  // Owns the encoder's buffer, so it is freed even if building the string throws; a buffer left
  // null gives an empty text.
  std::unique_ptr<char, decltype(&std::free)> text(raw, &std::free);
  return text ? std::string(text.get()) : std::string();
}

}  // namespace

// IKE: the type read by an empty element, so the default object is a key.
Secret::Secret() : type(SecretType::IKE) {}

Secret::Secret(SecretType::Enum _type, const std::string& _suffix, const std::string& _secret)
    : type(_type), suffix(_suffix), secret(_secret) {}

Secret::Secret(const std::string& xml) : Secret() { fromXML(xml); }

Secret::Secret(const char* xml, int length) : Secret() { fromXML(chunkText(xml, length)); }

// The type keeps its value here; fromXML sets it right afterwards.
void Secret::Clear() {
  ids.clear();
  secret.clear();
  suffix.clear();
}

std::string Secret::asXML() const {
  XMLWriter w("1.0");
  w.insertChild("data");
  w.insertChild("/data", kElement);
  const std::string at = std::string("/data/") + kElement;
  w.insertChild(at, "type", SecretType::toStr(type));
  w.insertChild(at, "suffix", suffix);
  w.insertChild(at, "secret", secret);
  w.insertChild(at, "ids");
  w.insertChild(at + "/ids", "id", ids);
  return w.getXML();
}

std::string Secret::asXMLChunk() const { return chunkOf(asXML(), kElement); }

// The name passed in is ignored: the block is named from the type and the suffix.
std::string Secret::asConf(const std::string&) const {
  std::ostringstream out;
  out << confText(kElement, SecretType::toStr(type) + "-" + suffix, ConfText::BlockName) << " {\n";
  // Types other than these two get no line for the secret, just their identities.
  if (type == SecretType::IKE)
    out << "\tsecret = \"0s" << base64(secret) << "\"\n";
  else if (type == SecretType::Private)
    out << "\tfile = " << confText("file", secret, ConfText::Plain) << "\n";
  // Numbered from 1 to keep the keys distinct: two identities become id-1 and id-2.
  for (size_t i = 0; i < ids.size(); ++i)
    out << "\tid-" << i + 1 << " = " << confText("id", ids[i], ConfText::Plain) << "\n";
  out << "}";
  return out.str();
}

void Secret::fromXML(const std::string& xml) {
  Clear();
  ConfReader r(xml);
  type = SecretType::fromStr(r.text("/secret/type"));
  suffix = r.text("/secret/suffix");
  secret = r.text("/secret/secret");
  ids = r.list("/secret/ids", "id");
}

bool Secret::operator==(const Secret& other) const {
  return type == other.type && suffix == other.suffix && secret == other.secret && ids == other.ids;
}

}  // namespace StrongSwan
