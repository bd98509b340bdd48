// The live side of this TCP/IP configuration library: interfaces, addresses
// and routes as the system has them now.  Two modes share every query:
//
// - recorded (the default): a table of interfaces kept in a text file under
//   the sandbox root, which a test seeds and reads;
// - namespace: the real interfaces of a network namespace the caller made
//   for itself, read through rtnetlink and getifaddrs and changed through
//   the interface requests and rtnetlink.  It acts only while the calling
//   thread is in that namespace, never on the one the process started in.
//
// Both modes read the system into one snapshot (LiveTable); the queries
// build their answers from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/vktcpip/vktcpipt.h"

#define VKTCPIP_LIVE_FILE "/vekmar/config/vktcpip/live-interfaces.tab"

struct LiveAddr {
  int family = 0;     // AF_INET or AF_INET6
  std::string addr;   // dotted or colon text
  int prefix = 0;     // mask length
  std::string label;  // IPv4: the device name or an alias label "dev:n"
};

struct LiveLink {
  std::string name;
  int index = 0;
  unsigned mtu = 0;
  unsigned char mac[6] = {};
  unsigned type = 0;   // hardware type (1 Ethernet, 772 loopback)
  unsigned flags = 0;  // IFF_*
  std::string kind;    // "", "vlan" or "bridge"
  std::string parent;  // VLAN parent
  int vlan_id = 0;
  std::vector<LiveAddr> addrs;
};

struct LiveRoute {
  uint32_t dst = 0;  // network order
  int prefix = 32;
  uint32_t gateway = 0;  // network order
  int metric = 0;
};

struct LiveTable {
  std::vector<LiveLink> links;  // in index order
  std::vector<LiveRoute> routes;

  LiveLink* find(const std::string& name);
};

// The recorded table's text, one element a line ('#' starts a comment):
//   link NAME index=N mtu=N mac=XX:XX:XX:XX:XX:XX type=N flags=HEX
//        [kind=vlan parent=NAME vlan=N | kind=bridge]
//   addr NAME ADDRESS/PREFIX [label=LABEL]
//   route A.B.C.D/PREFIX via A.B.C.D [metric=N]
// Fields of a link line may come in any order; an addr line names a link
// given before it.  0, or CANT_READ_FILE with the line number in `*bad_line`
// (the table then empty).
int vktcpip_parse_live_table(const char* text, size_t len, LiveTable* table, int* bad_line);
std::string vktcpip_format_live_table(const LiveTable& table);

// Switches the live operations to the network namespace of the calling
// thread, whose inode (of /proc/thread-self/ns/net) the caller passes:
// 0, or INVALID_ARG when that is not the calling thread's namespace or it is
// the one the process started in.
int vktcpip_live_use_namespace(ino_t netns_inode);
// Back to the recorded table (the default).
void vktcpip_live_use_recorded();

// The inode of the calling thread's network namespace, and of the one the
// process started in; 0 when unknown.
ino_t vktcpip_thread_netns();
ino_t vktcpip_process_netns();

// Device names and alias labels as every operation checks them.
bool vktcpip_valid_ifname(const char* name);

// The MTU of a device (68 to 65535).
int vktcpip_set_mtu(const char* name, unsigned mtu);

// Appends a record for each wireless device present ("wlan...", "ath...")
// that `spec` does not name yet.
int vktcpip_add_wireless_present(vk_tcpip_spec* spec);
