/*
 * Holds the tables that pair enumerators with their words and looks them up in both directions.
 * Each `find` owns one static table and passes it to findRow; toStr and fromStr go through wordOf
 * and valueOf, which call back into the `find` of their map. An empty name means a search by
 * value, so no row may have an empty word. A new enumerator needs a row here, or toStr turns it
 * into "unknown".
 */
#include "ipsec/strongswan_maps.h"

#include <stdexcept>
#include <vector>

namespace {

// A non-empty name decides alone and `value` is then ignored. The result points into `rows`, so
// the table has to outlive its use; this is why the tables are static.
template <typename Row, typename E>
const Row* findRow(const std::vector<Row>& rows, const std::string& name, E value) {
  for (const Row& row : rows)
    if (name.empty() ? row.value == value : row.name == name) return &row;
  return nullptr;
}

// A value without a row does not fail here, but "unknown" is in no table, so valueOf throws if
// that text is read back.
template <typename M>
std::string wordOf(typename M::Enum value) {
  const typename M::Map* row = M::find("", value);
  return row != nullptr ? row->name : "unknown";
}

// An empty word is the first enumerator: documents leave unset words empty.
template <typename M>
typename M::Enum valueOf(const std::string& name) {
  // Answered before the lookup, because an empty name would make find search by value. No
  // enumeration sets explicit values, so 0 is the first enumerator: Tunnel for Mode, PublicKey for
  // Auth.
  if (name.empty()) return static_cast<typename M::Enum>(0);
  // The name is not empty here, so the second argument has no effect. For Auth, "psk" gives
  // PreSharedKey, while "PSK" matches no row and throws.
  const typename M::Map* row = M::find(name, static_cast<typename M::Enum>(0));
  if (row == nullptr) throw std::runtime_error("nao foi possivel converter o valor '" + name + "' para enum");
  return row->value;
}

}  // namespace

// ------------------------------------------------------------ Identifier::Type

const Identifier::Type::Map* Identifier::Type::find(const std::string& name, Enum value) {
  // Changing a word here makes fromStr throw on documents that still hold the old one.
  static const std::vector<Map> enum_map = {
      {ConfIPAddress, "conf_ip"},
      {IPAddress, "ip_address"},
      {KeyIDTag, "key_id"},
      {SubjectDistinguishedName, "subject"},
      {SubjectAlternativeName, "alt_name"},
      {SubjectDNOrAltName, "dn_or_alt_name"},
  };
  return findRow(enum_map, name, value);
}
std::string Identifier::Type::toStr(Enum value) { return wordOf<Type>(value); }
Identifier::Type::Enum Identifier::Type::fromStr(const std::string& name) { return valueOf<Type>(name); }

// ------------------------------------------------------------ IKE::Version

const IKE::Version::Map* IKE::Version::find(const std::string& name, Enum value) {
  // The words are digits, so an automatic version appears as `version = 0` in the swanctl text.
  static const std::vector<Map> enum_map = {{IKEvAuto, "0"}, {IKEv1, "1"}, {IKEv2, "2"}};
  return findRow(enum_map, name, value);
}
std::string IKE::Version::toStr(Enum value) { return wordOf<Version>(value); }
IKE::Version::Enum IKE::Version::fromStr(const std::string& name) { return valueOf<Version>(name); }

// ------------------------------------------------------------ IPSec::Mode

const IPSec::Mode::Map* IPSec::Mode::find(const std::string& name, Enum value) {
  static const std::vector<Map> enum_map = {
      {Tunnel, "tunnel"}, {Transport, "transport"}, {TransportProxy, "transport_proxy"}, {Beet, "beet"}};
  return findRow(enum_map, name, value);
}
std::string IPSec::Mode::toStr(Enum value) { return wordOf<Mode>(value); }
IPSec::Mode::Enum IPSec::Mode::fromStr(const std::string& name) { return valueOf<Mode>(name); }

// ------------------------------------------------------------ IPSec::Auth

