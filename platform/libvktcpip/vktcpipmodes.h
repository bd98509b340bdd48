// The two ends of the live operations, behind vktcpiplive.cpp: the changes
// on a recorded table (kept the way the kernel keeps them, so a test sees
// the same results in both modes) and on the kernel of the namespace.
#pragma once

#include <cstdint>
#include <string>

#include "libvktcpip/vktcpiplive.h"

// A device name or alias label split: the device ("d0" of "d0:1") and the
// whole label.
struct IfLabel {
  std::string dev;
  std::string label;
  bool alias() const { return dev != label; }
};
// False when `name` is no valid name or label.
bool vktcpip_split_label(const char* name, IfLabel* out);

// Codes of the changes below: 0; INVALID_ARG (absent device or label, bad
// value); VKTCPIP_ROUTE_REFUSED with errno set; CANT_READ_FILE.

// On a recorded table.
int table_set_hwaddr(LiveTable& t, const std::string& dev, const unsigned char mac[6]);
int table_set_up(LiveTable& t, const IfLabel& l, bool up);
int table_clear_ipv4(LiveTable& t, const std::string& dev);
int table_set_addr4(LiveTable& t, const IfLabel& l, uint32_t addr);
int table_set_mask4(LiveTable& t, const IfLabel& l, int prefix);
int table_set_mtu(LiveTable& t, const std::string& dev, unsigned mtu);
int table_route(LiveTable& t, bool add, const LiveRoute& r);

// On the kernel of the calling thread's namespace.
int kernel_snapshot(LiveTable* t);
int kernel_set_hwaddr(const std::string& dev, const unsigned char mac[6]);
int kernel_set_up(const IfLabel& l, bool up);
int kernel_clear_ipv4(const std::string& dev);
int kernel_set_addr4(const IfLabel& l, uint32_t addr);
int kernel_set_mask4(const IfLabel& l, int prefix);
int kernel_set_mtu(const std::string& dev, unsigned mtu);
int kernel_route(bool add, const LiveRoute& r);

// The mask length of a contiguous mask (network order), or -1.
int vktcpip_mask_prefix(uint32_t mask);
// The mask (network order) of a prefix length 0..32.
uint32_t vktcpip_prefix_mask(int prefix);
