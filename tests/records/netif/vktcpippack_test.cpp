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
#include "records/engine/recmem.h"
#include "support/testroot.h"

namespace {

// Takes ownership of a packed text: copies len bytes into a string and frees the buffer with
// std::free. A null text gives an empty string whatever len says, so the result of a failed pack
// can be passed in.
std::string take(char* text, int len) {
  std::string s(text != nullptr ? text : "", text != nullptr ? static_cast<size_t>(len) : 0);
  std::free(text);
  return s;
}

// Has xmllint parse the text from standard input, so well-formedness is judged by another parser
// than the one in the readers under test. The document is printed on failure.
void expect_sound(const std::string& doc) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
}

// The alias and address counts are not checked here, so callers must keep them within the record's
// arrays. Only the given number of slots is filled and the rest stay zero, which is how a list's
// end is recognised later.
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
  // Each counter gets its own value near the top of the range: UINT64_MAX, then one less, and so
  // on. Two swapped counters, or one squeezed through a signed or narrower type, would read back
  // differently.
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
    // The prefix depends on the slot, 64 for the first, 65 for the second and 93 for slot 29, so
    // an address paired with the wrong prefix is noticed. The edge cases find the second entry by
    // its 65.
    f.ipv6_prefix[j] = static_cast<vki16>(64 + j);
  }
  f.ipv6_n = static_cast<vku16>(ipv6);
  return f;
}

// One document kind driven through its own pack and unpack functions.
struct DocKind {
  // The section's element name, which round_trip expects directly after the root element.
  const char* name;
  // Records travel as void pointers so that one driver can serve all document types. Nothing
  // checks the type at run time: a record must be passed to the kind that was made for it.
  std::function<int(char**, int*, const void*)> pack;
  std::function<int(const char*, int, void**)> unpack;
  std::function<void(void*)> release;  // what the record owns, then the record
};

// Wraps one section's typed functions into a DocKind. The template parameter ties the three
// functions to the same record type, so a writer and a reader of different sections do not compile
// together.
template <typename T>
DocKind kind(const char* name, int (*pack)(char**, int*, const T*), int (*unpack)(const char*, int, T**),
             void (*free_fn)(T*)) {
  return DocKind{name, [pack](char** b, int* l, const void* r) { return pack(b, l, static_cast<const T*>(r)); },
                 [unpack](const char* t, int l, void** out) {
                   // The reader works on a typed local, since a void** cannot be passed as a T**.
                   // It starts null, so a reader that fails without setting its output still
                   // yields no record.
                   T* rec = nullptr;
                   int rc = unpack(t, l, &rec);
                   *out = rec;
                   return rc;
                 },
                 [free_fn](void* r) {
                   // The section's release frees only what the record owns; the record block
                   // itself is freed afterwards with std::free. The order matters because the
                   // release still reads the record.
                   free_fn(static_cast<T*>(r));
                   std::free(r);
                 }};
}

// The writer takes a fourth argument that kind() has no place for, so two wrappers fix it: 1 also
// writes what the interface reports (type, speed and counters), 0 leaves those out. Both forms go
// through the same reader.
int pack_spec_ro(char** b, int* l, const vk_tcpip_spec* s) { return vktcpip_empacota_tcpip_spec(b, l, s, 1); }
int pack_spec_stored(char** b, int* l, const vk_tcpip_spec* s) { return vktcpip_empacota_tcpip_spec(b, l, s, 0); }

const DocKind kSpecRo = kind("tcpip_specific", pack_spec_ro, vktcpip_desempacota_tcpip_spec, vk_tcpip_spec_free);
const DocKind kSpecStored =
    kind("tcpip_specific", pack_spec_stored, vktcpip_desempacota_tcpip_spec, vk_tcpip_spec_free);
const DocKind kTcpip4 = kind("tcpipv4", vktcpip_empacota_tcpip4, vktcpip_desempacota_tcpip4, vk_tcpip4_free);
const DocKind kTcpip6 = kind("tcpipv6", vktcpip_empacota_tcpip6, vktcpip_desempacota_tcpip6, vk_tcpip6_free);
// A vk_dns holds its host name and servers in its own arrays, so there is nothing to release
// inside it. kind() still frees the record itself.
void no_free(vk_dns*) {}
const DocKind kDns = kind("dns", vktcpip_empacota_dns, vktcpip_desempacota_dns, no_free);
const DocKind kPppoe = kind("pppoe", vktcpip_empacota_pppoe, vktcpip_desempacota_pppoe, vk_pppoe_free);
const DocKind k3g = kind("if3g", vktcpip_empacota_3g, vktcpip_desempacota_3g, vk_3g_free);
const DocKind kDhcp = kind("dhcp", vktcpip_empacota_dhcp, vktcpip_desempacota_dhcp, vk_dhcp_free);
const DocKind kRproto = kind("routes_protocols", vktcpip_empacota_route_protocols, vktcpip_desempacota_route_protocols,
                             vk_route_protocols_free);

// Uses EXPECT because an ASSERT cannot return from a function with a value. After a failed pack
// the caller gets an empty string and goes on.
std::string pack_or_fail(const DocKind& k, const void* rec) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(k.pack(&text, &len, rec), 0) << k.name;
  EXPECT_NE(text, nullptr) << k.name;
  return take(text, len);
}

// The caller owns the returned record and hands it to the kind's release. It is null if the read
// failed, so it must be tested before use.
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
  // The search text has no closing bracket after the section name, so it also matches an empty
  // section written as a single tag.
  EXPECT_NE(first.find("<vktcpip version=\"2.0\"><" + std::string(k.name)), std::string::npos) << first;
  void* r1 = unpack_or_fail(k, first);
  // The failure is already recorded by unpack_or_fail. Returning here keeps check and the second
  // pack from working on a null record.
  if (r1 == nullptr) return;
  check(r1);
  std::string second = pack_or_fail(k, r1);
  void* r2 = unpack_or_fail(k, second);
  std::string third = r2 != nullptr ? pack_or_fail(k, r2) : std::string();
  // If the second read failed, third is empty and this comparison fails as well, rather than being
  // skipped.
  EXPECT_EQ(second, third);
  k.release(r1);
  if (r2 != nullptr) k.release(r2);
}

