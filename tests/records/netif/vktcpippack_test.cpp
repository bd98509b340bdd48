// The interface documents: every document through pack, unpack, pack,
// unpack, pack from records that set every field, the edge cases of each
// section's reader, and the release functions on what the readers build.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "netif_support.h"
#include "support/testroot.h"

namespace {

std::string take(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  std::free(text);
  return s;
}

void expect_sound(const std::string& doc) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
}

vk_interface full_interface(vkid id, int aliases, int ipv6) {
  vk_interface f{};
  f.id = id;
  f.flags = 0x80041;
  std::memcpy(f.name, "eth0123456789abc", sizeof(f.name));  // every byte, no terminator: read back cut by one
  put(f.name_bridge, "br0");
  put(f.name_vlan, "eth1");
  put(f.name_bond, "bond0");
  put(f.bond_opts, "mode=active-backup miimon=100");
  f.vlan_id = 4094;
  const vku8 mac[6] = {0x00, 0x1b, 0x21, 0xab, 0xcd, 0xef};
  std::memcpy(f.mac_addr, mac, 6);
  f.mtu = 9000;
  f.type = 6;
  f.speed = 1000;
  for (int i = 0; i < LAST_STAT; i++) f.stat[i] = UINT64_MAX - static_cast<vku64>(i);
  put(f.ipv4, "192.168.10.1");
  put(f.ipv4_mask, "255.255.255.0");
  put(f.point, "10.9.9.9");
  put(f.broadcast, "192.168.10.255");
  for (int i = 0; i < aliases; i++) {
    std::string a = "172.16.0." + std::to_string(i + 1);
    put(f.aliases[i], a.c_str());
    put(f.aliases_mask[i], "255.255.0.0");
  }
  for (int j = 0; j < ipv6; j++) {
    std::string a = "2001:db8:ffff:ffff:ffff:ffff:ffff:" + std::to_string(1000 + j);
    put(f.ipv6[j], a.c_str());
    f.ipv6_prefix[j] = static_cast<vki16>(64 + j);
  }
  f.ipv6_n = static_cast<vku16>(ipv6);
  return f;
}

// One document kind driven through its own pack and unpack functions.
struct DocKind {
  const char* name;
  std::function<int(char**, int*, const void*)> pack;
  std::function<int(const char*, int, void**)> unpack;
  std::function<void(void*)> release;  // what the record owns, then the record
};

template <typename T>
DocKind kind(const char* name, int (*pack)(char**, int*, const T*), int (*unpack)(const char*, int, T**),
             void (*free_fn)(T*)) {
  return DocKind{name, [pack](char** b, int* l, const void* r) { return pack(b, l, static_cast<const T*>(r)); },
                 [unpack](const char* t, int l, void** out) {
                   T* rec = nullptr;
                   int rc = unpack(t, l, &rec);
                   *out = rec;
                   return rc;
                 },
                 [free_fn](void* r) {
                   free_fn(static_cast<T*>(r));
                   std::free(r);
                 }};
}

int pack_spec_ro(char** b, int* l, const vk_tcpip_spec* s) { return vktcpip_empacota_tcpip_spec(b, l, s, 1); }
int pack_spec_stored(char** b, int* l, const vk_tcpip_spec* s) { return vktcpip_empacota_tcpip_spec(b, l, s, 0); }

const DocKind kSpecRo = kind("tcpip_specific", pack_spec_ro, vktcpip_desempacota_tcpip_spec, vk_tcpip_spec_free);
const DocKind kSpecStored =
    kind("tcpip_specific", pack_spec_stored, vktcpip_desempacota_tcpip_spec, vk_tcpip_spec_free);
const DocKind kTcpip4 = kind("tcpipv4", vktcpip_empacota_tcpip4, vktcpip_desempacota_tcpip4, vk_tcpip4_free);
const DocKind kTcpip6 = kind("tcpipv6", vktcpip_empacota_tcpip6, vktcpip_desempacota_tcpip6, vk_tcpip6_free);
void no_free(vk_dns*) {}
const DocKind kDns = kind("dns", vktcpip_empacota_dns, vktcpip_desempacota_dns, no_free);
const DocKind kPppoe = kind("pppoe", vktcpip_empacota_pppoe, vktcpip_desempacota_pppoe, vk_pppoe_free);
const DocKind k3g = kind("if3g", vktcpip_empacota_3g, vktcpip_desempacota_3g, vk_3g_free);
const DocKind kDhcp = kind("dhcp", vktcpip_empacota_dhcp, vktcpip_desempacota_dhcp, vk_dhcp_free);
const DocKind kRproto = kind("routes_protocols", vktcpip_empacota_route_protocols, vktcpip_desempacota_route_protocols,
                             vk_route_protocols_free);

