// The process's table of virtual addresses: the configured interfaces of the
// TCP/IP library joined with the heartbeat interfaces, answering which
// virtual IPv4 address fronts a local IPv4 address in a cooperative cluster.
//
// A read-write lock guards the table, so a rebuild may run beside lookups.
#pragma once

#include <vector>

#include "store/cluster/clfwpulse_conf.h"
#include "store/vktcpip/vktcpipt.h"

// One interface that is also a heartbeat interface.
typedef struct clfwpulse_ipvirts_ {
  vk_interface interf;
  HeartInterface ifs;  // ipVirt owned by the table
} clfwpulse_ipvirts;

// Builds the table: 0 (also when the cluster is not cooperative or the
// heartbeat is off, leaving no table); -2 the interface list unreadable; -3
// no resolved heartbeat configuration; -4 no memory.
int clfwpulse_ip_virt_init();
// The virtual address (network order) of the local address: 0 found; -1 none
// fits; -2 no table.  *virt is 0 unless found.
int clfwpulse_ip_virt_get(vku32 ip, vku32* virt);
void clfwpulse_ip_virt_destroy();
// Destroy, then init: the init's result.
int clfwpulse_ip_virt_update();

// The entries' virtual-address searches, for a table built by the caller:
// the same answer as clfwpulse_ip_virt_get.
int clfwpulse_ip_virt_lookup(const clfwpulse_ipvirts* table, size_t n, vku32 ip, vku32* virt);
