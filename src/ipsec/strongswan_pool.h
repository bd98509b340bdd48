// A virtual-address pool: the addresses and network settings the daemon
// hands to remote-access clients.  Connections name the pools they use; the
// configuration writes each pool once into the pools section.
#pragma once

#include <string>
#include <vector>

#include "ipsec/strongswan_base.h"

namespace StrongSwan {

class Pool : public BaseConf {
 public:
  std::string name;
  // Address ranges or subnets handed out.
  TrafficSelectors addrs;
  // Name servers, announced subnets and NetBIOS name servers for clients.
  TrafficSelectors dns;
  TrafficSelectors subnet;
  TrafficSelectors nbns;
  // Networks that clients route through the tunnel, and those they keep out.
  TrafficSelectors split_include;
  TrafficSelectors split_exclude;

  Pool() = default;
  explicit Pool(const std::string& xml);
  Pool(const char* xml, int length);

  // Empties the name and every list.
  void Clear() override;
  std::string asXML() const override;
  std::string asXMLChunk() const override;
  // The block named after `name`, one line per non-empty list.
  std::string asConf(const std::string& name) const override;
  void fromXML(const std::string& xml) override;

  bool operator==(const Pool& other) const;
};

// The pools of a connection, in order.
class Pools : public std::vector<Pool> {
 public:
  using std::vector<Pool>::vector;
  // The pools' names in order.
  std::vector<std::string> asStringVector() const;
};

}  // namespace StrongSwan
