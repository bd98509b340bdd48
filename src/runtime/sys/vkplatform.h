// The platform descriptor of a machine (operating-system family and version)
// and the install path of the firewall's programs.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// Carried inside wire records from remote-access clients and in patch
// headers, so its layout is fixed.
struct VkPlatform {
  vku32 platform;  // platform id (network order from peers, host order in our own)
  vku32 dummy;     // reserved
  vku64 os_ver;    // operating-system version bit mask, host order
};
static_assert(sizeof(VkPlatform) == 16);
static_assert(offsetof(VkPlatform, platform) == 0);
static_assert(offsetof(VkPlatform, dummy) == 4);
static_assert(offsetof(VkPlatform, os_ver) == 8);

enum {
  VK_PLATFORM_WINDOWS = 1,
  VK_PLATFORM_LINUX = 2,
  VK_PLATFORM_FREEBSD = 3,
  VK_PLATFORM_BOX = 4,
  VK_PLATFORM_APPLE = 5,
};

// os_ver values of the appliance's own descriptor, by kernel line.
enum : vku64 {
  VK_OS_LINUX_24 = 0x1,
  VK_OS_LINUX_26 = 0x2,
  VK_OS_LINUX_3 = 0x10,
  VK_OS_LINUX_OTHER = 0x80000,
};

enum { VK_PRODUCT_FIREWALL = 1 };

// The platform's name; the id is read in network byte order (as received).
// "-" for an id outside 1 to 5 or a null descriptor.
const char* vk_get_platform_name(const VkPlatform* p);

// The operating-system name of the descriptor (id in network byte order).
// "-" for an unknown platform or one without names; null ("no name") for a
// platform-4 os_ver without an entry.
const char* vk_get_os_name(const VkPlatform* p);

// Fills the appliance's own descriptor, id in host byte order, os_ver from
// the running kernel's release.
void vk_get_platform_linux(VkPlatform* p);

// The os_ver of a kernel release text ("3.10.0" gives 0x10).
vku64 vk_os_ver_from_release(const char* release);

// The product's install directory, "/" and the program, under the sandbox
// root.  The text lives in a buffer of this thread, overwritten by its next
// call; "" when the path does not fit.
const char* get_full_bin_path(int product, const char* program);
