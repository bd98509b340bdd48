// One IKE connection: its IKE options and timers, the addresses of both
// ends, the IKE proposals, the authentication rounds of both sides, the
// pools it hands out and its child SAs.  The configuration writes the
// enabled connections and derives its secrets and pools from them.
#pragma once

#include <string>
#include <vector>

#include "ipsec/strongswan_auth.h"
#include "ipsec/strongswan_base.h"
#include "ipsec/strongswan_child.h"
#include "ipsec/strongswan_maps.h"
#include "ipsec/strongswan_pool.h"
#include "ipsec/strongswan_proposal.h"

namespace StrongSwan {

class Connection : public BaseConf {
 public:
  // Also the name of its swanctl block.
  std::string name;
  // Free text, kept in the XML form only.
  std::string comment;
  // Whether the configuration writes it into the swanctl file.
  bool enabled;
  bool fragmentation;
  bool send_certreq;
  // Seconds.
  int rekey_time;
  int reauth_time;
  // After the rekey time, until the IKE SA ends.
  int over_time;
  int dpd_delay;
  int dpd_timeout;
  IKE::Version::Enum version;
  bool aggressive;
  // Forced UDP encapsulation.
  bool encap;
  int keyingtries;
  IPSec::UniquenessPolicy::Enum unique;
  IPSec::SendCertOption::Enum send_cert;
  std::vector<std::string> local_addrs;
  std::vector<std::string> remote_addrs;
  IKEProposals proposals;
  std::vector<ChildSA> children;
  std::vector<AuthRound> local_auth;
  std::vector<AuthRound> remote_auth;
  Pools pools;

  // Empty name, comment and collections with the defaults of init.
  Connection();
  // Every member from the chunk; init is not called.
  explicit Connection(const std::string& xml);
  Connection(const char* xml, int length);

  // The scalar defaults: rekeyed every 7.2 hours and ended 8 hours after
  // the start; strings and collections are left alone.
  Connection& init();

  // Empties the seven collections.
  void Clear() override;
  std::string asXML() const override;
  std::string asXMLChunk() const override;
  // The block named after `name`: rounds local-N and remote-N, the enabled
  // child SAs under "children" (written even when none is enabled).
  std::string asConf(const std::string& name) const override;
  void fromXML(const std::string& xml) override;

  bool operator==(const Connection& other) const;
};

}  // namespace StrongSwan