TEST(NetifDocs, InterfaceListRoundTrips) {
  // Three different fills stand side by side: one at the limits, one without aliases or addresses,
  // and one small. Data leaking from a full interface into its neighbour would show in the second
  // or third.
  vk_interface ifs[3] = {full_interface(UINT64_MAX, 30, 31), full_interface(0, 0, 0), full_interface(7, 2, 1)};
  vk_tcpip_spec spec{ifs, 3};
  round_trip(kSpecRo, &spec, [&](const void* p) {
    const auto* got = static_cast<const vk_tcpip_spec*>(p);
    // ASSERT leaves only this lambda, not round_trip, which still releases the records. It has to
    // come before any interface is indexed.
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
    // Slot 29 holds the 30th alias, numbered from 1 in full_interface, hence the ending .30.
    EXPECT_STREQ(a.aliases[29], "172.16.0.30");
    EXPECT_STREQ(a.aliases_mask[29], "255.255.0.0");
    EXPECT_EQ(a.ipv6_n, 30);  // the 31st address is never carried
    EXPECT_STREQ(a.ipv6[29], ifs[0].ipv6[29]);
    // Slot 29 was given prefix 64 + 29 = 93.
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
    // The source record has type 6, speed 1000 and large counters. Zeros here mean the elements
    // were not written and the reader left its defaults.
    EXPECT_EQ(a.type, 0);
    EXPECT_EQ(a.speed, 0);
    for (int i = 0; i < LAST_STAT; i++) EXPECT_EQ(a.stat[i], 0u) << i;
  });
  // An empty list must read back as a null array with count 0, not as an allocation of no
  // elements.
  vk_tcpip_spec none{nullptr, 0};
  round_trip(kSpecRo, &none, [](const void* p) {
    EXPECT_EQ(static_cast<const vk_tcpip_spec*>(p)->interf, nullptr);
    EXPECT_EQ(static_cast<const vk_tcpip_spec*>(p)->n_interf, 0u);
  });
}

// The record only borrows the caller's array, so that array must outlive it, and the record must
// not go to vk_tcpip4_free.
vk_tcpip4 full_tcpip4(vk_route4_entry* routes, vku32 n) {
  vk_tcpip4 t{};
  t.gw_type = VKTCPIP_ROUTE_TYPE_INTERFACE;
  put(t.gateway, "192.168.10.254");
  for (vku32 i = 0; i < n; i++) {
    routes[i].type = static_cast<vki32>(i % 3);
    put(routes[i].rede, ("10." + std::to_string(i) + ".0.0").c_str());
    put(routes[i].mascara, "255.255.0.0");
    put(routes[i].gateway, "192.168.10.253");
    // Metrics run -1, -2 and so on, so a signed value read as unsigned would not come back the
    // same.
    routes[i].metric = static_cast<vki16>(-1 - static_cast<int>(i));
  }
  // With n at 0 the pointer is null too, even if the caller passed an array, since an empty table
  // is expected to read back as null.
  t.routes = vk_route4{n, n > 0 ? routes : nullptr};
  return t;
}

// Borrows the caller's array as full_tcpip4 does. Apart from the metric the routes are alike, so
// 1024, 1025 and so on is what shows that they kept their order.
vk_tcpip6 full_tcpip6(vk_route6_entry* routes, vku32 n) {
  vk_tcpip6 t{};
  t.enabled = 1;
  put(t.gateway6, "2001:db8:ffff:ffff:ffff:ffff:ffff:fffe");
  put(t.device_gateway6, "eth1");
  t.routing_enabled = 1;
  for (vku32 i = 0; i < n; i++) {
    put(routes[i].device, "eth2");
    put(routes[i].rede6, "2001:db8:1::");
    routes[i].prefix = 48;
    put(routes[i].gateway6, "fe80::1");
    routes[i].metric = static_cast<vki16>(1024 + i);
  }
  t.routes6 = vk_route6{n, n > 0 ? routes : nullptr};
  return t;
}

vk_pppoe_if full_pppoe(int i) {
  vk_pppoe_if p{};
  // Nearly all bits are set, including the top one, so the flags survive only if they are written
  // and read as unsigned 32-bit values.
  p.flags = 0xFFFFFFFFu - static_cast<vku32>(i);
  put(p.eth, "eth3");
  put(p.device, ("ppp" + std::to_string(i)).c_str());
  // The ampersand and angle brackets must be escaped by the writer and restored by the reader. The
  // quotes in the password below test the same.
  put(p.provider, "Provedor & Cia <principal>");
  // The byte 0xE1 is not valid UTF-8 on its own, so the text must be converted on the way out and
  // back for the record to match byte for byte.
  put(p.username, "usu\xe1rio@provedor");  // Latin-1 in the record
  put(p.password, "s3nh4\"'");
  p.ondemand = 1;
  put(p.extra_opts, std::string(419, 'x').c_str());
  return p;
}

vk_3g_if full_3g() {
  vk_3g_if x{};
  x.flags = 3;
  put(x.device, "ttyUSB0");
  put(x.productid, "1001");
  put(x.vendorid, "12d1");
  put(x.apn, "zap.vivo.com.br");
  put(x.username, "vivo");
  put(x.password, "vivo");
  return x;
}

