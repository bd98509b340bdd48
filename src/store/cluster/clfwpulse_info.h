// The heartbeat daemon's member-information file,
// /vekmar/bin/firewall/run/fwpulsed.info: the convergence stamp of the
// heartbeat status when it was written, a member count (0 to 65), the
// members' records, then each member's address-list nodes, every node
// followed by its addresses.  The file is valid only while its stamp equals
// the status's.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/types/vktypes.h"

enum { FWPULSE_MAX_INFO = 65 };

// One interface of a member and its addresses (16-byte IPv6 addresses, IPv4
// ones in mapped form ::ffff:a.b.c.d), linked through `prox`.
typedef struct fwpulse_ip_list_ {
  char if_name[12];
  vku8 mac[6];
  vku8 pad1_[6];
  vku8 (*ips)[16];
  vki32 n_ips;
  vku32 flags;
  vku32 mcast_ip;
  vku8 pad2_[4];
  struct fwpulse_ip_list_* prox;
} fwpulse_ip_list;
static_assert(sizeof(fwpulse_ip_list) == 56);
static_assert(offsetof(fwpulse_ip_list, ips) == 24 && offsetof(fwpulse_ip_list, n_ips) == 32);
static_assert(offsetof(fwpulse_ip_list, mcast_ip) == 40 && offsetof(fwpulse_ip_list, prox) == 48);

#pragma pack(push, 1)
typedef struct fwpulse_info_ {
  vkid id;
  vku32 ip;
  vku8 hba[32];
  vku32 nconf;
  vku32 boottime;
  vku32 gmtime;
  vku32 tzone;
  vku16 peso;
  vku16 peso_eff;
  vku16 fwver;
  vku16 fwrel;
  vku16 fwplat;
  vku8 master;
  vku8 mac[6];
  vku8 daemon_data_[523];  // the heartbeat daemon's own
  vki64 timestamp_sec;
  vki64 timestamp_usec;
  fwpulse_ip_list* ip_list;
  void* good_if_list;  // not carried by the file: null when read
  vku16 good_if_list_size;
  vku16 if_list_monitor_cksum;
  vku8 no;
  vku8 daemon_tail_[27];  // the heartbeat daemon's own
} fwpulse_info;
#pragma pack(pop)
static_assert(sizeof(fwpulse_info) == 664);
static_assert(offsetof(fwpulse_info, ip) == 8 && offsetof(fwpulse_info, nconf) == 44);
static_assert(offsetof(fwpulse_info, peso) == 60 && offsetof(fwpulse_info, master) == 70);
static_assert(offsetof(fwpulse_info, mac) == 71 && offsetof(fwpulse_info, timestamp_sec) == 600);
static_assert(offsetof(fwpulse_info, ip_list) == 616 && offsetof(fwpulse_info, good_if_list) == 624);
static_assert(offsetof(fwpulse_info, good_if_list_size) == 632 && offsetof(fwpulse_info, no) == 636);

// The members with their address lists in a new array (released with
// clfwpulse_free_info and free).  0 with no members when the heartbeat
// status cannot be attached, when the file is missing or when its stamp is
// not the status's; -1 the file cannot be opened otherwise; -2 the stamp or
// count unreadable or the count outside 0 to 65; -3 no memory for the
// records; -4 short records; -5 no memory for a node; -6 a node unreadable;
// -7 no memory for its addresses; -8 its addresses unreadable.  Nothing is
// handed out on failure.
int clfwpulse_get_info(fwpulse_info** out, int* count);

// The same for the file's bytes, valid when its stamp is `stamp`.
int clfwpulse_parse_info(const void* data, size_t len, vku32 stamp, fwpulse_info** out, int* count);

// Writes the file under the status's stamp (temporary file and rename,
// root:daemon, mode 0640): the records, each followed in the file by its
// address-list nodes with their addresses.  0; -1 the status cannot be
// attached or the file cannot be created; -2 a count outside 0 to 65, or the
// file cannot be written; -3 a node with a negative address count or a
// count without addresses.  The stored file is replaced only by a whole one.
int clfwpulse_save_info(const fwpulse_info* info, int count);
// The file's bytes for the members under `stamp`: 0, or -2 / -3 as above.
int clfwpulse_info_bytes(const fwpulse_info* info, int count, vku32 stamp, std::string* out);

// Frees every member's address list and clears its link (not the array).
void clfwpulse_free_info(fwpulse_info* info, int count);
// Frees a list of nodes with their address arrays.
void clfwpulse_free_ip_list(fwpulse_ip_list* first);
