// The keyword maps of the IPsec model: each enumeration of the model and the
// word that stands for each of its values, the same word in the XML document
// and in the swanctl text.
//
// Every map is a structure holding the enumeration `Enum` (values 0, 1, 2 ...
// in table order), the row type `Map` and three static operations:
// - find(name, value): the first row whose word is `name` (exact, case
//   matters); with an empty `name`, the first row whose value is `value`;
//   null when no row matches;
// - toStr(value): the row's word, or "unknown" for a value without a row
//   (the `Max` enumerators);
// - fromStr(name): the row's value; an empty name gives the first
//   enumerator; a word without a row throws std::runtime_error
//   "nao foi possivel converter o valor '<name>' para enum".
// The tables are built on first use and only read afterwards, so the
// operations may be called from any thread.
#pragma once

#include <string>

namespace StrongSwan {

// One row of a keyword map.
template <typename E>
struct KeywordRow {
  E value;
  std::string name;
};

}  // namespace StrongSwan

namespace Identifier {

struct Type {
  enum Enum {
    ConfIPAddress,
    IPAddress,
    KeyIDTag,
    SubjectDistinguishedName,
    SubjectAlternativeName,
    SubjectDNOrAltName
  };
  typedef StrongSwan::KeywordRow<Enum> Map;
  static const Map* find(const std::string& name, Enum value);
  static std::string toStr(Enum value);
  static Enum fromStr(const std::string& name);
};

}  // namespace Identifier

namespace IKE {

struct Version {
  enum Enum { IKEvAuto, IKEv1, IKEv2 };
  typedef StrongSwan::KeywordRow<Enum> Map;
  static const Map* find(const std::string& name, Enum value);
  static std::string toStr(Enum value);
  static Enum fromStr(const std::string& name);
};

}  // namespace IKE

namespace IPSec {

struct Mode {
  enum Enum { Tunnel, Transport, TransportProxy, Beet };
  typedef StrongSwan::KeywordRow<Enum> Map;
  static const Map* find(const std::string& name, Enum value);
  static std::string toStr(Enum value);
  static Enum fromStr(const std::string& name);
};

struct Auth {
  enum Enum { PublicKey, PreSharedKey, XAuth, Max };
  typedef StrongSwan::KeywordRow<Enum> Map;
  static const Map* find(const std::string& name, Enum value);
  static std::string toStr(Enum value);
  static Enum fromStr(const std::string& name);
};

// Only written (the proposal rules name the protocol in their texts), never
// read: no fromStr.
struct Protocol {
  enum Enum { None, IKE, AH, ESP, IPComp };
  typedef StrongSwan::KeywordRow<Enum> Map;
  static const Map* find(const std::string& name, Enum value);
  static std::string toStr(Enum value);
};

struct Action {
  enum Enum { None, Start, Clear, Trap, Restart, Max };
  typedef StrongSwan::KeywordRow<Enum> Map;
  static const Map* find(const std::string& name, Enum value);
  static std::string toStr(Enum value);
  static Enum fromStr(const std::string& name);
};

struct UniquenessPolicy {
  enum Enum { Never, No, Keep, Replace, Max };
  typedef StrongSwan::KeywordRow<Enum> Map;
  static const Map* find(const std::string& name, Enum value);
  static std::string toStr(Enum value);
  static Enum fromStr(const std::string& name);
};

struct SendCertOption {
  enum Enum { IfAsked, Never, Always };
  typedef StrongSwan::KeywordRow<Enum> Map;
  static const Map* find(const std::string& name, Enum value);
  static std::string toStr(Enum value);
  static Enum fromStr(const std::string& name);
};

}  // namespace IPSec

namespace StrongSwan {

struct SecretType {
  enum Enum { IKE, Private };
  typedef KeywordRow<Enum> Map;
  static const Map* find(const std::string& name, Enum value);
  static std::string toStr(Enum value);
  static Enum fromStr(const std::string& name);
};

}  // namespace StrongSwan
