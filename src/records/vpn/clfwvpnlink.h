// The site-to-site OpenVPN instances with the networks behind each remote
// peer, as the document `/data/openvpn_instances` (also the module's
// configuration file `fwvpnlink_conf.tab`).
#pragma once

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

struct openvpn_remote_net {
  char network_name[ENT_NAME_SIZE];
  openvpn_remote_net* next;
  openvpn_remote_net* prev;
};

struct openvpn_remote_net_list {
  openvpn_remote_net* first;
  openvpn_remote_net* last;
};

struct openvpn_instance {
  char name[16];
  char remote_peer_1[128];
  char remote_peer_2[128];
  char remote_peer_3[128];
  char local_address[ENT_NAME_SIZE];
  char remote_address[ENT_NAME_SIZE];
  vku16 port;
  vku32 flags;
  vku16 ping_interval;
  vku16 ping_timeout;
  openvpn_remote_net_list remote_nets;
  vku16 cipher;
  openvpn_instance* next;
  openvpn_instance* prev;
};

struct openvpn_instance_list {
  openvpn_instance* first;
  openvpn_instance* last;
};

// Defaults of an instance element that is missing or unreadable.
constexpr vku16 OPENVPN_DEFAULT_PING = 5;
constexpr vku16 OPENVPN_DEFAULT_PING_TIMEOUT = 15;
constexpr vku16 OPENVPN_DEFAULT_PORT = 1194;

// A failure among an instance's remote networks.
constexpr int OPENVPN_REMOTE_NET_FAILED = 1;

// -3 for NULL outputs, -1 for a NULL head; otherwise 0 or the failing
// step's code.  Texts are stored as they stand: the writers of the OpenVPN
// configuration check them.
int empacota_openvpn_instances(char** buf, int* len, const openvpn_instance_list* openvpn_list);
// Empty input (NULL or length 0) gives 0 and leaves the head untouched;
// then -3 for a NULL head.  The head is emptied without releasing what it
// held (callers release first).  A missing or unreadable
// `n_openvpn_instances` gives an empty list; a negative one too.  A missing
// required element fails with its code; a failure among an instance's
// remote networks (count missing or beyond the items) with 1.  On failure
// the list is empty.
int desempacota_openvpn_instances(const char* buf, int len, openvpn_instance_list* openvpn_list);
// Releases every instance with its remote networks and empties the head.
void libera_openvpn_instances(openvpn_instance_list* openvpn_list);
