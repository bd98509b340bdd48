// The VPN server documents: remote-access server settings and clients,
// SSL-proxy users, the IPsec, L2TP and PPTP access servers, the VLAN
// gateways and the OpenVPN instances.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/vpn/clfwaccess_servers.h"
#include "records/vpn/clfwroamlinkd.h"
#include "records/vpn/clfwvlangw.h"
#include "records/vpn/clfwvpnlink.h"
#include "records/vpn/fwtlsproxd.h"
#include "support/docfixtures.h"

namespace {

// The unpackers take an int length, which here leaves out the terminating NUL.
int size_of(const std::string& s) { return static_cast<int>(s.size()); }

// Wraps a body in one area element below the root, so that a test case only spells out the part it
// varies.
std::string doc_of(const std::string& area, const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<data><" + area + ">" + body + "</" + area + "></data>\n";
}

// An owned copy of an entity-name list given as "a|bc|" style text (each
// "|" ends a name; the final empty name is added).
char* names(const char* spec) {
  size_t n = std::strlen(spec);
  // The two extra zero bytes end the list whatever the spec looks like. "a|bc|" has 5 characters,
  // the bars become NULs, and byte 5 is the final empty name, 6 bytes in use. Without a closing
  // bar the first extra byte ends the last name and the second is the empty one.
  char* list = static_cast<char*>(std::calloc(n + 2, 1));
  for (size_t i = 0; i < n; i++) list[i] = spec[i] == '|' ? '\0' : spec[i];
  return list;
}

// ---- remote-access VPN server settings

clfwtd_conf sample_tunneld() {
  // The caller owns the two lists in the returned record and must hand it to libera_tunneld.
  clfwtd_conf c{};
  c.max_num_clients = 50;
  c.addr_pool_ents = names("a|bc|");
  c.acl_ents = names("ops|");
  c.acl_action = 2;
  c.auths_allowed = 5;
  c.bind_port_tcp = 443;
  c.bind_port_udp = 0;
  // An explicit 0 has to survive the round trip. The unpacker's default for flags is 1, so a
  // stored 0 mistaken for a missing value would show up.
  c.flags = 0;
  c.security_level = 0xC000000Fu;
  c.ipsec_enabled = 1;
  // One byte outside ASCII next to two characters that XML must escape: both the character
  // conversion and the escaping have to be undone exactly.
  std::strcpy(c.server_cert, "vpn\xe9&<cert");
  return c;
}

TEST(Tunneld, RoundTripCarriesListsWithTheirPackedLength) {
  clfwtd_conf c = sample_tunneld();
  std::string doc = packed(empacota_tunneld, &c);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "string(/data/tunneld/addr_pool_ents/length)"), "6");  // "a", "bc", final empty name
  // "ops" takes 3 bytes, its NUL one and the final empty name one more, 5 in total.
  EXPECT_EQ(xpath(doc, "string(/data/tunneld/acl_ents/length)"), "5");
  clfwtd_conf back{};
  ASSERT_EQ(desempacota_tunneld(doc.c_str(), size_of(doc), &back), 0);
  EXPECT_EQ(names_text(back.addr_pool_ents), "[a,bc,]");
  EXPECT_EQ(names_text(back.acl_ents), "[ops,]");
  EXPECT_EQ(back.bind_port_tcp, 443);
  EXPECT_EQ(back.bind_port_udp, 0);  // 0 stands for the default port; the server reads it so
  EXPECT_EQ(back.flags, 0u);
  EXPECT_EQ(back.security_level, 0xC000000Fu);
  EXPECT_STREQ(back.server_cert, "vpn\xe9&<cert");
  // Packing the unpacked record again must give the same text, which also covers the fields not
  // checked one by one above.
  EXPECT_EQ(packed(empacota_tunneld, &back), doc);
  libera_tunneld(&c);
  libera_tunneld(&back);
  // Releasing also clears the pointer, so the record does not keep an address that has been freed.
  EXPECT_EQ(back.addr_pool_ents, nullptr);
}

TEST(Tunneld, EdgeCases) {
  // pool and acl are in the form names_text gives: "null" for no list, otherwise the names with a
  // comma after each, up to the final empty one. Four base64 characters without padding carry
  // three bytes, so a length of 9 over "YQAA" is refused. When one list fails, the other is
  // dropped as well, but numbers already read, such as the 9 clients, stay.
  struct Case {
    const char* name;
    std::string body;
    int rc;
    const char* pool;
    const char* acl;
    vki32 max_clients;
    vku16 tcp_port;
    vku32 auths;
    vku32 flags;
  } cases[] = {
      {"empty settings take the defaults", "", 0, "null", "null", 0, 1011, 1, 1},
      {"unreadable numbers take the defaults", "<bind_port_tcp>x</bind_port_tcp><flags>y</flags>", 0, "null", "null", 0,
       1011, 1, 1},
      {"a zero length is no list", "<addr_pool_ents><length>0</length></addr_pool_ents>", 0, "null", "null", 0, 1011, 1,
       1},
      {"a length without data fails, numbers stay, lists go",
       "<max_num_clients>9</max_num_clients><addr_pool_ents><length>2</length><data>YQAA</data></addr_pool_ents>"
       "<acl_ents><length>3</length></acl_ents>",
       -5, "null", "null", 9, 1011, 1, 1},
      {"a length beyond the data is refused", "<acl_ents><length>9</length><data>YQAA</data></acl_ents>", -2, "null",
       "null", 0, 1011, 1, 1},
      {"a negative length is refused", "<acl_ents><length>-1</length><data>YQAA</data></acl_ents>", -2, "null", "null",
       0, 1011, 1, 1},
      {"a list not ended in its data still ends", "<acl_ents><length>2</length><data>YWI=</data></acl_ents>", 0, "null",
       "[ab,]", 0, 1011, 1, 1},
  };
  for (const Case& c : cases) {
    std::string doc = doc_of("tunneld", c.body);
    clfwtd_conf r;
    // A field the unpacker forgets keeps its 0x5a bytes and fails a check below; a forgotten list
    // pointer would also reach libera_tunneld as a wild address.
    std::memset(&r, 0x5a, sizeof r);  // an uninitialised record
    EXPECT_EQ(desempacota_tunneld(doc.c_str(), size_of(doc), &r), c.rc) << c.name;
    EXPECT_EQ(names_text(r.addr_pool_ents), c.pool) << c.name;
    EXPECT_EQ(names_text(r.acl_ents), c.acl) << c.name;
    EXPECT_EQ(r.max_num_clients, c.max_clients) << c.name;
    EXPECT_EQ(r.bind_port_tcp, c.tcp_port) << c.name;
    EXPECT_EQ(r.auths_allowed, c.auths) << c.name;
    EXPECT_EQ(r.flags, c.flags) << c.name;
    EXPECT_STREQ(r.server_cert, "") << c.name;
    // Runs after the refused documents too, so a failed unpack must still leave a record that can
    // be released.
    libera_tunneld(&r);
  }
}

