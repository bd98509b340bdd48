// One entry of the secrets section of the swanctl file: a pre-shared key and
// the identities it belongs to, or the file of a private key.  The
// configuration builds the pre-shared-key entries from the connections'
// authentication rounds when it writes the file.
#pragma once

#include <string>
#include <vector>

#include "ipsec/strongswan_base.h"
#include "ipsec/strongswan_maps.h"

namespace StrongSwan {

class Secret : public BaseConf {
 public:
  // IKE: a pre-shared key; Private: a private key held in a file.
  SecretType::Enum type;
  // The entry's name after the type's word (the connection's name).
  std::string suffix;
  // The key of IKE, the key file's name of Private.
  std::string secret;
  // The identities the key belongs to, written as id-1, id-2, ...
  std::vector<std::string> ids;

  Secret();
  Secret(SecretType::Enum _type, const std::string& _suffix, const std::string& _secret);
  explicit Secret(const std::string& xml);
  Secret(const char* xml, int length);

  // Empties the identities, the key and the suffix.
  void Clear() override;
  std::string asXML() const override;
  std::string asXMLChunk() const override;
  // The block "<type>-<suffix>"; a key goes in Base64 behind "0s", so no
  // byte of it can break the file.
  std::string asConf(const std::string& name) const override;
  void fromXML(const std::string& xml) override;

  bool operator==(const Secret& other) const;
};

}  // namespace StrongSwan
