// The proxy VLAN gateways: their file (a gzip container of the gateway
// document) and kernel table 56, which holds one gateway per VLAN.
#pragma once

#include "records/vpn/clfwvlangw.h"

constexpr const char* kVlanGwFile = "/vekmar/config/firewall/vlan_gw.tab";
constexpr int kVlanGwTable = 56;

enum {
  CLFWVLAN_UNPACK = -11,     // the document does not pack or unpack
  CLFWVLAN_CHANGELOG = -12,  // the change log refused the change
};

// Fills the caller's list (which holds nothing yet).  0, an empty list when
// there is no file; load_gz_file's code; CLFWVLAN_UNPACK (list empty).
int clfwvlan_load_gw(proxy_vlan_gateway_list* list);
// Saves the list (mode 0640, root:daemon), records it under `lockNum` and
// loads it into table 56: the table is emptied, then each gateway appended
// in list order.  0; CLFWVLAN_UNPACK; save_gz_file's code (the old file
// kept); CLFWVLAN_CHANGELOG; the first failing kernel request's result (the
// file saved and recorded, the table partly loaded).
int clfwvlan_save_gw(const proxy_vlan_gateway_list* list, int lockNum);
// Loads the stored list into table 56; an empty or missing list leaves the
// table as it is.  0, the loader's code, or the failing request's result.
int clfwvlan_refresh_gw();
// Frees every node and empties the list, which it returns.
proxy_vlan_gateway_list* clfwvlan_free_gw(proxy_vlan_gateway_list* list);
