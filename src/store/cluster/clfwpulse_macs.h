// The cluster MAC file /vekmar/config/firewall/fwneigh.mac: one line per
// interface, "<name> xx.xx.xx.xx.xx.xx", the MAC that the cluster uses on it.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

#define CLUSTER_MACS_FILE "/vekmar/config/firewall/fwneigh.mac"

typedef struct ClusterMacs_ {
  char if_name[20];
  vku8 mac[6];
  struct ClusterMacs_* next;
} ClusterMacs;

// Writes one line per node in list order (temporary file and rename, mode
// 0640).  0, or -1 when the file cannot be written.
int clfwpulse_save_cluster_macs(const ClusterMacs* list);

// The MAC list (released with clfwpulse_free_cluster_macs), empty when the
// heartbeat status shows no cluster, or when the heartbeat is off and `force`
// is 0.  0; -4 the status cannot be attached; the heartbeat configuration's
// load error minus 10; -1 the file cannot be opened (a missing file is an
// empty list); -2 no memory.  *out is null on failure.
int clfwpulse_get_cluster_macs_ex(ClusterMacs** out, int force);
int clfwpulse_get_cluster_macs(ClusterMacs** out);

// The nodes of the file's text, each put at the front of the list; a line
// that does not give a name and six octets is passed over.  0, or -2 when
// memory runs out (nothing handed out).
int clfwpulse_parse_cluster_macs(const char* text, size_t len, ClusterMacs** out);
void clfwpulse_free_cluster_macs(ClusterMacs* list);