std::string pack_or_fail(const DocKind& k, const void* rec) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(k.pack(&text, &len, rec), 0) << k.name;
  EXPECT_NE(text, nullptr) << k.name;
  return take(text, len);
}

void* unpack_or_fail(const DocKind& k, const std::string& doc) {
  void* rec = nullptr;
  EXPECT_EQ(k.unpack(doc.c_str(), static_cast<int>(doc.size()), &rec), 0) << doc;
  EXPECT_NE(rec, nullptr) << doc;
  return rec;
}

// pack, unpack, pack, unpack, pack: the second and third texts are the same
// bytes (the readers' cuts happen once); `check` compares the record read
// with the one written.
void round_trip(const DocKind& k, const void* rec, const std::function<void(const void*)>& check) {
  std::string first = pack_or_fail(k, rec);
  expect_sound(first);
  EXPECT_NE(first.find("<vktcpip version=\"2.0\"><" + std::string(k.name)), std::string::npos) << first;
  void* r1 = unpack_or_fail(k, first);
  if (r1 == nullptr) return;
  check(r1);
  std::string second = pack_or_fail(k, r1);
  void* r2 = unpack_or_fail(k, second);
  std::string third = r2 != nullptr ? pack_or_fail(k, r2) : std::string();
  EXPECT_EQ(second, third);
  k.release(r1);
  if (r2 != nullptr) k.release(r2);
}

TEST(NetifDocs, InterfaceListRoundTrips) {
  vk_interface ifs[3] = {full_interface(UINT64_MAX, 30, 31), full_interface(0, 0, 0), full_interface(7, 2, 1)};
  vk_tcpip_spec spec{ifs, 3};
  round_trip(kSpecRo, &spec, [&](const void* p) {
    const auto* got = static_cast<const vk_tcpip_spec*>(p);
    ASSERT_EQ(got->n_interf, 3u);
    const vk_interface& a = got->interf[0];
    EXPECT_EQ(a.id, UINT64_MAX);
    EXPECT_EQ(a.flags, ifs[0].flags);
    EXPECT_STREQ(a.name, "eth0123456789ab");  // cut to the field less one byte
    EXPECT_STREQ(a.bond_opts, ifs[0].bond_opts);
    EXPECT_EQ(a.vlan_id, 4094);
    EXPECT_EQ(std::memcmp(a.mac_addr, ifs[0].mac_addr, 6), 0);
    EXPECT_EQ(a.mtu, 9000u);
    EXPECT_EQ(a.type, 6);
    EXPECT_EQ(a.speed, 1000);
    for (int i = 0; i < LAST_STAT; i++) EXPECT_EQ(a.stat[i], ifs[0].stat[i]) << i;
    EXPECT_STREQ(a.point, "10.9.9.9");
    EXPECT_STREQ(a.broadcast, "192.168.10.255");
    EXPECT_STREQ(a.aliases[29], "172.16.0.30");
    EXPECT_STREQ(a.aliases_mask[29], "255.255.0.0");
    EXPECT_EQ(a.ipv6_n, 30);  // the 31st address is never carried
    EXPECT_STREQ(a.ipv6[29], ifs[0].ipv6[29]);
    EXPECT_EQ(a.ipv6_prefix[29], 93);
    EXPECT_EQ(a.ipv6[30][0], '\0');
    EXPECT_EQ(got->interf[1].id, 0u);
    EXPECT_EQ(got->interf[1].ipv6_n, 0);
    EXPECT_EQ(got->interf[2].ipv6_n, 1);
    EXPECT_STREQ(got->interf[2].aliases[1], "172.16.0.2");
    EXPECT_EQ(got->interf[2].aliases[2][0], '\0');
  });
  // The stored form leaves what the interface reports out.
  round_trip(kSpecStored, &spec, [&](const void* p) {
    const vk_interface& a = static_cast<const vk_tcpip_spec*>(p)->interf[0];
    EXPECT_EQ(a.id, UINT64_MAX);
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(a.speed, 0);
    for (int i = 0; i < LAST_STAT; i++) EXPECT_EQ(a.stat[i], 0u) << i;
  });
  vk_tcpip_spec none{nullptr, 0};
  round_trip(kSpecRo, &none, [](const void* p) {
    EXPECT_EQ(static_cast<const vk_tcpip_spec*>(p)->interf, nullptr);
    EXPECT_EQ(static_cast<const vk_tcpip_spec*>(p)->n_interf, 0u);
  });
}

}  // namespace
