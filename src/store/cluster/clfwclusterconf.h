// The cluster configuration file: the cluster type of this member, as the
// cluster-type document inside a gzip container.
#pragma once

#define CLUSTER_CONF_FILE "/vekmar/config/firewall/cluster-650.conf"
#define CLUSTER_CONF_TEMP "/vekmar/config/firewall/cluster-650.conf.tmp"

// Reads the stored type into a new byte that the caller frees with free():
// 0; the container reader's error when the file cannot be read (-1 with
// ENOENT when it is missing); -1 when the document does not parse.  *type is
// null on failure.  A container with an empty payload reads as type 0.
int clfw_recebe_cluster_conf(char** type);

// Stores the type (null: an empty payload, which reads as no cluster), owned
// root:daemon with mode 0640, and records the change under lock `lockNum`.
// 0; -1 when packing or saving fails, or the owner cannot be set; -2 when the
// change cannot be recorded (the new file stays).  No daemon is signalled.
int clfw_grava_cluster_conf(const char* type, unsigned lockNum);