// ---- connected clients of the remote-access server

clfwtd_client_listed sample_client(int i) {
  clfwtd_client_listed c{};
  // The address and the user name depend on i, so two clients read in the wrong order or mixed up
  // do not compare equal.
  c.ip = 16885952u + static_cast<vku32>(i);
  c.tcp_port = 40000;
  c.udp_port = 65535;
  c.virt_ip = 0xFFFFFFFFu;
  // A negative value here and values with the top bit set elsewhere show that signed and unsigned
  // fields are each written and read with their own sign.
  c.st = -3;
  c.start = 1700000000;
  std::snprintf(c.user, sizeof c.user, "user%d\xe7", i);
  std::strcpy(c.prof, "staff");
  // The three values are non-zero, so the round trip shows which one is lost. The last is 2^63 +
  // 1, too large for a signed 64-bit number.
  c.plat = VkPlatform{7, 99, 0x8000000000000001ull};
  c.security_level = 0x80000001u;
  c.version = 512;
  c.tcp_comm = 1;
  return c;
}

TEST(ClientList, RoundTripDropsOnlyThePlatformsReservedWord) {
  clfwtd_client_listed in[2] = {sample_client(0), sample_client(1)};
  std::string doc = packed(empacota_clfwtd_client, in, 2);
  expect_valid_doc(doc);
  // XPath counts from 1, so this is the second client. The value must print as unsigned decimal;
  // read as signed it would come out negative.
  EXPECT_EQ(xpath(doc, "string(/data/clfwtd_client_listed/client[2]/os_ver)"), "9223372036854775809");
  clfwtd_client_listed* out = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_clfwtd_client(doc.c_str(), size_of(doc), &out, &n), 0);
  ASSERT_EQ(n, 2);
  for (int i = 0; i < 2; i++) {
    clfwtd_client_listed want = in[i];
    // dummy is not carried by the document and comes back as 0. It is cleared in the expected copy
    // so that the rest can be compared as one block.
    want.plat.dummy = 0;
    EXPECT_EQ(std::memcmp(&out[i], &want, sizeof want), 0) << i;
  }
  // The clients come back as one array, so a single free releases them.
  std::free(out);
}

TEST(ClientList, RefusedListsHandBackNothing) {
  const std::string item =
      "<client><ip>1</ip><tcp_port>2</tcp_port><udp_port>3</udp_port><virt_ip>4</virt_ip><st>0</st><start>0</start>"
      "<user>u</user><prof>p</prof><security_level>0</security_level><version>1</version><tcp_comm>0</tcp_comm>"
      "<platform>1</platform><os_ver>2</os_ver></client>";
  std::string no_os_ver = item;
  // 18 is the length of "<os_ver>2</os_ver>": 8 for the opening tag, 1 for the digit and 9 for the
  // closing tag.
  no_os_ver.replace(no_os_ver.find("<os_ver>2</os_ver>"), 18, "");
  // In order: a second client lacking a field (-6), a negative count (-4), a count of 3 over two
  // clients (-8) and no count at all (-5). In the first case the good client ahead of the broken
  // one is not handed back either.
  struct Case {
    std::string body;
    int rc;
  } cases[] = {
      {"<n_clients>2</n_clients>" + item + no_os_ver, -6},
      {"<n_clients>-1</n_clients>" + item, -4},
      {"<n_clients>3</n_clients>" + item + item, -8},
      {item, -5},
  };
  for (const Case& c : cases) {
    std::string doc = doc_of("clfwtd_client_listed", c.body);
    // Both outputs start with values that would fail the checks, so the null and the 0 must have
    // been written by the refusing call.
    clfwtd_client_listed* out = reinterpret_cast<clfwtd_client_listed*>(1);
    int n = -1;
    EXPECT_EQ(desempacota_clfwtd_client(doc.c_str(), size_of(doc), &out, &n), c.rc) << c.body;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(n, 0);
  }
}

// ---- SSL-proxy users