// A server-mode DHCP record: two ranges, one with every part in use.
struct DhcpFixture {
  // The arrays are members, and dhcp and ranges point into them. A copied fixture would still
  // point into the original, so it is used in place, and vk_dhcp_free must not be called on it.
  vk_dhcp_pool excluded[2];
  vk_dhcp_reserves reserves[1];
  vk_dhcp_ranges ranges[2];
  vk_dhcp dhcp;
  // Everything starts zeroed, so unused slots are empty strings and the later memcmp checks do not
  // depend on leftover memory.
  DhcpFixture() : excluded{}, reserves{}, ranges{}, dhcp{} {
    put(excluded[0].start, "192.168.10.100");
    put(excluded[0].end, "192.168.10.110");
    put(excluded[1].start, "192.168.10.120");
    put(excluded[1].end, "192.168.10.121");
    put(reserves[0].host, "impressora");
    // All 18 bytes get their own value, 0xA0 to 0xB1, so a field that is cut short or shifted is
    // noticed.
    for (int i = 0; i < 18; i++) reserves[0].mac_addr[i] = static_cast<vku8>(0xA0 + i);
    put(reserves[0].ipv4, "192.168.10.50");
    vk_dhcp_ranges& r = ranges[0];
    put(r.scope_name, "Escrit\xf3rio");
    put(r.subnet, "192.168.10.0");
    put(r.netmask, "255.255.255.0");
    put(r.pool_addr.start, "192.168.10.10");
    put(r.pool_addr.end, "192.168.10.200");
    // Each address takes 12 characters and a NUL, 26 bytes for both, and one more NUL ends the
    // vector: 27 in all. The edge cases look for that 27 to find this vector.
    r.routers = make_vector({"192.168.10.1", "192.168.10.2"});
    r.lease_time = 3600;
    r.using_server_dns = 1;
    put(r.dns[0], "8.8.8.8");
    put(r.dns[1], "8.8.4.4");
    put(r.dns[2], "1.1.1.1");
    put(r.domain, "exemplo.com.br");
    put(r.wins[0], "192.168.10.5");
    r.node_type = 8;
    r.excluded_len = 2;
    r.excluded = excluded;
    r.reserves_len = 1;
    r.reserves = reserves;
    vk_dhcp_ranges& e = ranges[1];  // the bare minimum, no vectors
    put(e.netmask, "255.255.0.0");
    put(e.pool_addr.start, "10.1.0.10");
    put(e.pool_addr.end, "10.1.0.20");
    e.lease_time = 60;
    dhcp.mode = VK_DHCP_MODE_SERVER;
    dhcp.server.max_lease_time = 86400;
    dhcp.server.ranges = ranges;
    dhcp.server.ranges_len = 2;
    // An empty vector, two NULs, is not the same as a null pointer; this one checks that it comes
    // back as two NULs.
    dhcp.relay.servers = make_vector({});
    dhcp.relay.ifs = make_vector({"eth0"});
  }
  // Only the vectors come from malloc. The arrays are members and go with the fixture.
  ~DhcpFixture() {
    std::free(ranges[0].routers);
    std::free(dhcp.relay.servers);
    std::free(dhcp.relay.ifs);
  }
};

struct RprotoFixture {
  // As in the DHCP fixture, rp points into these member arrays, so the fixture must stay where it
  // was built.
  vk_rproto_net nets[2];
  vk_rproto_ifc ifcs[1];
  vk_route_protocols rp;
  RprotoFixture() : nets{}, ifcs{}, rp{} {
    put(nets[0].address, "10.0.0.0");
    put(nets[0].netmask, "255.0.0.0");
    put(nets[1].address, "172.16.0.0");
    put(nets[1].netmask, "255.240.0.0");
    ifcs[0].flags = 3;
    put(ifcs[0].name, "eth0");
    // inet_pton stores the address in network byte order. The same bytes come back on reading, but
    // the number in the document depends on the machine's byte order.
    inet_pton(AF_INET, "0.0.0.1", &ifcs[0].ospf_area);
    ifcs[0].ospf_cost = 10;
    ifcs[0].ospf_kbps = 100000;
    rp.flags = 3;
    rp.net_ents = nets;
    rp.net_ents_len = 2;
    rp.ifcs = ifcs;
    rp.n_ifcs = 1;
    rp.rip_metric = 2;
    put(rp.rip_password, std::string(63, 'p').c_str());
    rp.rip_timer_update = 30;
    rp.rip_timer_timeout = 180;
    rp.rip_timer_garbage = 120;
    rp.rip_neighbors = make_vector({"10.0.0.2", "10.0.0.3"});
    inet_pton(AF_INET, "10.0.0.1", &rp.ospf_rt_id);
    rp.ospf_dead_interval = 40;
    rp.ospf_hello_interval = 10;
    rp.ospf_retransmit_interval = 5;
    rp.ospf_priority = 1;
    put(rp.ospf_key, "0123456789abcdef");
    rp.ospf_key_id = 7;
  }
  ~RprotoFixture() { std::free(rp.rip_neighbors); }
};

// Two null vectors are equal, and a null one differs from any other, even an empty one. The sizes
// are compared first, so memcmp stays within both blocks; it covers the inner NULs, so the same
// characters split differently do not match.
bool same_vector(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  int n = string_vector_size(a);
  return n == string_vector_size(b) && std::memcmp(a, b, static_cast<size_t>(n)) == 0;
}

