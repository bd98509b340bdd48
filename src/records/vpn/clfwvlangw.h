// The proxy VLAN gateways: a doubly linked list, its document
// `/data/proxy_vlan_gateways` (the count `n_vlan` after the items) and the
// configuration file `vlan_gw.tab` that holds the same document.
#pragma once

#include "runtime/types/vktypes.h"

struct proxy_vlan_gateway {
  proxy_vlan_gateway* prev;
  proxy_vlan_gateway* next;
  vku32 gateway;  // IPv4 address, network order
  vku16 vlan_id;
};

struct proxy_vlan_gateway_list {
  proxy_vlan_gateway* first;
  proxy_vlan_gateway* last;
};

// -3 for NULL outputs; a NULL head gives a NULL text, length 0 and 0; an
// empty list gives a document holding only `n_vlan` 0.
int empacota_vlan_gw(char** buffer, int* len, const proxy_vlan_gateway_list* vlanGwList);
// Fills the caller's head: -3 for a NULL head; empty input (NULL or length
// 0) gives an empty list and 0; a text beginning with NUL does not parse.
// The head is emptied first without releasing what it held (callers release
// first).  `n_vlan` is required; a negative one reads as no gateway, one
// beyond the items present fails; a missing `gateway` or `vlan_id` is 0.
// On failure the list is empty.
int desempacota_vlan_gw(const char* buffer, int len, proxy_vlan_gateway_list* vlanGwList);
// Releases every node and empties the head.
void libera_vlan_gw(proxy_vlan_gateway_list* vlanGwList);
