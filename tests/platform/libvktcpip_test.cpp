// The TCP/IP configuration library's interface list on files under a fresh
// sandbox root: stored, read back, and refused or made sound when the file
// is not what the library wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "libvktcpip/vktcpipstore.h"
#include "store/vktcpip/vktcpipt.h"
#include "support/testroot.h"

namespace {

vk_interface iface(const char* name, const char* ip, const char* mask) {
  vk_interface r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.name, name);
  std::strcpy(r.ipv4, ip);
  std::strcpy(r.ipv4_mask, mask);
  return r;
}

std::string image(const std::vector<vk_interface>& recs) {
  return std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(vk_interface));
}

TEST(TcpipSpecific, StoredListReadsBackWhole) {
  TestRoot root;
  std::vector<vk_interface> recs = {iface("eth0", "10.0.0.1", "255.255.255.0"),
                                    iface("eth1", "192.168.1.1", "255.255.0.0")};
  std::strcpy(recs[1].aliases[29], "192.168.2.1");
  std::strcpy(recs[1].aliases_mask[29], "255.255.255.0");
  recs[1].ipv6_n = 1;
  std::strcpy(recs[1].ipv6[0], "2001:db8::1");
  recs[1].ipv6_prefix[0] = 64;
  recs[0].id = 0x0102030405060708;
  vk_tcpip_spec spec{recs.data(), 2};
  ASSERT_EQ(vktcpip_save_tcpip_specific(&spec), 0);

  vk_tcpip_spec back{nullptr, 9};
  ASSERT_EQ(vktcpip_load_tcpip_specific(&back), 0);
  ASSERT_EQ(back.n_interf, 2u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(std::memcmp(&back.interf[i], &recs[i], sizeof(vk_interface)), 0) << i;
  vk_tcpip_spec_free(&back);
  EXPECT_EQ(back.interf, nullptr);
  EXPECT_EQ(back.n_interf, 0u);

  vk_tcpip_spec none{nullptr, 0};
  ASSERT_EQ(vktcpip_save_tcpip_specific(&none), 0);
  ASSERT_EQ(vktcpip_load_tcpip_specific(&back), 0);
  EXPECT_EQ(back.n_interf, 0u);
}

TEST(TcpipSpecific, MissingOrTornFileIsNoList) {
  TestRoot root;
  vk_tcpip_spec back{reinterpret_cast<vk_interface*>(8), 3};
  EXPECT_EQ(vktcpip_load_tcpip_specific(&back), CANT_READ_FILE);
  EXPECT_EQ(back.interf, nullptr);
  EXPECT_EQ(back.n_interf, 0u);

  const std::string one = image({iface("eth0", "10.0.0.1", "255.0.0.0")});
  root.write(VKTCPIP_SPECIFIC_FILE, one + one.substr(0, 100));
  EXPECT_EQ(vktcpip_load_tcpip_specific(&back), CANT_READ_FILE);
  EXPECT_EQ(back.n_interf, 0u);
  EXPECT_EQ(vktcpip_load_tcpip_specific(nullptr), INVALID_ARG);

  vk_tcpip_spec bad{nullptr, 2};
  EXPECT_EQ(vktcpip_save_tcpip_specific(&bad), INVALID_ARG);
}

TEST(TcpipSpecific, RecordsFromTheFileAreMadeSound) {
  std::vector<vk_interface> recs(1);
  std::memset(recs.data(), 'x', sizeof(vk_interface));  // no text terminated anywhere
  recs[0].ipv6_n = 500;
  const std::string img = image(recs);
  vk_tcpip_spec back{nullptr, 0};
  ASSERT_EQ(vktcpip_parse_specific(img.data(), img.size(), &back), 0);
  ASSERT_EQ(back.n_interf, 1u);
  const vk_interface& r = back.interf[0];
  EXPECT_EQ(std::strlen(r.name), sizeof r.name - 1);
  EXPECT_EQ(std::strlen(r.bond_opts), sizeof r.bond_opts - 1);
  EXPECT_EQ(std::strlen(r.aliases[29]), 15u);
  EXPECT_EQ(std::strlen(r.aliases_mask[0]), 15u);
  EXPECT_EQ(std::strlen(r.ipv6[30]), 45u);
  EXPECT_EQ(r.ipv6_n, VK_IF_IPV6);
  vk_tcpip_spec_free(&back);

  // More records than an appliance carries are refused before any copy.
  std::vector<vk_interface> many(VKTCPIP_MAX_INTERFACES + 1);
  const std::string big = image(many);
  EXPECT_EQ(vktcpip_parse_specific(big.data(), big.size(), &back), CANT_READ_FILE);
  EXPECT_EQ(back.interf, nullptr);
}

}  // namespace