TEST(TlsProxyUsers, SecretTravelsAsBase64OfItsFortyBytes) {
  fwtlsproxd_user u[2]{};
  u[0].context = 3;
  u[0].cli_addr = 16885952u;
  std::strcpy(u[0].name, "ana");
  std::strcpy(u[0].domain, "corp");
  u[0].log_time = -1;
  u[1].http_serial_num = 0xFFFFFFFFu;
  // The bytes run from 0xFF down to 0xD8, each different, so a shifted, shortened or reordered
  // secret fails the comparison below.
  for (int i = 0; i < FWTLSPROXD_SECRET_SIZE; i++) u[1].secret[i] = static_cast<vku8>(0xFF - i);
  std::string doc = packed(empacota_fwtlsproxd_user, u, 2);
  expect_valid_doc(doc);
  // Forty bytes are 320 bits. Base64 puts 6 bits in a character, which takes 54 characters and two
  // of padding, 56 in all.
  EXPECT_EQ(xpath(doc, "string(/data/fwtlsproxd_user/user[1]/secret)"), std::string(54, 'A') + "==");
  fwtlsproxd_user* out = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_fwtlsproxd_user(doc.c_str(), size_of(doc), &out, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::memcmp(&out[0], &u[0], sizeof u[0]), 0);
  EXPECT_EQ(std::memcmp(&out[1], &u[1], sizeof u[1]), 0);
  std::free(out);

  std::string broken = doc;
  // rfind picks the last user, so the first stays complete and the call must still refuse the
  // whole list. The 18 added is the length of the closing tag, which has to go together with the
  // opening one.
  broken.replace(broken.rfind("<http_serial_num>"),
                 broken.rfind("</http_serial_num>") + 18 - broken.rfind("<http_serial_num>"), "");
  out = reinterpret_cast<fwtlsproxd_user*>(1);
  EXPECT_EQ(desempacota_fwtlsproxd_user(broken.c_str(), size_of(broken), &out, &n), -6);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0);
  // No users give no text at all, not a document with an empty list.
  EXPECT_EQ(packed(empacota_fwtlsproxd_user, u, 0), "");
}

// ---- IPsec, L2TP and PPTP access servers

TEST(AccessServers, RoundTripsAndTheirEdgeCases) {
  // The three records share their name-list handling but differ in what they require and default.
  // IPsec covers a failure before the lists and both ways of destroying a record, L2TP a missing
  // list, and PPTP the default of its security field.
  IpsecCliConf ipsec{};
  ipsec.flags = 0x11;
  ipsec.addr_pool_ents = names("pool|");
  ipsec.protected_net_ents = names("lan|dmz|");
  std::strcpy(ipsec.shared_secret_or_fqdn, "s3cr3t&<>");
  std::strcpy(ipsec.dns_1, "dns");
  std::strcpy(ipsec.wins_3, "wins");
  std::string doc = packed(empacota_ipsec_cli, &ipsec);
  expect_valid_doc(doc);
  IpsecCliConf back;
  // The filler shows whether the unpacker sets the list pointers itself and does not rely on a
  // cleared record.
  std::memset(&back, 0x5a, sizeof back);
  ASSERT_EQ(desempacota_ipsec_cli(doc.c_str(), size_of(doc), &back), 0);
  EXPECT_EQ(names_text(back.protected_net_ents), "[lan,dmz,]");
  EXPECT_EQ(packed(empacota_ipsec_cli, &back), doc);
  // With 0 as second argument only the contents are released; the record is a local variable and
  // must not be freed.
  clfwipseccli_destroy(&back, 0);
  EXPECT_EQ(back.addr_pool_ents, nullptr);

  // Without wins_3: the lists, read after it, are never left in the record.
  std::string no_wins3 = doc;
  no_wins3.replace(no_wins3.find("<wins_3>"), std::strlen("<wins_3>wins</wins_3>"), "");
  // Filling the record again removes the values of the successful unpack, so the flags checked
  // below can only come from this call.
  std::memset(&back, 0x5a, sizeof back);
  EXPECT_EQ(desempacota_ipsec_cli(no_wins3.c_str(), size_of(no_wins3), &back), -5);
  EXPECT_EQ(back.addr_pool_ents, nullptr);
  EXPECT_EQ(back.protected_net_ents, nullptr);
  EXPECT_EQ(back.flags, 0x11u);  // read before the failure
  clfwipseccli_destroy(&ipsec, 0);

  // The record comes from calloc because the second argument 1 makes destroy free the record as
  // well as its lists.
  auto* heap = static_cast<IpsecCliConf*>(std::calloc(1, sizeof(IpsecCliConf)));
  heap->addr_pool_ents = names("x|");
  clfwipseccli_destroy(heap, 1);  // the leak checker sees both go

  L2TPConf l2tp{};
  l2tp.flags = 4;
  std::strcpy(l2tp.sharedSecretOrFQDN, "vpn.example.org");
  std::strcpy(l2tp.dns_2, "ns2");
  std::string ldoc = packed(empacota_l2tp, &l2tp);
  expect_valid_doc(ldoc);
  EXPECT_FALSE(has(ldoc, "addr_pool_ents"));  // a NULL list is not written
  L2TPConf lback;
  std::memset(&lback, 0x5a, sizeof lback);
  ASSERT_EQ(desempacota_l2tp(ldoc.c_str(), size_of(ldoc), &lback), 0);
  EXPECT_EQ(lback.addr_pool_ents, nullptr);
  // Comparing the whole record works only because its list is null on both sides; a real list
  // would have a different address after unpacking.
  EXPECT_EQ(std::memcmp(&lback, &l2tp, sizeof l2tp), 0);

  // security is checked on failures too. It is PAP even when the missing dns_2 stops the read, and
  // it keeps the stored 2 when the pool after it is refused. The pool cases lie on both sides of
  // the limit: "YQAA" carries 3 bytes, so length 3 is read and length 4 refused, while length 0
  // means no pool even with data present.
  struct PptpCase {
    const char* name;
    std::string body;
    int rc;
    PPTPRadiusSecurity security;
    const char* pool;
  } cases[] = {
      {"no security gives PAP", "<flags>1</flags><dns_1/><dns_2/>", 0, PRS_PAP, "null"},
      {"unreadable security gives PAP", "<flags>1</flags><dns_1/><dns_2/><security>high</security>", 0, PRS_PAP,
       "null"},
      {"security as stored", "<flags>1</flags><dns_1/><dns_2/><security>4</security>", 0, PRS_MSCHAPv2_MPPE_128,
       "null"},
      {"a zero-length pool is none",
       "<flags>1</flags><dns_1/><dns_2/><addr_pool_ents><length>0</length><data>YQAA</data></addr_pool_ents>", 0,
       PRS_PAP, "null"},
      {"a pool beyond its data is refused",
       "<flags>1</flags><dns_1/><dns_2/><security>2</security>"
       "<addr_pool_ents><length>4</length><data>YQAA</data></addr_pool_ents>",
       -2, PRS_MSCHAPv2, "null"},
      {"a pool within its data",
       "<flags>1</flags><dns_1/><dns_2/><addr_pool_ents><length>3</length><data>YQAA</data></addr_pool_ents>", 0,
       PRS_PAP, "[a,]"},
      {"dns_2 is required", "<flags>1</flags><dns_1/>", -5, PRS_PAP, "null"},
  };
  for (const PptpCase& c : cases) {
    std::string pdoc = doc_of("PPTPRadiusConf", c.body);
    PPTPRadiusConf p;
    std::memset(&p, 0x5a, sizeof p);
    EXPECT_EQ(desempacota_pptpradius(pdoc.c_str(), size_of(pdoc), &p), c.rc) << c.name;
    EXPECT_EQ(p.security, c.security) << c.name;
    EXPECT_EQ(names_text(p.addr_pool_ents), c.pool) << c.name;
    // Only a record that was read in full is packed again; the result shows that the defaults
    // filled in are valid values for the document.
    if (c.rc == 0) expect_valid_doc(packed(empacota_pptpradius, &p));
    libera_pptpradius(&p);
  }
}