TEST(NetifDocs, AddressAndDialUpDocumentsRoundTrip) {
  vk_route4_entry r4[2];
  // The routes are compared with memcmp later, padding included, so the memory is cleared before
  // the fields are set. Uninitialised bytes could make equal routes look different.
  std::memset(r4, 0, sizeof(r4));
  vk_tcpip4 t4 = full_tcpip4(r4, 2);
  round_trip(kTcpip4, &t4, [&](const void* p) {
    const auto* got = static_cast<const vk_tcpip4*>(p);
    EXPECT_EQ(got->gw_type, VKTCPIP_ROUTE_TYPE_INTERFACE);
    EXPECT_STREQ(got->gateway, t4.gateway);
    // The count is asserted before memcmp, which would otherwise read past a shorter array.
    ASSERT_EQ(got->routes.route_size, 2u);
    EXPECT_EQ(std::memcmp(got->routes.routes, r4, sizeof(r4)), 0);
  });
  // This reuses r4 with a count of 0, and full_tcpip4 then sets the pointer to null.
  vk_tcpip4 t4_none = full_tcpip4(r4, 0);
  round_trip(kTcpip4, &t4_none,
             [](const void* p) { EXPECT_EQ(static_cast<const vk_tcpip4*>(p)->routes.routes, nullptr); });

  vk_route6_entry r6[2];
  std::memset(r6, 0, sizeof(r6));
  vk_tcpip6 t6 = full_tcpip6(r6, 2);
  round_trip(kTcpip6, &t6, [&](const void* p) {
    const auto* got = static_cast<const vk_tcpip6*>(p);
    EXPECT_EQ(got->enabled, 1);
    EXPECT_EQ(got->routing_enabled, 1);
    EXPECT_STREQ(got->gateway6, t6.gateway6);
    EXPECT_STREQ(got->device_gateway6, "eth1");
    ASSERT_EQ(got->routes6.route_size, 2u);
    EXPECT_EQ(std::memcmp(got->routes6.routes, r6, sizeof(r6)), 0);
  });

  vk_dns dns{};
  put(dns.hostname, std::string(255, 'h').c_str());
  put(dns.server[0], "8.8.8.8");
  put(dns.server[2], "1.1.1.1");  // an empty slot between keeps its place
  // The whole record is compared, so the empty second server must stay between the first and the
  // third and not be closed up.
  round_trip(kDns, &dns, [&](const void* p) { EXPECT_EQ(std::memcmp(p, &dns, sizeof(dns)), 0); });

  vk_pppoe_if pp[2] = {full_pppoe(0), full_pppoe(1)};
  vk_pppoe pppoe{pp, 2};
  round_trip(kPppoe, &pppoe, [&](const void* p) {
    const auto* got = static_cast<const vk_pppoe*>(p);
    ASSERT_EQ(got->pppoe_size, 2u);
    EXPECT_EQ(std::memcmp(got->pppoes, pp, sizeof(pp)), 0);
  });
  vk_pppoe no_pppoe{nullptr, 0};
  round_trip(kPppoe, &no_pppoe, [](const void* p) {
    EXPECT_EQ(static_cast<const vk_pppoe*>(p)->pppoes, nullptr);
    EXPECT_EQ(static_cast<const vk_pppoe*>(p)->pppoe_size, 0u);
  });

  vk_3g_if g[1] = {full_3g()};
  vk_3g x{g, 1};
  round_trip(k3g, &x, [&](const void* p) {
    const auto* got = static_cast<const vk_3g*>(p);
    ASSERT_EQ(got->if3g_size, 1u);
    EXPECT_EQ(std::memcmp(got->if3gs, g, sizeof(g)), 0);
  });
}

TEST(NetifDocs, DhcpAndRoutingDocumentsRoundTrip) {
  // The fixture owns its vectors until the end of the test, so the check can compare them with
  // what was read.
  DhcpFixture f;
  round_trip(kDhcp, &f.dhcp, [&](const void* p) {
    const auto* got = static_cast<const vk_dhcp*>(p);
    EXPECT_EQ(got->mode, VK_DHCP_MODE_SERVER);
    EXPECT_EQ(got->server.max_lease_time, 86400);
    ASSERT_EQ(got->server.ranges_len, 2u);
    const vk_dhcp_ranges& a = got->server.ranges[0];
    const vk_dhcp_ranges& e = f.ranges[0];
    EXPECT_STREQ(a.scope_name, e.scope_name);
    EXPECT_STREQ(a.subnet, e.subnet);
    EXPECT_STREQ(a.pool_addr.end, e.pool_addr.end);
    EXPECT_TRUE(same_vector(a.routers, e.routers));
    EXPECT_EQ(a.lease_time, 3600);
    EXPECT_EQ(a.using_server_dns, 1);
    EXPECT_EQ(std::memcmp(a.dns, e.dns, sizeof(e.dns)), 0);
    EXPECT_EQ(std::memcmp(a.wins, e.wins, sizeof(e.wins)), 0);
    EXPECT_STREQ(a.domain, e.domain);
    EXPECT_EQ(a.node_type, 8);
    ASSERT_EQ(a.excluded_len, 2u);
    EXPECT_EQ(std::memcmp(a.excluded, f.excluded, sizeof(f.excluded)), 0);
    ASSERT_EQ(a.reserves_len, 1u);
    EXPECT_EQ(std::memcmp(a.reserves, f.reserves, sizeof(f.reserves)), 0);
    // A range written without routers reads an empty vector of two NULs.
    const vk_dhcp_ranges& b = got->server.ranges[1];
    ASSERT_NE(b.routers, nullptr);
    EXPECT_EQ(b.routers[0], '\0');
    EXPECT_EQ(b.routers[1], '\0');
    // The second range was packed with an excluded count of 0, and a zero count gives no array,
    // unlike the routers vector above it.
    EXPECT_EQ(b.excluded, nullptr);
    EXPECT_TRUE(same_vector(got->relay.servers, f.dhcp.relay.servers));
    EXPECT_TRUE(same_vector(got->relay.ifs, f.dhcp.relay.ifs));
  });
  // Relay only: no server part at all in the record.
  vk_dhcp relay{};
  relay.mode = VK_DHCP_MODE_RELAY;
  relay.relay.servers = make_vector({"10.0.0.67", "10.0.0.68"});
  relay.relay.ifs = make_vector({"eth0", "eth1.20"});
  round_trip(kDhcp, &relay, [&](const void* p) {
    const auto* got = static_cast<const vk_dhcp*>(p);
    EXPECT_EQ(got->mode, VK_DHCP_MODE_RELAY);
    EXPECT_EQ(got->server.ranges, nullptr);
    EXPECT_TRUE(same_vector(got->relay.servers, relay.relay.servers));
    EXPECT_TRUE(same_vector(got->relay.ifs, relay.relay.ifs));
  });
  std::free(relay.relay.servers);
  std::free(relay.relay.ifs);

  RprotoFixture r;
  std::string doc = pack_or_fail(kRproto, &r.rp);
  EXPECT_NE(doc.find("<ospf_rt_id>16777226</ospf_rt_id>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<ospf_area>16777216</ospf_area>"), std::string::npos) << doc;
  round_trip(kRproto, &r.rp, [&](const void* p) {
    const auto* got = static_cast<const vk_route_protocols*>(p);
    EXPECT_EQ(got->flags, 3u);
    ASSERT_EQ(got->net_ents_len, 2u);
    EXPECT_EQ(std::memcmp(got->net_ents, r.nets, sizeof(r.nets)), 0);
    ASSERT_EQ(got->n_ifcs, 1u);
    EXPECT_EQ(std::memcmp(got->ifcs, r.ifcs, sizeof(r.ifcs)), 0);
    EXPECT_STREQ(got->rip_password, r.rp.rip_password);
    EXPECT_EQ(got->rip_timer_garbage, 120);
    EXPECT_TRUE(same_vector(got->rip_neighbors, r.rp.rip_neighbors));
    EXPECT_EQ(got->ospf_rt_id.s_addr, r.rp.ospf_rt_id.s_addr);
    EXPECT_EQ(got->ospf_retransmit_interval, 5);
    EXPECT_STREQ(got->ospf_key, "0123456789abcdef");
    EXPECT_EQ(got->ospf_key_id, 7);
  });
}

