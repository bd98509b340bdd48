/*
 * Names the platform and system of a descriptor with a network-order id, fills this machine's own
 * descriptor with a host-order id, which needs htonl before either name function, and builds
 * program paths.
 */
#include "runtime/sys/vkplatform.h"

#include <arpa/inet.h>
#include <limits.h>
#include <sys/utsname.h>

#include <cstring>
#include <string>

#include "runtime/sys/vkroot.h"

namespace {

// Ordered by id from 1, so id 3 reads index 2; known_platform must guard each lookup.
const char* const kPlatformNames[] = {"Microsoft Windows", "Linux", "FreeBSD", "BOX", "Apple"};

// Operating-system names of platform 4, indexed by os_ver (0 to 32).
const char* box_os_name(vku64 os_ver) {
  // Matches the whole value, not single bits: 0x10 gives "64", but 0x12 gives null.
  switch (os_ver) {
    case 2:
      return "6.5";
    case 16:
      return "64";
    case 32:
      return "32";
    default:
      return nullptr;
  }
}

bool known_platform(vku32 id) { return id >= VK_PLATFORM_WINDOWS && id <= VK_PLATFORM_APPLE; }

}  // namespace

const char* vk_get_platform_name(const VkPlatform* p) {
  if (p == nullptr) return "-";
  vku32 id = ntohl(p->platform);
  return known_platform(id) ? kPlatformNames[id - 1] : "-";
}

const char* vk_get_os_name(const VkPlatform* p) {
  if (p == nullptr || ntohl(p->platform) != VK_PLATFORM_BOX) return "-";
  return box_os_name(p->os_ver);
}

vku64 vk_os_ver_from_release(const char* release) {
  if (release == nullptr) return VK_OS_LINUX_OTHER;
  if (std::strncmp(release, "2.4.", 4) == 0) return VK_OS_LINUX_24;
  if (std::strncmp(release, "2.6.", 4) == 0) return VK_OS_LINUX_26;
  // The dot ends the major number, so "3.10.0" matches and "30.1" does not.
  if (std::strncmp(release, "3.", 2) == 0) return VK_OS_LINUX_3;
  return VK_OS_LINUX_OTHER;
}

void vk_get_platform_linux(VkPlatform* p) {
  if (p == nullptr) return;
  std::memset(p, 0, sizeof *p);
  p->platform = VK_PLATFORM_BOX;
  struct utsname u;
  // A failed uname passes null, which yields VK_OS_LINUX_OTHER.
  p->os_ver = vk_os_ver_from_release(uname(&u) == 0 ? u.release : nullptr);
}

const char* get_full_bin_path(int product, const char* program) {
  // Sized for the sandbox root in front of the system's 99-character paths.
  thread_local char path[PATH_MAX];
  const char* dir = product == VK_PRODUCT_FIREWALL ? "/vekmar/bin/firewall" : "";
  std::string full = vk_root_path(std::string(dir) + "/" + (program != nullptr ? program : ""));
  // Equal length is refused too, as the terminating NUL needs a byte; the cleared string then
  // copies only that NUL.
  if (full.size() >= sizeof path) full.clear();
  std::memcpy(path, full.c_str(), full.size() + 1);
  return path;
}