// ---- VLAN gateways

TEST(VlanGateways, ThreeGatewaysLinkedBothWays) {
  proxy_vlan_gateway g[3]{};
  // The nodes live in the local array, so this list must never go to libera_vlan_gw; only the
  // unpacked one may.
  proxy_vlan_gateway_list list{&g[0], &g[2]};
  for (int i = 0; i < 3; i++) {
    g[i].gateway = 16885952u + static_cast<vku32>(i);
    g[i].vlan_id = static_cast<vku16>(100 * (i + 1));
    // The first node has no prev and the last no next. For i = 1 the links are g[0] and g[2].
    g[i].prev = i > 0 ? &g[i - 1] : nullptr;
    g[i].next = i < 2 ? &g[i + 1] : nullptr;
  }
  std::string doc = packed(empacota_vlan_gw, &list);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "count(/data/proxy_vlan_gateways/proxy_vlan_gateway)"), "3");
  EXPECT_EQ(xpath(doc, "name(/data/proxy_vlan_gateways/*[last()])"), "n_vlan");  // the count follows the items
  EXPECT_EQ(xpath(doc, "string(/data/proxy_vlan_gateways/n_vlan)"), "3");

  proxy_vlan_gateway_list back;
  std::memset(&back, 0x5a, sizeof back);
  ASSERT_EQ(desempacota_vlan_gw(doc.c_str(), size_of(doc), &back), 0);
  // The unpacked nodes are collected so that their back links can be compared with each other;
  // they cannot equal the addresses of the original array.
  std::vector<proxy_vlan_gateway*> nodes;
  for (proxy_vlan_gateway* p = back.first; p != nullptr; p = p->next) nodes.push_back(p);
  ASSERT_EQ(nodes.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(nodes[i]->gateway, g[i].gateway);
    EXPECT_EQ(nodes[i]->vlan_id, g[i].vlan_id);
    EXPECT_EQ(nodes[i]->prev, i > 0 ? nodes[i - 1] : nullptr);
  }
  // last has to be the very node that the walk along next ended on.
  EXPECT_EQ(back.last, nodes[2]);
  libera_vlan_gw(&back);
  EXPECT_EQ(back.first, nullptr);
  EXPECT_EQ(back.last, nullptr);

  proxy_vlan_gateway_list none{};
  std::string empty = packed(empacota_vlan_gw, &none);
  expect_valid_doc(empty);
  // The only child left is the count, so an empty list still makes a complete document.
  EXPECT_EQ(xpath(empty, "count(/data/proxy_vlan_gateways/*)"), "1");
  EXPECT_EQ(xpath(empty, "string(/data/proxy_vlan_gateways/n_vlan)"), "0");
}

