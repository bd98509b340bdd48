/*
 * Builds one authentication round from a method and a credential, or from an XML chunk, and writes
 * it back as XML or as a swanctl block. The XML constructors delegate to the default one first, so
 * both enums hold values before fromXML assigns them. The XML form carries every member, the
 * secret in clear, while the block leaves out the secret and the identity type.
 */
#include "ipsec/strongswan_auth.h"

#include <sstream>
#include <stdexcept>

#include "runtime/xml/xmlwriter.h"

namespace StrongSwan {

namespace {
constexpr const char* kElement = "auth_round";
}  // namespace

AuthRound::AuthRound() : auth(IPSec::Auth::PublicKey), id_type(Identifier::Type::SubjectAlternativeName) {}

AuthRound::AuthRound(IPSec::Auth::Enum _auth) : auth(_auth), id_type(Identifier::Type::KeyIDTag) {}

AuthRound::AuthRound(IPSec::Auth::Enum _auth, const std::string& credential) : auth(_auth) {
  switch (auth) {
    case IPSec::Auth::PublicKey:
      cert = credential;
      id_type = Identifier::Type::SubjectAlternativeName;
      break;
    case IPSec::Auth::PreSharedKey:
      secret = credential;
      id_type = Identifier::Type::ConfIPAddress;
      break;
    // Throwing here means no object comes into being, so a round built with a credential is either
    // PublicKey or PreSharedKey.
    default:
      throw std::runtime_error("Tipo de autenticacao nao implementado");
  }
}

AuthRound::AuthRound(const std::string& xml) : AuthRound() { fromXML(xml); }

AuthRound::AuthRound(const char* xml, int length) : AuthRound() { fromXML(chunkText(xml, length)); }

// Every method but PublicKey gets ConfIPAddress here, whereas the one-argument constructor sets
// KeyIDTag whatever the method.
std::string AuthRound::getDefaultIDType() const {
  return Identifier::Type::toStr(auth == IPSec::Auth::PublicKey ? Identifier::Type::SubjectAlternativeName
                                                                : Identifier::Type::ConfIPAddress);
}

void AuthRound::Clear() {}

std::string AuthRound::asXML() const {
  XMLWriter w("1.0");
  w.insertChild("data");
  w.insertChild("/data", kElement);
  const std::string at = std::string("/data/") + kElement;
  w.insertChild(at, "auth", IPSec::Auth::toStr(auth));
  w.insertChild(at, "id", id);
  w.insertChild(at, "id_type", Identifier::Type::toStr(id_type));
  w.insertChild(at, "cert", cert);
  w.insertChild(at, "secret", secret);
  return w.getXML();
}

std::string AuthRound::asXMLChunk() const { return chunkOf(asXML(), kElement); }

std::string AuthRound::asConf(const std::string& name) const {
  std::ostringstream out;
  out << confText(kElement, name, ConfText::BlockName) << " {\n";
  out << "\tauth = " << IPSec::Auth::toStr(auth) << "\n";
  if (!id.empty()) out << "\tid = \"" << confText("id", id, ConfText::Quoted) << "\"\n";
  if (!cert.empty()) out << "\tcerts = " << confText("certs", cert, ConfText::Plain) << "\n";
  out << "}";
  return out.str();
}

void AuthRound::fromXML(const std::string& xml) {
  Clear();
  ConfReader r(xml);
  auth = IPSec::Auth::fromStr(r.text("/auth_round/auth"));
  id = r.text("/auth_round/id");
  // Must come after auth is read, because getDefaultIDType looks at it: a PreSharedKey chunk
  // without id_type gets ConfIPAddress, but read earlier it would follow the method held before.
  id_type = Identifier::Type::fromStr(r.text("/auth_round/id_type", getDefaultIDType()));
  cert = r.text("/auth_round/cert");
  secret = r.text("/auth_round/secret");
}

bool AuthRound::operator==(const AuthRound& other) const {
  return auth == other.auth && id == other.id && id_type == other.id_type && cert == other.cert &&
         secret == other.secret;
}

}  // namespace StrongSwan
