// The heartbeat configuration of this cluster member,
// /vekmar/config/firewall/heart-610.tab: a 96-byte header, its interface
// records (HeartInterfaceHD) and, per record, its virtual-address name list;
// its resolved form with device names and addresses; the proxy-ARP entries
// of the virtual addresses; and the cluster operations built on them.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

#include "records/cluster/cluster.h"
#include "runtime/types/vktypes.h"

#define HEART_CONF_FILE "/vekmar/config/firewall/heart-610.tab"
#define HEART_CONF_TEMP "/vekmar/config/firewall/heart.tmp"

typedef struct HeartConfHD_ {
  char name[32];
  vki32 nIfs;
  HeartInterfaceHD* ifs;  // owned; written to the file as zero
  char ctrlIfEnt[37];     // interface entity of the control interface
  vku16 weight;
  vku8 enabled;
  vku8 no;
} HeartConfHD;
static_assert(sizeof(HeartConfHD) == 96 && offsetof(HeartConfHD, nIfs) == 32);
static_assert(offsetof(HeartConfHD, ifs) == 40 && offsetof(HeartConfHD, ctrlIfEnt) == 48);
static_assert(offsetof(HeartConfHD, weight) == 86 && offsetof(HeartConfHD, enabled) == 88);
static_assert(offsetof(HeartConfHD, no) == 89);

// A 16-byte IPv6 address; IPv4 ones in the mapped form ::ffff:a.b.c.d.
typedef struct in6_addr VkIpT;

typedef struct HeartInterface_ {
  char ifName[14];
  vki16 ifUnit;   // 0
  VkIpT* ipVirt;  // owned
  vki32 nIpVirt;
  vku32 flags;
  vku32 mcast_ip;
} HeartInterface;

typedef struct HeartConf_ {
  char ctrlIfName[14];
  vki16 ctrlIfUnit;  // 0
  vki32 nIfs;
  HeartInterface* ifs;  // owned
  vku16 weight;
  vku8 enabled;  // 0 when there is no cluster
  vku8 no;
} HeartConf;

// ---- the file

// Reads the file into `hd` (cleared first, weight 1).  A missing or empty
// file sets *noconf (when given) and returns 0.  -1 the file cannot be
// opened otherwise; -2 shorter than its header, records or name lists say,
// or a negative count; -3 no memory.  Nothing is handed out on failure.
int clfwpulse_load_conf_ex(HeartConfHD* hd, int* noconf);
// The same for the file's bytes.
int clfwpulse_parse_conf(const void* data, size_t len, HeartConfHD* hd, int* noconf);
// The file's bytes for `hd`: its links and padding written as zero.  -2 when
// a record's count is negative or it has a count without a list.
int clfwpulse_conf_bytes(const HeartConfHD* hd, std::string* out);
// Frees the interface records and their name lists (not the header).
void clfwpulse_destroy_conf(HeartConfHD* hd);

// Mode 0: adds the proxy-ARP entries of `hd` when it is enabled.  Mode 1:
// writes the file, moves the proxy-ARP entries from the stored configuration
// to `hd` and signals fwpulsed (SIGHUP).  Mode 2: writes the file only.
// -1 the temporary file cannot be created; -2 it cannot be written; the
// stored configuration's load error minus 20 (nothing replaced); else the
// swap's result (0 or a setArp error; the file is replaced all the same).
int clfwpulse_save_conf(const HeartConfHD* hd, int mode);

// ---- the resolved configuration

// 0; 1 no configuration; the load error; -4 no entity table; -5 an entity
// missing; -6 an entity of the wrong type; -3 no memory.  On an error the
// result holds nothing.
int clfwpulse_load_easy_conf(HeartConf* conf);
void clfwpulse_heartconf_free(HeartConf* conf);

// 1 when the stored configuration names the entity (control interface,
// heartbeat interface or virtual address); 0 otherwise or when unreadable.
int clfwpulse_check_ents(const char* ent);

// ---- proxy-ARP entries of the virtual addresses

// Under the open proxy-ARP tables: removes the entries of `old_hd` (may be
// null) and, when `new_hd` is enabled, adds those of `new_hd`; the machine's
// own addresses get none.  0; -11 no entity table; -12 the own IPv4
// addresses cannot be listed; -13 a table cannot be opened, or a name is not
// in the entity table; -14 the own IPv6 addresses cannot be listed, or a
// virtual-address entity of another type.
int setArp(const HeartConfHD* new_hd, const HeartConfHD* old_hd);
// Removes and adds again the entries of the stored configuration: 0, the
// load error minus 1000 or the setArp error minus 2000.
int clfwpulse_refresh_arp();

// ---- cluster operations

// The IPv4 address (network order) of the control interface; 127.0.0.1 when
// there is no configuration or the heartbeat is off.  0; -1 no interface of
// that name; -20 the interface list unreadable; the resolved configuration's
// error minus 10.
int clfwpulse_get_my_cluster_ip(vku32* ip);
// The first IPv4 virtual address of interface `dev` in the masked network of
// `ip` (network order): 0 found; -9 none; -8 heartbeat off; the resolved
// configuration's error minus 10000.  *virt is 0 unless found.
int clfwpulse_get_virt_ip_fast(vku32 ip, vku32 mask, const char* dev, vku32* virt);
// The virtual address that fronts the local address, from the process's
// virtual-address table (built on the first call).
int clfwpulse_get_virt_ip(vku32 ip, vku32* virt);
// Rebuilds the virtual-address table: its build result.
int clfwpulse_update();
// Makes the kernel present the socket's traffic to `peer` as coming from the
// cluster's virtual address, binding and connecting the socket when
// `do_connect` is set.  0; -1 no probe socket; -12 peer network
// unreachable; -2 other probe failure; -3 the probe's address unreadable; -4
// bind failed; -5 the socket's address unreadable; the lookup error; -10 the
// kernel refused; -11 the connect failed.
int clfwpulse_connect_as_virt(int sock, const struct sockaddr_in* peer, int tcp, int do_connect);

// Copies the member's settings into the stored configuration and saves it in
// mode 1 when a field changed: 0 nothing changed; -1 unreadable; the save's
// result.
int clfwpulse_change_cluster_specific(const fwpulse_cluster_specific* spec);
// Removes the cluster's files and saves an empty configuration in mode 1:
// 0 or -1.
int clfwpulse_clear_cluster();
// Signals the process named by the pid file; nothing when the file is
// missing or holds no number.
void clfwpulse_warn_process(const char* pidfile, int sig);