TEST(VlanGateways, EdgeCases) {
  // Here a count below 0 means no gateway and is no error, unlike the client list, which refuses
  // it. A count above the items present fails, and the gateway already read is dropped.
  struct Case {
    const char* name;
    std::string body;
    int rc;
    std::string gateways;  // "gateway/vlan " per node
  } cases[] = {
      {"a count beyond the items fails with an empty list",
       "<proxy_vlan_gateway><gateway>1</gateway><vlan_id>2</vlan_id></proxy_vlan_gateway><n_vlan>2</n_vlan>", -8, ""},
      {"a missing count fails", "<proxy_vlan_gateway><gateway>1</gateway></proxy_vlan_gateway>", -5, ""},
      {"missing fields are 0",
       "<proxy_vlan_gateway/><proxy_vlan_gateway><vlan_id>7</vlan_id></proxy_vlan_gateway>"
       "<n_vlan>2</n_vlan>",
       0, "0/0 0/7 "},
      {"a negative count is no gateway",
       "<proxy_vlan_gateway><gateway>1</gateway></proxy_vlan_gateway><n_vlan>-1</n_vlan>", 0, ""},
      {"a lower count reads that many",
       "<proxy_vlan_gateway><gateway>1</gateway></proxy_vlan_gateway>"
       "<proxy_vlan_gateway><gateway>2</gateway></proxy_vlan_gateway><n_vlan>1</n_vlan>",
       0, "1/0 "},
  };
  for (const Case& c : cases) {
    std::string doc = doc_of("proxy_vlan_gateways", c.body);
    proxy_vlan_gateway_list list;
    std::memset(&list, 0x5a, sizeof list);
    EXPECT_EQ(desempacota_vlan_gw(doc.c_str(), size_of(doc), &list), c.rc) << c.name;
    std::string got;
    // The walk also runs after a failed unpack, so first must then be null and not the 0x5a
    // filler.
    for (proxy_vlan_gateway* p = list.first; p != nullptr; p = p->next)
      got += std::to_string(p->gateway) + "/" + std::to_string(p->vlan_id) + " ";
    EXPECT_EQ(got, c.gateways) << c.name;
    if (got.empty()) {
      // An empty list needs both ends null; a stale last would be followed by code that appends to
      // it.
      EXPECT_EQ(list.last, nullptr) << c.name;
    }
    libera_vlan_gw(&list);
  }
}

// ---- OpenVPN instances

openvpn_instance* new_instance(const char* name, std::initializer_list<const char*> nets) {
  // Instance and networks come from calloc, so unset fields and links are zero and
  // libera_openvpn_instances can release them like unpacked ones.
  auto* in = static_cast<openvpn_instance*>(std::calloc(1, sizeof(openvpn_instance)));
  std::strcpy(in->name, name);
  std::strcpy(in->remote_peer_1, "peer.example.org");
  std::strcpy(in->local_address, "local");
  std::strcpy(in->remote_address, "remote");
  in->port = 1195;
  in->flags = 0x80000000u;
  in->ping_interval = 10;
  in->ping_timeout = 60;
  in->cipher = 3;
  for (const char* n : nets) {
    auto* rn = static_cast<openvpn_remote_net*>(std::calloc(1, sizeof(openvpn_remote_net)));
    std::strcpy(rn->network_name, n);
    // Takes the old tail before last moves on. For "net1" it is null, so the node becomes first;
    // for "net2" it is net1, whose next is then set. Moving last earlier would link the node to
    // itself.
    rn->prev = in->remote_nets.last;
    (rn->prev != nullptr ? rn->prev->next : in->remote_nets.first) = rn;
    in->remote_nets.last = rn;
  }
  return in;
}

// Adds at the tail, so the list keeps the order of the calls. The list takes over the instance,
// which is then released with it.
void append(openvpn_instance_list* list, openvpn_instance* in) {
  in->prev = list->last;
  (in->prev != nullptr ? in->prev->next : list->first) = in;
  list->last = in;
}

// Turns a list into one line so that order, values and links are checked by a single string
// comparison: name, ping interval, ping timeout, port and cipher, then the networks in brackets.
// One instance with defaults gives "a:5,15,1194,0[] ". A wrong link adds a note that no expected
// text contains.
std::string instances_text(const openvpn_instance_list& list) {
  std::string s;
  const openvpn_instance* prev = nullptr;
  for (const openvpn_instance* in = list.first; in != nullptr; prev = in, in = in->next) {
    if (in->prev != prev) s += "(bad back link)";
    s += std::string(in->name) + ":" + std::to_string(in->ping_interval) + "," + std::to_string(in->ping_timeout) +
         "," + std::to_string(in->port) + "," + std::to_string(in->cipher) + "[";
    const openvpn_remote_net* rprev = nullptr;
    for (const openvpn_remote_net* rn = in->remote_nets.first; rn != nullptr; rprev = rn, rn = rn->next) {
      if (rn->prev != rprev) s += "(bad back link)";
      s += std::string(rn->network_name) + ",";
    }
    // After the loop rprev is the last node seen, or null for no networks, and last must agree in
    // both cases.
    if (in->remote_nets.last != rprev) s += "(bad last)";
    s += "] ";
  }
  if (list.last != prev) s += "(bad last)";
  return s;
}

