// The address-range files that geo and FQDN entities stand for, filled by
// other parts of the appliance: /var/spool/geoip/<country>.iv4 and .iv6, and
// /var/spool/fqdn/ipv4/<name>. and ipv6/<name>. (the name followed by a dot).
// Each holds inclusive ranges back to back, begin then end, in network order:
// 8 bytes a range for IPv4, 32 for IPv6; a remainder is ignored.  The ranges
// come back as read; the rule expansion converts, sorts and merges them.
//
// A range array's count is 16-bit, so a file of more than 65535 ranges cannot
// be loaded whole: it is refused (-2) rather than cut, since a cut set would
// match less than the file says.
#pragma once

#include <cstddef>

#include "store/kernel/fwcarga.h"

constexpr const char* kGeoIpDir = "/var/spool/geoip";
constexpr const char* kFqdnDir4 = "/var/spool/fqdn/ipv4";
constexpr const char* kFqdnDir6 = "/var/spool/fqdn/ipv6";
constexpr const char* kGeoMapFile = "/var/spool/geoip/geoip.map";
constexpr size_t kRangeMax = 0xFFFF;

// The ranges of a file's bytes into a new array (its data released with
// free; none for fewer than one range).  0; -2 more than 65535 ranges; -3
// memory.  `out` is cleared first.
int clfw_parse_subnets4(const void* data, size_t len, fwsubnet_array4* out);
int clfw_parse_subnets6(const void* data, size_t len, fwsubnet_array6* out);

// A country's ranges.  0; -1 the file missing or unreadable, or the code
// empty, holding a "/" or too long for a path; -2 too many ranges.
int clfwgeoip_load_subnets4(fwsubnet_array4* out, const char* country);
int clfwgeoip_load_subnets6(fwsubnet_array6* out, const char* country);

// An FQDN's ranges.  0; -1 missing (IPv4 only: a missing IPv6 file is 0 and
// no ranges) or unreadable; -2 too many ranges.
int clfwfqdn_load_subnets4(fwsubnet_array4* out, const char* fqdn);
int clfwfqdn_load_subnets6(fwsubnet_array6* out, const char* fqdn);

// The country map whole, in a new buffer (released with free) with a zero
// byte after it that `size` counts.  On failure no buffer and size 0.
void clfwgeoip_load_geo_map(char** buf, int* size);