// The document with its first element `name` (and all it holds) taken out.
std::string without(const std::string& doc, const std::string& name) {
  std::string out = doc;
  // The brackets are part of the search text, so a name does not match a longer one: removing host
  // leaves hostname alone, and removing lease_time leaves max_lease_time.
  const std::string open = "<" + name + ">", close = "</" + name + ">", empty = "<" + name + "/>";
  size_t a = out.find(open), e = out.find(empty);
  // The element may be written as an empty tag or as a pair. Whichever form comes first in the
  // document is the one removed.
  if (e != std::string::npos && (a == std::string::npos || e < a)) return out.erase(e, empty.size());
  size_t b = a != std::string::npos ? out.find(close, a) : std::string::npos;
  // A name that is not found fails the test, so a case cannot run on an unchanged document without
  // notice.
  EXPECT_NE(b, std::string::npos) << name;
  if (b != std::string::npos) out.erase(a, b + close.size() - a);
  return out;
}
// Changes only the first occurrence, so the search text must be long enough to hit the intended
// element. Text that is not found fails the test instead of leaving the document as it was.
std::string replaced(const std::string& doc, const std::string& from, const std::string& to) {
  std::string out = doc;
  size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// One reader case: the document, the result, and what the record holds.
struct ReadCase {
  const char* what;
  const DocKind* kind;
  std::string doc;
  int rc;
  // May be null, as it is for the failing cases, which have no record to look at.
  std::function<void(const void*)> check;
};

// Runs each case and releases the records that were read, so a check must not keep or free the one
// it receives.
void run_cases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    void* rec = reinterpret_cast<void*>(1);
    int rc = c.kind->unpack(c.doc.data(), static_cast<int>(c.doc.size()), &rec);
    EXPECT_EQ(rc, c.rc) << c.what;
    // A failed read must leave no record behind; what it had built so far must already be
    // released, since nobody else holds it.
    if (rc != 0) {
      EXPECT_EQ(rec, nullptr) << c.what;
    }
    if (rc == 0 && c.check) c.check(rec);
    if (rec != nullptr && rc == 0) c.kind->release(rec);
  }
}

std::string spec_doc(const vk_interface& i) {
  // The spec holds a non-const pointer, hence the cast. The interface is only packed here, and the
  // spec goes to the writer as const.
  vk_tcpip_spec s{const_cast<vk_interface*>(&i), 1};
  return pack_or_fail(kSpecRo, &s);
}