TEST(OpenvpnInstances, TwoInstancesRoundTripInOrder) {
  openvpn_instance_list list{};
  append(&list, new_instance("site-a", {"net1", "net2"}));
  append(&list, new_instance("site-b", {}));
  std::string doc = packed(empacota_openvpn_instances, &list);
  expect_valid_doc(doc);
  // The count stands beside the collection, directly under the root, and not inside it as with the
  // VLAN gateways.
  EXPECT_EQ(xpath(doc, "string(/data/n_openvpn_instances)"), "2");
  EXPECT_EQ(xpath(doc, "count(/data/openvpn_instances/instance[2]/remote_networks)"), "1");  // written though empty
  openvpn_instance_list back;
  std::memset(&back, 0x5a, sizeof back);
  ASSERT_EQ(desempacota_openvpn_instances(doc.c_str(), size_of(doc), &back), 0);
  // The numbers are those set by new_instance. They differ from the unpacker's defaults 5, 15,
  // 1194 and 0, so a field lost on the way would show.
  EXPECT_EQ(instances_text(back), "site-a:10,60,1195,3[net1,net2,] site-b:10,60,1195,3[] ");
  EXPECT_EQ(packed(empacota_openvpn_instances, &back), doc);
  libera_openvpn_instances(&back);
  libera_openvpn_instances(&list);
  EXPECT_EQ(list.first, nullptr);

  openvpn_instance_list none{};
  std::string empty = packed(empacota_openvpn_instances, &none);
  EXPECT_EQ(xpath(empty, "string(/data/n_openvpn_instances)"), "0");
  // Zero instances still give the collection element next to a count of 0.
  EXPECT_EQ(xpath(empty, "count(/data/openvpn_instances)"), "1");
  char* text = nullptr;
  int len = 0;
  // A null list is an error, while an empty one is packed as shown above.
  EXPECT_EQ(empacota_openvpn_instances(&text, &len, nullptr), -1);
}

TEST(OpenvpnInstances, EdgeCases) {
  // Holds the texts an instance needs besides its name. flags is left out here and added by the
  // lambda, so the case for a missing required element can use head without it.
  const std::string head =
      "<remote_peer_1>p</remote_peer_1><remote_peer_2/><remote_peer_3/><local_address>l</local_address>"
      "<remote_address>r</remote_address>";
  auto instance = [&](const std::string& name, const std::string& rest) {
    return "<instance><name>" + name + "</name>" + head + "<flags>0</flags>" + rest + "</instance>";
  };
  const std::string no_nets = "<n_remote_networks>0</n_remote_networks><remote_networks/>";
  // Faults in the remote networks give 1, other faults a negative code, and both leave an empty
  // list: in the second case the sound instance "a" is dropped because "b" is short of a network.
  // A missing instance count is no error but reads nothing.
  struct Case {
    const char* name;
    std::string doc;
    int rc;
    std::string got;
  } cases[] = {
      {"defaults 5, 15, 1194 and 0",
       "<data><n_openvpn_instances>1</n_openvpn_instances><openvpn_instances>" + instance("a", no_nets) +
           "</openvpn_instances></data>",
       0, "a:5,15,1194,0[] "},
      {"a short remote-network list gives 1 and an empty list",
       "<data><n_openvpn_instances>2</n_openvpn_instances><openvpn_instances>" + instance("a", no_nets) +
           instance("b",
                    "<n_remote_networks>2</n_remote_networks><remote_networks><remote_network>x</remote_network>"
                    "</remote_networks>") +
           "</openvpn_instances></data>",
       1, ""},
      {"a missing remote-network count gives 1",
       "<data><n_openvpn_instances>1</n_openvpn_instances><openvpn_instances>" + instance("a", "<remote_networks/>") +
           "</openvpn_instances></data>",
       1, ""},
      {"no instance count reads no instance, whatever stands",
       "<data><openvpn_instances>" + instance("a", no_nets) + "</openvpn_instances></data>", 0, ""},
      {"an instance count beyond the instances fails",
       "<data><n_openvpn_instances>2</n_openvpn_instances><openvpn_instances>" + instance("a", no_nets) +
           "</openvpn_instances></data>",
       -8, ""},
      {"a missing required element fails",
       "<data><n_openvpn_instances>1</n_openvpn_instances><openvpn_instances><instance><name>a</name>" + head +
           no_nets + "</instance></openvpn_instances></data>",
       -6, ""},
      {"a 20-character name comes back cut to 15",
       "<data><n_openvpn_instances>1</n_openvpn_instances><openvpn_instances>" +
           instance("abcdefghijklmnopqrst", no_nets) + "</openvpn_instances></data>",
       0, "abcdefghijklmno:5,15,1194,0[] "},
  };
  for (const Case& c : cases) {
    openvpn_instance_list list;
    std::memset(&list, 0x5a, sizeof list);
    EXPECT_EQ(desempacota_openvpn_instances(c.doc.c_str(), size_of(c.doc), &list), c.rc) << c.name;
    // Also checks failed unpacks: the text is empty only if first and last are both null.
    EXPECT_EQ(instances_text(list), c.got) << c.name;
    libera_openvpn_instances(&list);
  }
}