const IPSec::Auth::Map* IPSec::Auth::find(const std::string& name, Enum value) {
  // An empty word reads as PublicKey, and a last local round with that method yields no secret in
  // Config.
  static const std::vector<Map> enum_map = {{PublicKey, "pubkey"}, {PreSharedKey, "psk"}, {XAuth, "xauth"}};
  return findRow(enum_map, name, value);
}
std::string IPSec::Auth::toStr(Enum value) { return wordOf<Auth>(value); }
IPSec::Auth::Enum IPSec::Auth::fromStr(const std::string& name) { return valueOf<Auth>(name); }

// ------------------------------------------------------------ IPSec::Protocol

const IPSec::Protocol::Map* IPSec::Protocol::find(const std::string& name, Enum value) {
  // Inside this member `IKE` is the enumerator of Protocol, found before the namespace of the same
  // name. "None" is capitalised here, unlike the "none" of Action, and the comparison is exact.
  static const std::vector<Map> enum_map = {{None, "None"}, {IKE, "IKE"}, {AH, "AH"}, {ESP, "ESP"}, {IPComp, "IPCOMP"}};
  return findRow(enum_map, name, value);
}
std::string IPSec::Protocol::toStr(Enum value) { return wordOf<Protocol>(value); }

// ------------------------------------------------------------ IPSec::Action

const IPSec::Action::Map* IPSec::Action::find(const std::string& name, Enum value) {
  // None and Clear are Action's own enumerators; the None of Protocol is a separate value.
  static const std::vector<Map> enum_map = {
      {None, "none"}, {Start, "start"}, {Clear, "clear"}, {Trap, "trap"}, {Restart, "restart"}};
  return findRow(enum_map, name, value);
}
std::string IPSec::Action::toStr(Enum value) { return wordOf<Action>(value); }
IPSec::Action::Enum IPSec::Action::fromStr(const std::string& name) { return valueOf<Action>(name); }

// ------------------------------------------------------------ IPSec::UniquenessPolicy

const IPSec::UniquenessPolicy::Map* IPSec::UniquenessPolicy::find(const std::string& name, Enum value) {
  // Never comes first, so an empty word reads as Never, whereas Connection::init chooses Keep.
  static const std::vector<Map> enum_map = {{Never, "never"}, {No, "no"}, {Keep, "keep"}, {Replace, "replace"}};
  return findRow(enum_map, name, value);
}
std::string IPSec::UniquenessPolicy::toStr(Enum value) { return wordOf<UniquenessPolicy>(value); }
IPSec::UniquenessPolicy::Enum IPSec::UniquenessPolicy::fromStr(const std::string& name) {
  return valueOf<UniquenessPolicy>(name);
}

// ------------------------------------------------------------ IPSec::SendCertOption

const IPSec::SendCertOption::Map* IPSec::SendCertOption::find(const std::string& name, Enum value) {
  // IfAsked should stay the first enumerator: an empty word then gives the same value as the
  // "ifasked" fallback in Connection::fromXML.
  static const std::vector<Map> enum_map = {{IfAsked, "ifasked"}, {Never, "never"}, {Always, "always"}};
  return findRow(enum_map, name, value);
}
std::string IPSec::SendCertOption::toStr(Enum value) { return wordOf<SendCertOption>(value); }
IPSec::SendCertOption::Enum IPSec::SendCertOption::fromStr(const std::string& name) {
  return valueOf<SendCertOption>(name);
}

// ------------------------------------------------------------ StrongSwan::SecretType

const StrongSwan::SecretType::Map* StrongSwan::SecretType::find(const std::string& name, Enum value) {
  // As in Protocol, `IKE` is the enumerator here and not the namespace. An empty word reads as
  // this first kind.
  static const std::vector<Map> enum_map = {{IKE, "ike"}, {Private, "private"}};
  return findRow(enum_map, name, value);
}
std::string StrongSwan::SecretType::toStr(Enum value) { return wordOf<SecretType>(value); }
StrongSwan::SecretType::Enum StrongSwan::SecretType::fromStr(const std::string& name) {
  return valueOf<SecretType>(name);
}
