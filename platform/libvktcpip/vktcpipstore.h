// How this TCP/IP configuration library keeps its interface list: the
// records of the configured interfaces, one after the other, in one file
// under the sandbox root.
#pragma once

#include <cstddef>
#include <string>

#include "store/vktcpip/vktcpipt.h"

#define VKTCPIP_SPECIFIC_FILE "/vekmar/config/vktcpip/tcpip-specific.tab"
#define VKTCPIP_DNS_FILE "/vekmar/config/vktcpip/dns.tab"
// What the library did that would start or stop a daemon, one line each.
#define VKTCPIP_JOURNAL_FILE "/vekmar/config/vktcpip/journal.log"

// More interfaces than an appliance can carry; a longer file is refused.
enum { VKTCPIP_MAX_INTERFACES = 1024 };

// Reads the stored image of an interface list into `spec` (emptied first):
// 0; CANT_READ_FILE when `len` is not a whole number of records or holds more
// than VKTCPIP_MAX_INTERFACES; MEMORY_ERROR.  Every text of a record read is
// terminated inside its field and the IPv6 count bounded by its slots.
int vktcpip_parse_specific(const void* bytes, size_t len, vk_tcpip_spec* spec);

// The stored DNS record's image (exactly one record, texts terminated, no
// blank or control character, servers dotted or empty): 0 or CANT_READ_FILE
// (the record then zeroed).
int vktcpip_parse_dns(const void* bytes, size_t len, vk_dns* dns);

// The hosts file's text into a new list, one element a line without its
// line break: 0; CANT_READ_FILE (a zero byte, a line longer than an
// element holds, over 1 MiB); MEMORY_ERROR.  The list is null on failure.
int vktcpip_parse_hosts(const char* text, size_t len, vk_hosts_file_list** list);

// Appends one line to the journal: 0, INVALID_ARG (a line break in it),
// CANT_SAVE_FILE.
int vktcpip_journal(const std::string& line);

// The stored DHCP and routing-protocol settings (zeroed first; the caller
// releases them): 0, INVALID_ARG, CANT_READ_FILE, MEMORY_ERROR,
// DESEMPACOTA_ERROR.
int vktcpip_load_dhcp_stored(vk_dhcp* dhcp);
int vktcpip_load_rproto_stored(vk_route_protocols* rp);