// Texts that would be unsafe as lines of a configuration file are stored
// and read back as they stand: refusing them belongs to the writers of
// those files, and refusing here would lose every other stored instance.
TEST(OpenvpnInstances, TextsAreStoredAsTheyStand) {
  // &#10; is the XML reference for a line feed, so two of the texts hold a real line break after
  // parsing.
  const std::string doc =
      "<data><n_openvpn_instances>1</n_openvpn_instances><openvpn_instances><instance><name>../x</name>"
      "<remote_peer_1>a&#10;up /bin/sh</remote_peer_1><remote_peer_2/><remote_peer_3/><local_address/>"
      "<remote_address/><flags>0</flags><n_remote_networks>1</n_remote_networks>"
      "<remote_networks><remote_network>n&#10;x</remote_network></remote_networks></instance></openvpn_instances>"
      "</data>";
  openvpn_instance_list list{};
  ASSERT_EQ(desempacota_openvpn_instances(doc.c_str(), size_of(doc), &list), 0);
  ASSERT_NE(list.first, nullptr);
  EXPECT_STREQ(list.first->name, "../x");
  EXPECT_STREQ(list.first->remote_peer_1, "a\nup /bin/sh");
  EXPECT_STREQ(list.first->remote_nets.first->network_name, "n\nx");
  // The second trip shows that the packer writes the line break in a form that reads back
  // unchanged.
  std::string again = packed(empacota_openvpn_instances, &list);
  expect_valid_doc(again);
  openvpn_instance_list back{};
  ASSERT_EQ(desempacota_openvpn_instances(again.c_str(), size_of(again), &back), 0);
  EXPECT_STREQ(back.first->remote_peer_1, "a\nup /bin/sh");
  EXPECT_STREQ(back.first->name, "../x");
  libera_openvpn_instances(&list);
  libera_openvpn_instances(&back);
}

// ---- every unpacker on empty input and NULL outputs

TEST(VpnDocs, EmptyInputAnswers) {
  // The second entry has text but length 0, so the length alone decides that there is no input.
  // The third has 8 bytes, a NUL and then the 7 characters of an element: it counts as input, and
  // most unpackers refuse it with -2.
  struct Input {
    const char* text;
    int len;
  } inputs[] = {{nullptr, 0}, {"<data/>", 0}, {"\0<data/>", 8}};
  for (const Input& in : inputs) {
    const bool nul = in.len > 0;  // a text that begins with NUL
    SCOPED_TRACE(in.len);

    clfwtd_conf t{};
    t.max_num_clients = 7;
    EXPECT_EQ(desempacota_tunneld(in.text, in.len, &t), 0);  // untouched, whatever the first byte
    EXPECT_EQ(t.max_num_clients, 7);

    // The array unpackers reset pointer and count in both situations, whether they answer 0 or -2.
    clfwtd_client_listed* clients = reinterpret_cast<clfwtd_client_listed*>(1);
    int n = -1;
    EXPECT_EQ(desempacota_clfwtd_client(in.text, in.len, &clients, &n), nul ? -2 : 0);
    EXPECT_EQ(clients, nullptr);
    EXPECT_EQ(n, 0);

    fwtlsproxd_user* users = reinterpret_cast<fwtlsproxd_user*>(1);
    n = -1;
    EXPECT_EQ(desempacota_fwtlsproxd_user(in.text, in.len, &users, &n), nul ? -2 : 0);
    EXPECT_EQ(users, nullptr);
    EXPECT_EQ(n, 0);

    // Unlike the tunneld record, this one is cleared even when there is no input, so the filler
    // must be gone after each call.
    IpsecCliConf ipsec;
    std::memset(&ipsec, 0x5a, sizeof ipsec);
    EXPECT_EQ(desempacota_ipsec_cli(in.text, in.len, &ipsec), nul ? -2 : 0);
    EXPECT_EQ(ipsec.flags, 0u);
    EXPECT_EQ(ipsec.addr_pool_ents, nullptr);
    L2TPConf l2tp;
    std::memset(&l2tp, 0x5a, sizeof l2tp);
    EXPECT_EQ(desempacota_l2tp(in.text, in.len, &l2tp), nul ? -2 : 0);
    EXPECT_EQ(l2tp.addr_pool_ents, nullptr);
    PPTPRadiusConf pptp;
    std::memset(&pptp, 0x5a, sizeof pptp);
    EXPECT_EQ(desempacota_pptpradius(in.text, in.len, &pptp), nul ? -2 : 0);
    EXPECT_EQ(pptp.addr_pool_ents, nullptr);

    proxy_vlan_gateway_list vlan;
    std::memset(&vlan, 0x5a, sizeof vlan);
    EXPECT_EQ(desempacota_vlan_gw(in.text, in.len, &vlan), nul ? -2 : 0);
    EXPECT_EQ(vlan.first, nullptr);
    EXPECT_EQ(vlan.last, nullptr);

    // Both ends point to a local instance to show whether the call touches the list. Nothing here
    // may release it, as marker is not on the heap.
    openvpn_instance marker{};
    openvpn_instance_list ovpn{&marker, &marker};
    EXPECT_EQ(desempacota_openvpn_instances(in.text, in.len, &ovpn), nul ? -2 : 0);
    EXPECT_EQ(ovpn.first, nul ? nullptr : &marker);  // untouched only on no input
    // With no input the answer is 0 even for a null output, so the length is tested before the
    // output pointer; with input the null output is refused.
    EXPECT_EQ(desempacota_openvpn_instances(in.text, in.len, nullptr), nul ? -3 : 0);
  }
  const std::string doc = "<data/>";
  EXPECT_EQ(desempacota_tunneld(doc.c_str(), size_of(doc), nullptr), -3);
  EXPECT_EQ(desempacota_ipsec_cli(doc.c_str(), size_of(doc), nullptr), -3);
  EXPECT_EQ(desempacota_l2tp(doc.c_str(), size_of(doc), nullptr), -3);
  EXPECT_EQ(desempacota_pptpradius(doc.c_str(), size_of(doc), nullptr), -3);
  EXPECT_EQ(desempacota_vlan_gw(doc.c_str(), size_of(doc), nullptr), -3);
  int n = 0;
  // A valid count pointer does not make up for the missing array pointer.
  EXPECT_EQ(desempacota_clfwtd_client(doc.c_str(), size_of(doc), nullptr, &n), -3);
  EXPECT_EQ(desempacota_fwtlsproxd_user(doc.c_str(), size_of(doc), nullptr, &n), -3);
}