TEST(NetifDocs, InterfaceAndAddressReadersEdgeCases) {
  vk_interface gap = full_interface(1, 5, 2);
  gap.aliases[3][0] = '\0';  // alias 4 stays set
  std::string gap_doc = spec_doc(gap);
  size_t n_aliases = 0;
  for (size_t at = gap_doc.find("<aliases>"); at != std::string::npos; at = gap_doc.find("<aliases>", at + 1))
    n_aliases++;
  // Five aliases were set and the fourth blanked. The writer stops at the first empty slot, so
  // three are written and the fifth is dropped although it is filled.
  EXPECT_EQ(n_aliases, 3u) << gap_doc;
  vk_interface no_mask = full_interface(1, 3, 0);
  // An alias needs its mask: with the mask blank, the second alias is not written even though its
  // address is set.
  no_mask.aliases_mask[1][0] = '\0';
  std::string no_mask_doc = spec_doc(no_mask);
  EXPECT_EQ(no_mask_doc.find("172.16.0.2"), std::string::npos) << no_mask_doc;

  // One interface with three aliases and prefixes 64, 65 and 66. The cases damage the middle
  // entry, so they can tell whether the reader stops there or goes on to the third.
  const std::string full = spec_doc(full_interface(9, 3, 3));
  vk_route4_entry r4[1];
  std::memset(r4, 0, sizeof(r4));
  vk_tcpip4 t4 = full_tcpip4(r4, 1);
  vk_route6_entry r6[1];
  std::memset(r6, 0, sizeof(r6));
  vk_tcpip6 t6 = full_tcpip6(r6, 1);
  vk_dns dns{};
  put(dns.hostname, "fw");
  put(dns.server[0], "8.8.8.8");
  const std::string v4 = pack_or_fail(kTcpip4, &t4), v6 = pack_or_fail(kTcpip6, &t6);
  const std::string dns_doc = pack_or_fail(kDns, &dns);
  // Returns a copy of the first interface, so it may be used only on documents that hold at least
  // one.
  auto first_if = [](const void* p) { return static_cast<const vk_tcpip_spec*>(p)->interf[0]; };
  // In these cases -2 stands for text or a number that does not parse, -5 for something missing at
  // the level of the section, -6 for something missing inside a list entry, and -8 for a count
  // larger than the entries present.
  run_cases({
      {"a missing mask inside an alias ends the run there", &kSpecRo,
       replaced(full, "<mask>255.255.0.0</mask></aliases><aliases><alias>172.16.0.2</alias><mask>255.255.0.0</mask>",
                "<mask>255.255.0.0</mask></aliases><aliases><alias>172.16.0.2</alias>"),
       0,
       [&](const void* p) {
         EXPECT_STREQ(first_if(p).aliases[0], "172.16.0.1");
         EXPECT_EQ(first_if(p).aliases[1][0], '\0');
         // The third alias is complete in the document but comes after the damaged one, so it is
         // not read either.
         EXPECT_EQ(first_if(p).aliases[2][0], '\0');
       }},
      {"an IPv6 entry without prefix ends the run; ipv6_n counts what was read", &kSpecRo,
       replaced(full, "<prefix>65</prefix>", ""), 0,
       [&](const void* p) {
         // The document holds three addresses, but the second lost its prefix. Only the first is
         // kept, and the count follows what was read.
         EXPECT_EQ(first_if(p).ipv6_n, 1);
         EXPECT_EQ(first_if(p).ipv6[1][0], '\0');
       }},
      {"an IPv6 prefix that is not a number fails the list", &kSpecRo,
       replaced(full, "<prefix>65</prefix>", "<prefix>x65</prefix>"), -2, nullptr},
      {"a missing required element fails the list", &kSpecRo, without(full, "name_vlan"), -6, nullptr},
      {"a bad number in a required element fails the list", &kSpecRo, replaced(full, "<vlan_id>4094", "<vlan_id>x4094"),
       -2, nullptr},
      {"optional elements take their defaults", &kSpecRo,
       without(without(without(full, "mac_addr"), "mtu"), "broadcast"), 0,
       [&](const void* p) {
         EXPECT_EQ(first_if(p).mtu, 0u);
         EXPECT_EQ(first_if(p).mac_addr[0], 0);
         EXPECT_EQ(first_if(p).broadcast[0], '\0');
       }},
      {"a short hardware address fills only its bytes", &kSpecRo,
       replaced(full, "<mac_addr>ABshq83v</mac_addr>", "<mac_addr>qrvM</mac_addr>"), 0,
       [&](const void* p) {
         // Three bytes arrive for a field of six. They fill the front and the rest stays zero.
         const vku8 want[6] = {0xAA, 0xBB, 0xCC, 0, 0, 0};
         EXPECT_EQ(std::memcmp(first_if(p).mac_addr, want, 6), 0);
       }},
      {"a count of four billion is refused before any allocation", &kSpecRo,
       replaced(full, "<n_interf>1</n_interf>", "<n_interf>4294967295</n_interf>"), -8, nullptr},
      {"more interfaces said than stand fails", &kSpecRo,
       replaced(full, "<n_interf>1</n_interf>", "<n_interf>2</n_interf>"), -8, nullptr},
      {"a missing count is no interface", &kSpecRo, without(full, "n_interf"), 0,
       [](const void* p) { EXPECT_EQ(static_cast<const vk_tcpip_spec*>(p)->n_interf, 0u); }},
      {"a document of another section is no list", &kSpecRo, dns_doc, -5, nullptr},
      {"text that is not a document", &kSpecRo, "<vktcpip><tcpip_specific>", -2, nullptr},
      {"tcpipv4 without gateway reads an empty gateway", &kTcpip4, without(v4, "gateway"), 0,
       [](const void* p) { EXPECT_EQ(static_cast<const vk_tcpip4*>(p)->gateway[0], '\0'); }},
      {"a route without type is static", &kTcpip4, without(v4, "type"), 0,
       [](const void* p) { EXPECT_EQ(static_cast<const vk_tcpip4*>(p)->routes.routes[0].type, 0); }},
      {"tcpipv4 without route_size fails", &kTcpip4, without(v4, "route_size"), -5, nullptr},
      {"a route without metric fails", &kTcpip4, without(v4, "metric"), -6, nullptr},
      {"a route count above the routes fails", &kTcpip4, replaced(v4, "<route_size>1", "<route_size>4294967295"), -8,
       nullptr},
      {"tcpipv6 without device_gateway fails", &kTcpip6, without(v6, "device_gateway"), -5, nullptr},
      {"tcpipv6 without enabled fails", &kTcpip6, without(v6, "enabled"), -5, nullptr},
      {"a DNS document with one server leaves the others empty", &kDns,
       "<vktcpip version=\"2.0\"><dns><hostname>fw</hostname><server><ip>9.9.9.9</ip></server></dns></vktcpip>", 0,
       [](const void* p) {
         const auto* d = static_cast<const vk_dns*>(p);
         EXPECT_STREQ(d->server[0], "9.9.9.9");
         EXPECT_EQ(d->server[1][0], '\0');
         EXPECT_EQ(d->server[2][0], '\0');
       }},
      {"a DNS document without hostname", &kDns, without(dns_doc, "hostname"), 0,
       [](const void* p) { EXPECT_EQ(static_cast<const vk_dns*>(p)->hostname[0], '\0'); }},
  });
  // Absent input is no record and no error, for every reader.
  for (const DocKind* k : {&kSpecRo, &kTcpip4, &kTcpip6, &kDns, &kPppoe, &k3g, &kDhcp, &kRproto}) {
    // Absent input comes in two forms: a null pointer with length 0, and a block of 11 bytes whose
    // first byte is NUL. The second counts as empty although an element follows the NUL.
    for (const std::string& empty : {std::string(), std::string("\0<vktcpip/>", 11)}) {
      void* rec = reinterpret_cast<void*>(1);
      EXPECT_EQ(k->unpack(empty.empty() ? nullptr : empty.data(), static_cast<int>(empty.size()), &rec), 0) << k->name;
      EXPECT_EQ(rec, nullptr) << k->name;
    }
    // text and len start with values that are neither null nor zero, so the checks below prove
    // that the writer itself clears both when given no record.
    char* text = reinterpret_cast<char*>(1);
    int len = 5;
    EXPECT_EQ(k->pack(&text, &len, nullptr), 0) << k->name;
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(len, 0);
    // With nowhere to put the text the writer reports -3, even though a null record alone is not
    // an error.
    EXPECT_EQ(k->pack(nullptr, &len, nullptr), -3) << k->name;
  }
}

TEST(NetifDocs, DialUpReadersEdgeCases) {
  vk_pppoe_if pp[1] = {full_pppoe(0)};
  vk_pppoe pppoe{pp, 1};
  vk_3g_if g[1] = {full_3g()};
  vk_3g x{g, 1};
  const std::string p = pack_or_fail(kPppoe, &pppoe), x3 = pack_or_fail(k3g, &x);
  // The count element decides how much is read. With 0 the PPPoE entry still in the document is
  // ignored and no array is made; with 4294967295 the read fails, as only one entry stands there.
  // The longer product id keeps its first six characters.
  run_cases({
      {"3G without user name, password and APN", &k3g, without(without(without(x3, "username"), "password"), "apn"), 0,
       [](const void* r) {
         const vk_3g_if& e = static_cast<const vk_3g*>(r)->if3gs[0];
         EXPECT_STREQ(e.productid, "1001");
         EXPECT_EQ(e.username[0], '\0');
         EXPECT_EQ(e.password[0], '\0');
         EXPECT_EQ(e.apn[0], '\0');
       }},
      {"3G without productid fails", &k3g, without(x3, "productid"), -6, nullptr},
      {"a product id longer than its field is cut", &k3g, replaced(x3, "<productid>1001", "<productid>100123456"), 0,
       [](const void* r) { EXPECT_STREQ(static_cast<const vk_3g*>(r)->if3gs[0].productid, "100123"); }},
      {"PPPoE without extra_opts fails", &kPppoe, without(p, "extra_opts"), -6, nullptr},
      {"PPPoE without its count fails", &kPppoe, without(p, "pppoe_size"), -5, nullptr},
      {"a PPPoE count above the entries fails", &kPppoe, replaced(p, "<pppoe_size>1", "<pppoe_size>4294967295"), -8,
       nullptr},
      {"a PPPoE count of 0 gives no array", &kPppoe, replaced(p, "<pppoe_size>1", "<pppoe_size>0"), 0,
       [](const void* r) { EXPECT_EQ(static_cast<const vk_pppoe*>(r)->pppoes, nullptr); }},
  });
}

