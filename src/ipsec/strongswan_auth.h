// One authentication round of one side of an IKE connection: how that side
// proves, or is expected to prove, its identity (certificate, pre-shared
// key or XAuth).  The pre-shared key never goes into the round's own
// swanctl block: the configuration writes it into the secrets section.
#pragma once

#include <string>

#include "ipsec/strongswan_base.h"
#include "ipsec/strongswan_maps.h"

namespace StrongSwan {

class AuthRound : public BaseConf {
 public:
  IPSec::Auth::Enum auth;
  // The identity presented or expected; empty when none is configured.
  std::string id;
  Identifier::Type::Enum id_type;
  // The certificate of a public-key round.
  std::string cert;
  // The pre-shared key of a pre-shared-key round, in clear.
  std::string secret;

  // A public-key round identified by its certificate's alternative name.
  AuthRound();
  // The method with a key-id identity and no credential.
  explicit AuthRound(IPSec::Auth::Enum _auth);
  // The credential of the method: the certificate of PublicKey (identity by
  // alternative name) or the key of PreSharedKey (identity by the
  // configured address); other methods throw "Tipo de autenticacao nao
  // implementado".
  AuthRound(IPSec::Auth::Enum _auth, const std::string& credential);
  explicit AuthRound(const std::string& xml);
  AuthRound(const char* xml, int length);

  // The identity type's word a round of this method takes when its element
  // names none.
  std::string getDefaultIDType() const;

  // Every member is assigned by fromXML: nothing to empty.
  void Clear() override;
  std::string asXML() const override;
  std::string asXMLChunk() const override;
  // The block named `name` ("local-1", "remote-2", ...).
  std::string asConf(const std::string& name) const override;
  void fromXML(const std::string& xml) override;

  bool operator==(const AuthRound& other) const;
};

}  // namespace StrongSwan