// ---- running out of memory anywhere hands back nothing, and leaks nothing

// Unpacks `doc` with every record allocation failing in turn: each failure
// is -4 and leaves `empty(obj)`; the leak checker sees anything not released.
template <typename Obj, typename Unpack, typename Empty, typename Release>
void walk_failures(const std::string& doc, Unpack unpack, Empty empty, Release release) {
  EXPECT_GT(each_allocation_failing(
                [&] {
                  // A fresh, zeroed object for each run, so nothing from the run before can hide
                  // or fake a leftover.
                  Obj obj{};
                  int rc = unpack(doc.c_str(), size_of(doc), &obj);
                  // Only failures must leave the object empty; a run that gets through has real
                  // contents, which release then frees.
                  if (rc != 0) {
                    EXPECT_TRUE(empty(obj)) << doc;
                  }
                  // Release follows a failure too, so it has to cope with the emptied object.
                  release(&obj);
                  return rc;
                },
                [](int rc) { EXPECT_EQ(rc, -4); }),
            0)
      << doc;
}

// Joins the two outputs of the array unpackers into one object, since walk_failures hands its
// unpacker a single pointer.
template <typename T>
struct Array {
  T* recs = nullptr;
  int n = 0;
};

template <typename T, typename Unpack>
void walk_array_failures(const std::string& doc, Unpack unpack) {
  // Adapts the four-argument unpacker to the three arguments walk_failures uses. After a failure
  // recs is null, and std::free does nothing with null.
  walk_failures<Array<T>>(
      doc, [&](const char* t, int l, Array<T>* a) { return unpack(t, l, &a->recs, &a->n); },
      [](const Array<T>& a) { return a.recs == nullptr && a.n == 0; }, [](Array<T>* a) { std::free(a->recs); });
}

TEST(VpnDocs, AllocationFailuresReleaseEverything) {
  // The records below are given lists or several items so that unpacking them has allocations that
  // can fail, including a later one after earlier ones succeeded.
  clfwtd_conf t = sample_tunneld();
  walk_failures<clfwtd_conf>(
      packed(empacota_tunneld, &t), desempacota_tunneld,
      [](const clfwtd_conf& c) { return c.addr_pool_ents == nullptr && c.acl_ents == nullptr; }, libera_tunneld);
  libera_tunneld(&t);

  // The sample clients are plain values in a local array, so unlike the records with lists they
  // need no release.
  clfwtd_client_listed c[2] = {sample_client(0), sample_client(1)};
  walk_array_failures<clfwtd_client_listed>(packed(empacota_clfwtd_client, c, 2), desempacota_clfwtd_client);
  fwtlsproxd_user u[2]{};
  walk_array_failures<fwtlsproxd_user>(packed(empacota_fwtlsproxd_user, u, 2), desempacota_fwtlsproxd_user);

  IpsecCliConf ipsec{};
  ipsec.addr_pool_ents = names("a|");
  ipsec.protected_net_ents = names("b|c|");
  // destroy is wrapped to pass 0, because the object that walk_failures releases is a local
  // variable.
  walk_failures<IpsecCliConf>(
      packed(empacota_ipsec_cli, &ipsec), desempacota_ipsec_cli,
      [](const IpsecCliConf& r) { return r.addr_pool_ents == nullptr && r.protected_net_ents == nullptr; },
      [](IpsecCliConf* r) { clfwipseccli_destroy(r, 0); });
  clfwipseccli_destroy(&ipsec, 0);
  L2TPConf l2tp{};
  l2tp.addr_pool_ents = names("p|");
  walk_failures<L2TPConf>(
      packed(empacota_l2tp, &l2tp), desempacota_l2tp, [](const L2TPConf& r) { return r.addr_pool_ents == nullptr; },
      libera_l2tp);
  libera_l2tp(&l2tp);
  PPTPRadiusConf pptp{};
  pptp.addr_pool_ents = names("p|q|");
  walk_failures<PPTPRadiusConf>(
      packed(empacota_pptpradius, &pptp), desempacota_pptpradius,
      [](const PPTPRadiusConf& r) { return r.addr_pool_ents == nullptr; }, libera_pptpradius);
  libera_pptpradius(&pptp);

  // Two linked local nodes: the unpacker has to release the first when allocating the second
  // fails. The source list itself must not be released.
  proxy_vlan_gateway g[2]{};
  g[0].next = &g[1];
  g[1].prev = &g[0];
  proxy_vlan_gateway_list vl{&g[0], &g[1]};
  walk_failures<proxy_vlan_gateway_list>(
      packed(empacota_vlan_gw, &vl), desempacota_vlan_gw,
      [](const proxy_vlan_gateway_list& l) { return l.first == nullptr && l.last == nullptr; }, libera_vlan_gw);

  openvpn_instance_list ol{};
  // Two networks in the first instance and one in the second let an allocation fail inside a
  // network list and after a complete instance, where the whole chain must be undone.
  append(&ol, new_instance("a", {"n1", "n2"}));
  append(&ol, new_instance("b", {"n3"}));
  walk_failures<openvpn_instance_list>(
      packed(empacota_openvpn_instances, &ol), desempacota_openvpn_instances,
      [](const openvpn_instance_list& l) { return l.first == nullptr && l.last == nullptr; }, libera_openvpn_instances);
  libera_openvpn_instances(&ol);
}

}  // namespace