TEST(NetifDocs, DhcpAndRoutingReadersEdgeCases) {
  DhcpFixture f;
  const std::string d = pack_or_fail(kDhcp, &f.dhcp);
  // Server and relay vectors are all null here, unlike the fixture's empty vectors. The writer
  // then leaves an empty relay element, which the case below reads back as two empty vectors.
  vk_dhcp relay_absent{};
  relay_absent.mode = VK_DHCP_MODE_RELAY;
  const std::string bare = pack_or_fail(kDhcp, &relay_absent);
  EXPECT_NE(bare.find("<relay/>"), std::string::npos) << bare;
  // The second DNS slot empty and the third set: two elements.
  f.ranges[0].dns[1][0] = '\0';
  // dhcp.server.ranges points at f.ranges, so the slot blanked above is seen by this pack. The
  // document in d was made earlier and still has all three servers.
  const std::string gap = pack_or_fail(kDhcp, &f.dhcp);
  EXPECT_NE(gap.find("<dns>8.8.8.8</dns><dns>1.1.1.1</dns><domain>"), std::string::npos) << gap;
  RprotoFixture r;
  const std::string rp = pack_or_fail(kRproto, &r.rp);
  auto range0 = [](const void* p) { return static_cast<const vk_dhcp*>(p)->server.ranges[0]; };
  // Looks at two bytes because an empty vector is a terminator followed by the closing NUL. A
  // single NUL would not be a complete vector.
  auto empty_vector = [](const char* v) { return v != nullptr && v[0] == '\0' && v[1] == '\0'; };
  // A vector is a length and its data, and the two must agree. The routers take 27 bytes: 28 is
  // refused because the data ends sooner, 70000 because it is above 64 KiB, and 0 gives an empty
  // vector. Data that lacks its closing NULs is accepted, and the reader adds them.
  run_cases({
      {"relay only", &kDhcp,
       "<vktcpip version=\"2.0\"><dhcp><mode>2</mode><relay><servers><length>10</length><data>MTAuMC4wLjEAAA==</data>"
       "</servers></relay></dhcp></vktcpip>",
       0,
       [&](const void* p) {
         const auto* g = static_cast<const vk_dhcp*>(p);
         // The document has no server part, so this is the reader's default, not a value from the
         // text.
         EXPECT_EQ(g->server.max_lease_time, 43200);
         EXPECT_EQ(g->server.ranges, nullptr);
         EXPECT_STREQ(g->relay.servers, "10.0.0.1");
         EXPECT_TRUE(empty_vector(g->relay.ifs));
       }},
      {"absent relay vectors read as empty vectors", &kDhcp, bare, 0,
       [&](const void* p) {
         EXPECT_TRUE(empty_vector(static_cast<const vk_dhcp*>(p)->relay.servers));
         EXPECT_TRUE(empty_vector(static_cast<const vk_dhcp*>(p)->relay.ifs));
       }},
      {"DNS slots read back in order", &kDhcp, gap, 0,
       [&](const void* p) {
         EXPECT_STREQ(range0(p).dns[0], "8.8.8.8");
         // The third server moves up to the second slot, because the writer skips empty slots and
         // the reader fills them in order. The DNS document behaves differently: there an empty
         // slot keeps its place.
         EXPECT_STREQ(range0(p).dns[1], "1.1.1.1");
         EXPECT_EQ(range0(p).dns[2][0], '\0');
       }},
      {"a range without lease_time", &kDhcp, without(d, "lease_time"), 0,
       [&](const void* p) { EXPECT_EQ(range0(p).lease_time, 21600); }},
      {"a range without netmask fails", &kDhcp, without(d, "netmask"), -6, nullptr},
      {"an excluded pair without end fails", &kDhcp,
       replaced(d, "<start>192.168.10.100</start><end>192.168.10.110</end>", "<start>192.168.10.100</start>"), -6,
       nullptr},
      {"a reserve without mac_addr reads zeros", &kDhcp, without(d, "mac_addr"), 0,
       [&](const void* p) { EXPECT_EQ(range0(p).reserves[0].mac_addr[17], 0); }},
      {"a reserve without host fails", &kDhcp, without(d, "host"), -6, nullptr},
      {"a range count above the ranges fails", &kDhcp, replaced(d, "<ranges_len>2", "<ranges_len>4000000000"), -8,
       nullptr},
      {"an excluded count above the pairs fails", &kDhcp, replaced(d, "<excluded_len>2", "<excluded_len>3000000000"),
       -8, nullptr},
      {"a vector length above 64 KiB is refused", &kDhcp, replaced(d, "<length>27<", "<length>70000<"), -2, nullptr},
      {"a vector length its data does not fill is refused", &kDhcp, replaced(d, "<length>27<", "<length>28<"), -2,
       nullptr},
      {"a vector whose data is missing is refused", &kDhcp, without(d, "data"), -6, nullptr},
      {"a zero vector length reads as an empty vector", &kDhcp, replaced(d, "<length>27<", "<length>0<"), 0,
       [&](const void* p) { EXPECT_TRUE(empty_vector(range0(p).routers)); }},
      {"a vector without its final NULs is ended by the reader", &kDhcp,
       replaced(d, "<length>27</length><data>MTkyLjE2OC4xMC4xADE5Mi4xNjguMTAuMgAA</data>",
                "<length>3</length><data>YWJj</data>"),
       0, [&](const void* p) { EXPECT_STREQ(range0(p).routers, "abc"); }},
      {"a routing document without rip_neighbors", &kRproto, without(rp, "rip_neighbors"), 0,
       [&](const void* p) { EXPECT_TRUE(empty_vector(static_cast<const vk_route_protocols*>(p)->rip_neighbors)); }},
      {"a routing document without ospf_key_id fails", &kRproto, without(rp, "ospf_key_id"), -5, nullptr},
      {"a routing document without n_ifcs fails with -5", &kRproto, without(rp, "n_ifcs"), -5, nullptr},
      {"an unreadable n_ifcs fails with -5", &kRproto, replaced(rp, "<n_ifcs>1", "<n_ifcs>one"), -5, nullptr},
      {"an interface entry without ospf_area fails", &kRproto, without(rp, "ospf_area"), -6, nullptr},
  });
}

