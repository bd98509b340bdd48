// The NAT configuration: the stored rule list and its version, the rules as
// the kernel module takes them (one entry per destination and source pair,
// with port ranges and balancing links), the proxy-ARP entries that make the
// translated addresses answer on the local networks, the timers of the
// monitor of balanced servers, and the machine's own addresses, which the
// proxy-ARP writers leave out (an address the machine owns needs no proxy
// entry).
#pragma once

#include <netinet/in.h>

#include "records/cluster/monitoring.h"
#include "records/core/conv.h"
#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

// The plain NAT-rule document, mode 0640, root:daemon.
constexpr const char* FW_CONV_FILE = "/vekmar/config/firewall/nat-500.tab";
// The NAT table's version, "%u\n", mode 0600.
constexpr const char* FW_CONV_VERSION_FILE = "/vekmar/config/firewall/versao.nat";
// The balancing monitor's timers: nat_bal_reg as 10 little-endian bytes.
constexpr const char* FW_CONV_BAL_FILE = "/vekmar/config/firewall/nat-400.bal";
// The most addresses one proxy-ARP walk of the rules may visit (a decimal
// number from 1 to 2^32; absent or anything else: the default).  Each is a
// step under the table's exclusive lock, so rules past it are refused.
constexpr const char* FW_CONV_ARP_MAX_FILE = "/vekmar/config/firewall/nat_arp_max_addresses";
constexpr long long FW_CONV_ARP_MAX_DEFAULT = 65536;

// ---- the rules

// Mode 0 stores the rules (the proxy-ARP entries of the stored rules
// removed, the version renewed, the change recorded under `lockNum`, the NAT
// monitor told) and reloads the kernel; any other mode only reloads the
// kernel from `rules`.  Groups in the rules' address lists are expanded in
// place.  0; 2 the proxy-ARP table cannot be opened or a file cannot be
// written; 4 the rules cannot be packed; 3 the change cannot be recorded; 1
// the entity table or the parameters unreadable, or the kernel refused the
// flush, the version or a rule; 5 a translated address or mask that cannot
// be read, or more translated addresses than FW_CONV_ARP_MAX_FILE allows
// (nothing stored, sent or changed then).  A mode-0 save that fails before
// the new rules file is in place leaves the proxy-ARP table as it was.
int fw_grava_conv(Conv_rule_def* rules, int count, vku16 modo, int lockNum);

// The stored rules in a new array (released with libera_conv; none for an
// empty list).  A missing file gives no rules and 0; 1 the file unreadable
// or no memory; otherwise the unpacker's result.
int fw_carrega_conv(Conv_rule_def** rules, int* count);

// Reads the stored rules and saves them again in mode 0 without a change
// record: 0, the read's code minus 100, or the save's code minus 200.
int fw_refresh_conv();

// Expands the groups of every rule's sources and destinations in place, then
// sends every rule to the kernel, numbering destinations from 1.  0, or 1
// when memory runs out, a list would exceed 65535 entities (nothing sent
// then) or a rule fails (the rules before it stay in the kernel).
int fw_expande_conjuntos_conv(Conv_rule_def* rules, int count, const Entity* table, int n);

// Sends one rule's entries to the kernel (table 5, at the end), each
// destination taking the next number of `*counter`.  0 sent or skipped
// (disabled, or a port translation whose services are not two single ports
// of one protocol); 2 the virtual entity or a balancing target has a type
// that cannot be translated, or an address or mask text of the rule cannot
// be read (nothing sent then); 1 the kernel refused an entry.
int fw_expande_rule_conv(const Entity* table, int n, const Conv_rule_def* rule, vku32* counter);

// ---- proxy-ARP entries of the translated addresses

// Reads the entity table and the stored rules and, under the IPv4 proxy-ARP
// table, removes and/or adds the entries of the NAT addresses.  0 (also with
// both flags 0, doing nothing); -1 no entity table; -2 the rules unreadable;
// -5 the proxy-ARP table cannot be opened; -6 the walk is refused, as below.
int fwconv_refresh_arps(int add, int remove);
// Add or remove, in the open IPv4 proxy-ARP table, the entries of the
// addresses the enabled rules of a type other than 0 translate to, less the
// machine's own addresses.  0; 1, with the table unchanged, when an address
// or mask text of them cannot be read or they cover more addresses than
// FW_CONV_ARP_MAX_FILE allows.
int fwconv_acrescenta_arps(const Conv_rule_def* rules, int count, const Entity* table, int n);
int fwconv_remove_arps(const Conv_rule_def* rules, int count, const Entity* table, int n);

// ---- balancing monitor timers

// The stored timers.  0; 1 when the file was not a 10-byte record and the
// defaults (2, 8, 10, 5, 15) could not be stored in its place (they are
// returned all the same).
int fw_recebe_par_bal(nat_bal_reg* reg);
// Stores the timers, records the change under `lockNum` and tells the NAT
// monitor.  0; 1 not written; 2 the change not recorded.
int fw_grava_par_bal(const nat_bal_reg* reg, int lockNum);

// 1 when a stored NAT rule names the entity (virtual entity of a rule of a
// type other than 0, a source, a destination, a group member among them, or
// a service), else 0, also when the rules cannot be read.
int fw_check_conv_ents(const Entity* ent);

// The 10-byte image of the timers and back (false unless exactly 10 bytes).
void fw_conv_bal_image(const nat_bal_reg* reg, vku8 out[10]);
bool fw_conv_parse_bal(const void* data, size_t len, nat_bal_reg* reg);
// The number at the start of versao.nat's text, as "%u" reads it; false
// when there is none.
bool fw_conv_parse_version(const char* text, size_t len, vku32* version);

// The packer fw_grava_conv uses; a test swaps it to make packing fail.
// Returns the one it replaces.
using FwConvPacker = int (*)(char** text, int* len, const Conv_rule_def* rules, int count);
FwConvPacker fw_conv_set_packer(FwConvPacker packer);

// ---- the machine's own addresses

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
