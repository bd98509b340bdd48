// A child SA of an IKE connection: the traffic one IPsec SA protects, its
// ESP and AH proposals, its mode and rekey time, and what the daemon does on
// load, on the peer's close and on dead-peer detection.  The connection
// writes only the enabled child SAs into the swanctl text.
#pragma once

#include <string>

#include "ipsec/strongswan_base.h"
#include "ipsec/strongswan_maps.h"
#include "ipsec/strongswan_proposal.h"

namespace StrongSwan {

class ChildSA : public BaseConf {
 public:
  // Also the name of its swanctl block.
  std::string name;
  // Whether the connection writes it into the swanctl text.
  bool enabled;
  // Seconds.
  int rekey_time;
  TrafficSelectors local_ts;
  TrafficSelectors remote_ts;
  AHProposals ah_proposals;
  ESPProposals esp_proposals;
  IPSec::Mode::Enum mode;
  IPSec::Action::Enum start_action;
  IPSec::Action::Enum close_action;
  IPSec::Action::Enum dpd_action;

  // Empty name and lists with the defaults of init.
  ChildSA();
  // Every member from the chunk; init is not called.
  explicit ChildSA(const std::string& xml);
  ChildSA(const char* xml, int length);

  // Enabled, rekeyed hourly, tunnel mode, started on load, nothing on close,
  // cleared on dead-peer detection; name and lists are left alone.
  ChildSA& init();

  // Empties the selectors and both proposal lists.
  void Clear() override;
  std::string asXML() const override;
  std::string asXMLChunk() const override;
  // The block named after `name`; a child SA without a name throws "SA
  // filha sem nome".
  std::string asConf(const std::string& name) const override;
  void fromXML(const std::string& xml) override;

  // The three actions take no part: they say what happens to the SA, not
  // what it is, so changing one needs no teardown.
  bool operator==(const ChildSA& other) const;
};

}  // namespace StrongSwan