unsigned long g_fail_at = 0;
// Returns false for the one allocation to be refused and true for the others. The loop below
// raises g_fail_at from 1 and relies on the numbering starting again each time the hook is set.
bool fail_nth(unsigned long call) { return call != g_fail_at; }

// Memory running out at any allocation of a reader gives -4 and no record,
// with everything built before released once (the leak checker sees the
// rest); the writers refuse what their readers would.
TEST(NetifDocs, ShortMemoryAndOversizedVectors) {
  vk_interface ifs[2] = {full_interface(1, 2, 2), full_interface(2, 0, 0)};
  vk_tcpip_spec spec{ifs, 2};
  vk_route4_entry r4[2];
  std::memset(r4, 0, sizeof(r4));
  vk_tcpip4 t4 = full_tcpip4(r4, 2);
  vk_pppoe_if pp[2] = {full_pppoe(0), full_pppoe(1)};
  vk_pppoe pppoe{pp, 2};
  DhcpFixture dhcp;
  RprotoFixture rp;
  const std::pair<const DocKind*, std::string> docs[] = {
      {&kSpecRo, pack_or_fail(kSpecRo, &spec)},  {&kTcpip4, pack_or_fail(kTcpip4, &t4)},
      {&kPppoe, pack_or_fail(kPppoe, &pppoe)},   {&kDhcp, pack_or_fail(kDhcp, &dhcp.dhcp)},
      {&kRproto, pack_or_fail(kRproto, &rp.rp)},
  };
  for (const auto& [k, doc] : docs) {
    int failures = 0;
    // Every round refuses the next allocation, first, second and so on. The loop has no fixed end:
    // once g_fail_at is past the reader's last allocation nothing is refused, the read succeeds,
    // and its record is released.
    for (g_fail_at = 1;; g_fail_at++) {
      void* rec = nullptr;
      rec_set_alloc_hook(fail_nth);
      int rc = k->unpack(doc.data(), static_cast<int>(doc.size()), &rec);
      // The hook is removed before the result is checked or released, so only the reader works
      // with short memory.
      rec_set_alloc_hook(nullptr);
      if (rc == 0) {
        k->release(rec);
        break;
      }
      EXPECT_EQ(rc, -4) << k->name << " " << g_fail_at;
      EXPECT_EQ(rec, nullptr);
      failures++;
    }
    // At least two refused allocations show that the hook reached the reader. If it had no effect,
    // the first round would succeed and the loop would have tested nothing.
    EXPECT_GT(failures, 1) << k->name;
  }

  // A vector above 64 KiB is not written, since no reader would take it.
  std::string big(70000, 'a');
  // The 70,000 characters and two NULs come to 70,002 bytes, above the limit of 65,536.
  char* huge = make_vector({big.c_str()});
  vk_dhcp relay{};
  relay.mode = VK_DHCP_MODE_RELAY;
  relay.relay.servers = huge;
  // Both outputs start with leftover values, to show that a refused pack clears them and leaves
  // the caller no pointer to free.
  char* text = reinterpret_cast<char*>(1);
  int len = 7;
  EXPECT_EQ(vktcpip_empacota_dhcp(&text, &len, &relay), -3);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  std::free(huge);
  EXPECT_EQ(string_vector_size(nullptr), 0);
  char* empty = make_vector({});
  // An empty vector still takes its two NULs, while a null pointer has size 0, so the size tells
  // the two apart.
  EXPECT_EQ(string_vector_size(empty), 2);
  std::free(empty);
}

TEST(NetifDocs, ReleaseAndCopy) {
  vk_interface ifs[2] = {full_interface(1, 1, 1), full_interface(2, 0, 0)};
  // dst starts with no array but a count of 9, so the copy has to set the count and not rely on
  // what was there.
  vk_tcpip_spec src{ifs, 2}, dst{nullptr, 9};
  ASSERT_EQ(vk_tcpip_spec_copy(&src, &dst), 0);
  ASSERT_EQ(dst.n_interf, 2u);
  // The copy must have its own array: ifs is on the stack, and the release of dst below would
  // otherwise free memory that was never allocated.
  EXPECT_NE(dst.interf, ifs);
  EXPECT_EQ(std::memcmp(dst.interf, ifs, sizeof(ifs)), 0);
  // dst is a local variable, so the release frees the array and resets the fields but must leave
  // the structure itself alone. That also lets dst be passed to the copy again.
  vk_tcpip_spec_free(&dst);
  EXPECT_EQ(dst.interf, nullptr);
  EXPECT_EQ(dst.n_interf, 0u);
  EXPECT_EQ(vk_tcpip_spec_copy(nullptr, &dst), -1);
  EXPECT_EQ(vk_tcpip_spec_copy(&src, nullptr), -1);
  // Every release function takes a null record.
  vk_tcpip_spec_free(nullptr);
  vk_route4_free(nullptr);
  vk_route6_free(nullptr);
  vk_tcpip4_free(nullptr);
  vk_tcpip6_free(nullptr);
  vk_pppoe_free(nullptr);
  vk_3g_free(nullptr);
  vk_common_3g_config_free(nullptr);
  vk_dhcp_free(nullptr);
  vk_route_protocols_free(nullptr);
}

}  // namespace
