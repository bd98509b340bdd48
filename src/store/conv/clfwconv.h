// The NAT configuration's unit.  For now: the machine's own addresses, which
// the proxy-ARP writers leave out (an address the machine owns needs no
// proxy entry).
#pragma once

#include <netinet/in.h>

#include "runtime/types/vktypes.h"

// The IPv4 addresses (network order) of the kernel's interface list, in its
// order, at most 1024, in a new array released with free() (null for none).
// 0, or 1 when the list cannot be read or memory runs out.
int fw_retorna_ips(vku32** ips, int* count);

// The IPv6 addresses of /proc/net/if_inet6 in a new array released with
// free() (null for none).  0, or 1 when the file cannot be read or memory
// runs out.
int fw_retorna_ips_6(struct in6_addr** ips, int* count);
// The same, read from `path`.
int fw_retorna_ips_6_at(const char* path, struct in6_addr** ips, int* count);
