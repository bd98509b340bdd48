/*
 * Checks the platform descriptor and the lookups made from it: platform name, operating system
 * name, version from a kernel release, and the path of a program. The name lookups expect the
 * platform id in network byte order, as a peer sends it, while vk_get_platform_linux fills it in
 * host order. A locally filled descriptor therefore needs its id converted before its name can be
 * looked up.
 */
#include "runtime/sys/vkplatform.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstring>

#include "support/testroot.h"

namespace {

// Only the platform id is converted; os_ver is left in host order.
VkPlatform from_peer(vku32 id, vku64 os_ver) { return VkPlatform{htonl(id), 0, os_ver}; }

TEST(VkPlatform, PlatformNamesReadTheIdInNetworkOrder) {
  const struct {
    vku32 id;
    const char* name;
  } cases[] = {{0, "-"}, {1, "Microsoft Windows"}, {2, "Linux"}, {3, "FreeBSD"}, {4, "BOX"}, {5, "Apple"},
               {6, "-"}, {0xffffffff, "-"}};
  for (const auto& c : cases) {
    VkPlatform p = from_peer(c.id, 0);
    EXPECT_STREQ(vk_get_platform_name(&p), c.name) << c.id;
  }
  VkPlatform host_order{2, 0, 0};  // 2 in host order is 0x02000000 on the wire
  EXPECT_STREQ(vk_get_platform_name(&host_order), "-");
  EXPECT_STREQ(vk_get_platform_name(nullptr), "-");
}

TEST(VkPlatform, OsNamesExistOnlyForTheBox) {
  // An unknown version gives null for platform 4 but "-" for the others, so callers must be ready
  // for a null.
  const struct {
    vku32 id;
    vku64 os_ver;
    const char* name;  // null: no name
  } cases[] = {{4, 2, "6.5"},         {4, 16, "64"}, {4, 32, "32"}, {4, 0, nullptr}, {4, 1, nullptr}, {4, 33, nullptr},
               {4, 0x80000, nullptr}, {2, 2, "-"},   {1, 16, "-"},  {0, 2, "-"},     {9, 2, "-"}};
  for (const auto& c : cases) {
    VkPlatform p = from_peer(c.id, c.os_ver);
    const char* got = vk_get_os_name(&p);
    if (c.name == nullptr)
      EXPECT_EQ(got, nullptr) << c.id << "/" << c.os_ver;
    else
      EXPECT_STREQ(got, c.name) << c.id << "/" << c.os_ver;
  }
}

TEST(VkPlatform, OsVersionFromKernelRelease) {
  // The match is on a prefix with its dot: "3." is enough, while "2.4" and "30.1" fall through to
  // 0x80000.
  const struct {
    const char* release;
    vku64 os_ver;
  } cases[] = {{"2.4.37", 1},    {"2.6.32-754.el6", 2}, {"3.10.0", 0x10},
               {"3.", 0x10},     {"4.19.0", 0x80000},   {"6.1.0-13-amd64", 0x80000},
               {"2.4", 0x80000}, {"30.1", 0x80000},     {"", 0x80000}};
  for (const auto& c : cases) EXPECT_EQ(vk_os_ver_from_release(c.release), c.os_ver) << c.release;
}

TEST(VkPlatform, OwnDescriptorIsTheBoxInHostOrder) {
  VkPlatform p;
  // Filled with a non-zero pattern, so a dummy of 0 shows that the call wrote it.
  std::memset(&p, 0xa5, sizeof p);
  vk_get_platform_linux(&p);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(p.platform, 4u);
  EXPECT_EQ(p.dummy, 0u);
  EXPECT_EQ(p.os_ver, vk_os_ver_from_release(u.release));
}

TEST(VkPlatform, FullBinPathUnderTheRoot) {
  TestRoot root;
  EXPECT_EQ(std::string(get_full_bin_path(VK_PRODUCT_FIREWALL, "fwpulsed")), root / "/vekmar/bin/firewall/fwpulsed");
  EXPECT_EQ(std::string(get_full_bin_path(7, "fwpulsed")), root / "/fwpulsed");
  // A path that does not fit comes back empty, not cut short.
  std::string huge(5000, 'a');
  EXPECT_STREQ(get_full_bin_path(VK_PRODUCT_FIREWALL, huge.c_str()), "");
}

}  // namespace
