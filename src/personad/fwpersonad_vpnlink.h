// Tells the VPN companion daemon fwvpnlinkd that a session ended by a kill
// or by expiry (message 4), so that it can drop the connection of a VPN
// client at that address.  Sent for every ended session, VPN or not; no
// answer is awaited and a companion that is not running changes nothing.
#pragma once

#include "records/system/fwvpnlink_msg.h"
#include "runtime/types/vktypes.h"

// Builds message 4: zero but `id`, `username` (at most 63 characters and a
// terminator) and `vpn_ip` (the address, network order, as dotted text).
void fwpersonad_vpnlink_r_conn(fwvpnlink_msg* msg, vku32 ip, const char* user);

// A local datagram socket connected to the companion's socket; -1 when no
// socket can be made, -2 when the connection fails (the socket is closed).
int connect_to_vpnlinkd();

// The longest wait for room in the companion's queue.
constexpr int FWPERSONAD_VPNLINK_WAIT_MS = 100;

// 0 the message went out; -1 the companion cannot be reached; -2 sending
// failed, or the companion's queue stayed full for FWPERSONAD_VPNLINK_WAIT_MS.
int notifica_remove_sess_to_vpnlinkd(vku32 ip, const char* user);
