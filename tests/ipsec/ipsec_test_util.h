// Helpers shared by the IPsec model's tests.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

// The text of the runtime_error `f` throws; "(no exception)" otherwise.
inline std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

#include "ipsec/strongswan_conn.h"

// The connection c1: IKEv2 between 192.0.2.1 and 198.51.100.1, dead-peer
// detection every 30 s with a 90 s timeout, one IKE proposal, a pre-shared
// key on each side without identities and the child SA net1 between
// 10.0.0.0/24 and 10.1.0.0/24.
inline StrongSwan::Connection c1Example() {
  StrongSwan::Connection c;
  c.name = "c1";
  c.version = IKE::Version::IKEv2;
  c.local_addrs = {"192.0.2.1"};
  c.remote_addrs = {"198.51.100.1"};
  c.dpd_delay = 30;
  c.dpd_timeout = 90;
  c.proposals.push_back("aes256-sha256-modp2048");
  c.local_auth.emplace_back(IPSec::Auth::PreSharedKey, "local key");
  c.remote_auth.emplace_back(IPSec::Auth::PreSharedKey, "remote key");
  StrongSwan::ChildSA net1;
  net1.name = "net1";
  net1.local_ts = {"10.0.0.0/24"};
  net1.remote_ts = {"10.1.0.0/24"};
  net1.esp_proposals.push_back("aes256-sha256");
  c.children.push_back(net1);
  return c;
}
