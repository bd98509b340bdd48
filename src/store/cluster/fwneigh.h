// The proxy-ARP tables that the neighbour daemon fwneighd serves: arp.tab
// (IPv4) and arp6.tab (IPv6), records one after the other with no header.
//
// A writer opens a table (an exclusive lock on the table file, taken without
// waiting), adds and removes entries in memory and closes it, which stores the
// table through a temporary file and a rename and signals the daemons that
// read it.  For each added address the local interface whose network holds
// it gives the device, and the MAC to announce is the cluster's MAC of that
// device when the cluster defines one, else the device's own.
//
// One open IPv4 table and one open IPv6 table per process, used by one thread
// at a time.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/types/vktypes.h"

#define FWNEIGH_ARP_FILE "/vekmar/config/firewall/arp.tab"
#define FWNEIGH_ARP6_FILE "/vekmar/config/firewall/arp6.tab"

enum { FWNEIGH_DEV_SIZE = 10 };

typedef struct fwneigh_addr_ {
  vku8 mac[6];
  char dev[FWNEIGH_DEV_SIZE];  // device without its alias suffix, terminated
  vki32 if_index;              // 0
  vku32 ip;                    // network order
} fwneigh_addr;
static_assert(sizeof(fwneigh_addr) == 24 && offsetof(fwneigh_addr, if_index) == 16);
static_assert(offsetof(fwneigh_addr, ip) == 20);

typedef struct fwneigh6_addr_ {
  vku8 mac[6];
  char dev[FWNEIGH_DEV_SIZE];
  vku32 if_index;  // 0
  vku8 ip6[16];
} fwneigh6_addr;
static_assert(sizeof(fwneigh6_addr) == 36 && offsetof(fwneigh6_addr, ip6) == 20);

// ---- the tables

// Opens arp.tab (created with mode 0600 when absent), locks it and reads its
// records.  0; 10 this process has it open already (no close must follow);
// 1 not opened, or locked by another process; 2 its size unreadable; 3 its
// size not a whole number of records (the file is left as it is); 4 no
// memory; 5 a read failed.  On an error nothing stays open or locked.
int fw_init_arp();
// Appends an entry for the dotted address with the device and MAC found for
// it.  0; 1 no table open, a malformed address, no interface whose network
// holds it, or no memory.  An entry already there for the address is kept.
int fw_acrescenta_arp(const char* ip);
// Removes every entry of the dotted address; always 0.
int fw_remove_arp(const char* ip);
// Stores the table (temporary file and rename, mode 0600), releases the lock
// and signals fwneighd (SIGHUP) and fwroamlinkd (SIGUSR2).  When the new
// table cannot be written the stored one stays as it was and nobody is
// signalled.  0 stored; 1 not stored; -1 no table open.
int fw_close_arp();
// Lets go of the table without storing it: the file and the daemons keep
// what they had, for a writer whose own change failed half-way.  0, or -1
// when no table is open.
int fw_discard_arp();

// The same for arp6.tab, with addresses in colon text; the close signals
// fwneighd alone, with SIGUSR1.
int fw_init_arp6();
int fw_acrescenta_arp6(const char* ip6);
int fw_remove_arp6(const char* ip6);
int fw_close_arp6();

// The records of a table file's bytes (a whole number of records, else
// false); every device name comes back terminated.
bool fwneigh_parse_table(const void* data, size_t len, std::vector<fwneigh_addr>* out);
bool fwneigh6_parse_table(const void* data, size_t len, std::vector<fwneigh6_addr>* out);

// ---- interfaces and MACs

// The interface whose network holds the IPv4 address (network order): 1 and
// the MAC in hw->sa_data, the device (alias suffix cut, at most 9
// characters) in `dev` (FWNEIGH_DEV_SIZE bytes); 0 when none (also when the
// cluster MACs cannot be read).
int get_ether_addr(vku32 ip, struct sockaddr* hw, char* dev);
int get_ether_addr6(const struct in6_addr* ip, struct sockaddr* hw, char* dev);

// A raw packet socket for every protocol, bound to the Ethernet interface
// `dev`: the descriptor; -1 no socket; -4 hardware address unreadable; -5 not
// Ethernet; -2 interface index unreadable; -3 bind failed.
int fwneigh_open_eth_sock(const char* dev);

// 1 when the first `prefix` bits of the two 16-byte addresses agree (a prefix
// above 128 counts as 128; 0 always agrees), else 0.
int vkip_is_in_net(const vku8* net, int prefix, const vku8* addr);

// ---- the kernel's interface list and /proc/net/if_inet6

// The IPv4 entries that SIOCGIFCONF gives on `fd` with a buffer of
// `buf_bytes`, in the kernel's order; false when the request fails.
bool fwneigh_ifconf(int fd, size_t buf_bytes, std::vector<struct ifreq>* out);

// One line of /proc/net/if_inet6.  `prefix` is -1 and `dev` empty when the
// line holds no more than its address.
struct FwIfInet6 {
  struct in6_addr addr;
  int prefix = -1;
  std::string dev;
};
// The lines of the file's text that begin with 32 hexadecimal digits, in
// order; other lines are passed over.
std::vector<FwIfInet6> fwneigh_parse_if_inet6(const char* text, size_t len);
// The same, read from `path`; false when it cannot be read.
bool fwneigh_read_if_inet6(const char* path, std::vector<FwIfInet6>* out);
// Where the kernel lists the IPv6 addresses.
constexpr const char* kIfInet6Path = "/proc/net/if_inet6";
