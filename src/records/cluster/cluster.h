// The cluster documents that the configuration daemon exchanges with the
// administration client: the cluster type `/data/global` (also the content
// of the cluster configuration file), the cluster globals, the settings of
// each member, the packet statistics of a cooperative cluster and the
// heartbeat interfaces with their virtual addresses.
#pragma once

#include <cstddef>

#include "records/cluster/coop_stat.h"
#include "runtime/types/vktypes.h"
#include "store/cluster/fwpulsed.h"

// The cluster type and members, filled in memory from the heartbeat
// daemon's shared status.
typedef struct fwpulse_cluster_globals_ {
  vki16 cluster_type;               // FWPULSE_NO_CLUSTER ... FWPULSE_FAILOVER_HA
  vki16 n_firewalls;                // 0 to FWPULSE_MAX_FIREWALLS
  vkid ids[FWPULSE_MAX_FIREWALLS];  // the first n_firewalls are valid
} fwpulse_cluster_globals;
static_assert(sizeof(fwpulse_cluster_globals) == 520 && offsetof(fwpulse_cluster_globals, ids) == 8);

// The settings of one member: the generic-state daemon hands arrays of them
// over as cluster data, and members replicate them whole, so the layout is
// fixed.
typedef struct fwpulse_cluster_specific_ {
  vkid id;
  char name[32];
  char ctrl_if[37];  // interface entity of the control interface
  vki16 peso;        // weight
  vki8 enabled;
  vki8 master;
  vki8 no;  // member number
} fwpulse_cluster_specific;
static_assert(sizeof(fwpulse_cluster_specific) == 88);
static_assert(offsetof(fwpulse_cluster_specific, name) == 8 && offsetof(fwpulse_cluster_specific, ctrl_if) == 40);
static_assert(offsetof(fwpulse_cluster_specific, peso) == 78 && offsetof(fwpulse_cluster_specific, enabled) == 80);
static_assert(offsetof(fwpulse_cluster_specific, master) == 81 && offsetof(fwpulse_cluster_specific, no) == 82);

// One heartbeat interface.  The heartbeat configuration file stores the
// record byte for byte, then the name list: `sIpVirtEnts` bytes holding the
// host entity names, each ended by a zero byte, with no final empty name.
// In memory the list has one more zero byte, so it ends with an empty name.
typedef struct HeartInterfaceHD_ {
  vki32 sIpVirtEnts;
  char* ipVirtEnts;  // owned; meaningless when read back from the file
  vku32 mcast_ip;    // multicast address of the heartbeat
  char ifEnt[37];    // interface entity
  vku8 flags;        // passed to the heartbeat daemon unchanged
} HeartInterfaceHD;
static_assert(sizeof(HeartInterfaceHD) == 64 && offsetof(HeartInterfaceHD, ipVirtEnts) == 8);
static_assert(offsetof(HeartInterfaceHD, mcast_ip) == 16 && offsetof(HeartInterfaceHD, ifEnt) == 20);
static_assert(offsetof(HeartInterfaceHD, flags) == 57);

// Packers give the text in *buffer (released with free) and its length; a
// NULL text or length pointer is REC_INVALID_PARAMETER.  Unpackers of
// arrays set the outputs on every path: a new array (released with free, or
// libera_heart_interface) and its count, NULL and 0 for no records and on
// failure.  All results are 0 or the XML toolkit's codes.

// Packs the cluster-type byte; REC_INVALID_PARAMETER when any argument is
// null.
int empacota_cluster_conf(char** buffer, int* t_buffer, const char* type);
// Reads the cluster type into a new byte that the caller frees with free().
// No text, length 0 or a text that begins with a zero byte stand for no
// cluster: a byte of 0 and 0.  A document without `type`, or with one that is
// not a number or does not fit a byte, also gives 0.  A text that does not
// parse gives its error with *p_type null; REC_OUT_OF_MEMORY when the byte
// cannot be allocated; REC_INVALID_PARAMETER when `p_type` is null.
int desempacota_cluster_conf(const char* buffer, int t_buffer, char** p_type);

// At most 64 identifiers are written, with the count written; a negative
// count writes none.  REC_INVALID_PARAMETER when any argument is null.
int empacota_cluster_globals(char** buffer, int* len, const fwpulse_cluster_globals* globals);
// Fills the caller's record (zero on failure).  Every element is required;
// a count above 64 reads as 64 (only 64 identifiers need to stand) and a
// negative one as 0.  A NULL text is REC_INVALID_PARAMETER and an empty one
// does not parse.
int desempacota_cluster_globals(const char* buffer, int len, fwpulse_cluster_globals* globals);

// A NULL array or a count of 0 gives no document.
int empacota_cluster_specific(char** buffer, int* len, const fwpulse_cluster_specific* specific, int n_reg);
// At most 64 records; a member without `no` is number 2.  No text or length
// 0 is empty; a text that begins with a zero byte does not parse.  A
// negative count is REC_OUT_OF_MEMORY.
int desempacota_cluster_specific(const char* buffer, int len, fwpulse_cluster_specific** specific, int* n_reg);

int empacota_cluster_stat(char** buffer, int* len, const CoopClustStat* stat, int n_reg);
// As the member settings, every counter required.
int desempacota_cluster_stat(const char* buffer, int len, CoopClustStat** stat, int* n_reg);

// An interface without a name list (NULL or length 0) is written without
// `sIpVirtEnts` and `ipVirtEnts`.
int empacota_heart_interface(char** buffer, int* len, const HeartInterfaceHD* iface, int n_reg);
// The count must not exceed the `vips` elements present.  A list of
// `sIpVirtEnts` bytes gets one more zero byte; a negative `sIpVirtEnts`, or
// one beyond the data, fails with REC_PARSE_ERROR.
int desempacota_heart_interface(const char* buffer, int len, HeartInterfaceHD** iface, int* n_reg);
// Frees each record's name list, then the array.  NULL does nothing.
void libera_heart_interface(HeartInterfaceHD* iface, int n_reg);
