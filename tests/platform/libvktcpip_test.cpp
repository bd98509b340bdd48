// The TCP/IP configuration library's stores on files under a fresh sandbox
// root: stored, read back, and refused or made sound when the file is not
// what the library wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libvktcpip/vktcpipstore.h"
#include "libvktcpip/vktcpipview.h"
#include "store/vktcpip/vktcpipifc.h"
#include "store/vktcpip/vktcpipt.h"
#include "support/testroot.h"

namespace {

// The memset clears the whole record, padding included, so that two records built alike can be
// compared with memcmp. The strcpy calls check no length, so a caller's texts must fit their
// fields with the terminator.
vk_interface iface(const char* name, const char* ip, const char* mask) {
  vk_interface r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.name, name);
  std::strcpy(r.ipv4, ip);
  std::strcpy(r.ipv4_mask, mask);
  return r;
}

// Raw bytes of the records laid end to end, with no header or count. A store's record count
// therefore follows from its length alone, which is what lets the tests tear a file by cutting or
// adding bytes.
std::string image(const std::vector<vk_interface>& recs) {
  return std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(vk_interface));
}

TEST(TcpipSpecific, StoredListReadsBackWhole) {
  TestRoot root;
  std::vector<vk_interface> recs = {iface("eth0", "10.0.0.1", "255.255.255.0"),
                                    iface("eth1", "192.168.1.1", "255.255.0.0")};
  // Slot 29 is filled while the slots before it stay empty, so a store that stopped at the first
  // empty alias would fail the byte comparison below.
  std::strcpy(recs[1].aliases[29], "192.168.2.1");
  std::strcpy(recs[1].aliases_mask[29], "255.255.255.0");
  recs[1].ipv6_n = 1;
  std::strcpy(recs[1].ipv6[0], "2001:db8::1");
  recs[1].ipv6_prefix[0] = 64;
  // Eight different byte values: an id narrowed or reordered on its way through the file would not
  // compare equal.
  recs[0].id = 0x0102030405060708;
  vk_tcpip_spec spec{recs.data(), 2};
  ASSERT_EQ(vktcpip_save_tcpip_specific(&spec), 0);

  // The count starts at a wrong 9 to show that the loader sets it itself instead of adding to it
  // or leaving it.
  vk_tcpip_spec back{nullptr, 9};
  ASSERT_EQ(vktcpip_load_tcpip_specific(&back), 0);
  ASSERT_EQ(back.n_interf, 2u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(std::memcmp(&back.interf[i], &recs[i], sizeof(vk_interface)), 0) << i;
  vk_tcpip_spec_free(&back);
  EXPECT_EQ(back.interf, nullptr);
  EXPECT_EQ(back.n_interf, 0u);

  // A null array is valid as long as the count is 0. Saving it leaves a readable store of no
  // records, so the load after it returns 0, unlike the load of a missing file.
  vk_tcpip_spec none{nullptr, 0};
  ASSERT_EQ(vktcpip_save_tcpip_specific(&none), 0);
  ASSERT_EQ(vktcpip_load_tcpip_specific(&back), 0);
  EXPECT_EQ(back.n_interf, 0u);
}

TEST(TcpipSpecific, MissingOrTornFileIsNoList) {
  TestRoot root;
  // The address 8 must never be followed or freed. A failed load has to overwrite both fields, so
  // that a caller freeing the list afterwards is not left with a stale pointer.
  vk_tcpip_spec back{reinterpret_cast<vk_interface*>(8), 3};
  EXPECT_EQ(vktcpip_load_tcpip_specific(&back), CANT_READ_FILE);
  EXPECT_EQ(back.interf, nullptr);
  EXPECT_EQ(back.n_interf, 0u);

  const std::string one = image({iface("eth0", "10.0.0.1", "255.0.0.0")});
  // One whole record and 100 bytes of a second. The length is no multiple of the record size, so
  // the load gives up the whole file and does not keep the first record.
  root.write(VKTCPIP_SPECIFIC_FILE, one + one.substr(0, 100));
  EXPECT_EQ(vktcpip_load_tcpip_specific(&back), CANT_READ_FILE);
  EXPECT_EQ(back.n_interf, 0u);
  EXPECT_EQ(vktcpip_load_tcpip_specific(nullptr), INVALID_ARG);

  // A count without an array, the counterpart of the valid empty list with its count of 0.
  vk_tcpip_spec bad{nullptr, 2};
  EXPECT_EQ(vktcpip_save_tcpip_specific(&bad), INVALID_ARG);

  // A text of two lines is refused and the stored list kept.
  root.write(VKTCPIP_SPECIFIC_FILE, one);
  std::vector<vk_interface> two_lines = {iface("eth0", "10.0.0.1", "255.0.0.0")};
  // The text fits its field and is terminated, so the line break alone is the ground for refusal.
  // It sits in an alias slot to show that the check reaches beyond the name and main address.
  std::strcpy(two_lines[0].aliases[4], "10.0.0.2\nX=1");
  vk_tcpip_spec spec{two_lines.data(), 1};
  EXPECT_EQ(vktcpip_save_tcpip_specific(&spec), INVALID_ARG);
  EXPECT_EQ(vktcpip_save_tcpip_specific_byid(&spec, 0), INVALID_ARG);
  EXPECT_EQ(root.read(VKTCPIP_SPECIFIC_FILE), one);
}

TEST(TcpipSpecific, RecordsFromTheFileAreMadeSound) {
  std::vector<vk_interface> recs(1);
  // Each text must come back cut by one byte to make room for its terminator: an alias field of 16
  // bytes gives a length of 15, an IPv6 field of 46 gives 45.
  std::memset(recs.data(), 'x', sizeof(vk_interface));  // no text terminated anywhere
  // The count is brought down to VK_IF_IPV6, since a reader looping up to 500 would run past the
  // address array.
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
  // The image is a whole number of records, so its length passes as untorn and only the count, one
  // over the limit, can be the reason for refusal.
  const std::string big = image(many);
  EXPECT_EQ(vktcpip_parse_specific(big.data(), big.size(), &back), CANT_READ_FILE);
  EXPECT_EQ(back.interf, nullptr);
}

}  // namespace

namespace {

vk_interface member_if(vkid id, const char* name, const char* ip) {
  vk_interface r = iface(name, ip, "255.255.255.0");
  r.id = id;
  return r;
}

// Name and address as one text per record, in list order, so that a failed comparison prints
// something readable and a change of order shows too.
std::vector<std::string> names_of(const std::vector<vk_interface>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(std::string(r.name) + " " + r.ipv4);
  return out;
}

// Each member stores its own records; the others' stay as they were.
TEST(TcpipSpecific, MembersStoreTheirOwnRecords) {
  TestRoot root;
  std::vector<vk_interface> first = {member_if(1, "eth0", "10.0.0.1"), member_if(2, "eth0", "10.0.0.2"),
                                     member_if(1, "eth1", "10.1.0.1")};
  vk_tcpip_spec spec{first.data(), 3};
  // Of the three records handed in, only the two with id 1 are stored. Both members have an eth0,
  // so the id and not the name decides whose record it is.
  ASSERT_EQ(vktcpip_save_tcpip_specific_byid(&spec, 1), 0);  // no stored list yet
  ASSERT_EQ(vktcpip_save_tcpip_specific_byid(&spec, 2), 0);
  EXPECT_EQ(names_of(VktcpipView::stored(1)), (std::vector<std::string>{"eth0 10.0.0.1", "eth1 10.1.0.1"}));
  EXPECT_EQ(names_of(VktcpipView::stored(2)), std::vector<std::string>{"eth0 10.0.0.2"});

  // Member 1 drops eth1 and renumbers eth0; member 2's record is untouched,
  // and records of another member in the list handed in are not stored.
  std::vector<vk_interface> next = {member_if(1, "eth0", "10.0.0.11"), member_if(2, "eth0", "10.9.9.9")};
  spec = {next.data(), 2};
  // A member's stored set is replaced, not merged: eth1 is absent from the new list and so
  // disappears from the store.
  ASSERT_EQ(vktcpip_save_tcpip_specific_byid(&spec, 1), 0);
  EXPECT_EQ(names_of(VktcpipView::stored(1)), std::vector<std::string>{"eth0 10.0.0.11"});
  EXPECT_EQ(names_of(VktcpipView::stored(2)), std::vector<std::string>{"eth0 10.0.0.2"});

  // A torn store is not rewritten: the other members' records would be lost.
  const std::string torn = root.read(VKTCPIP_SPECIFIC_FILE).substr(0, 100);
  root.write(VKTCPIP_SPECIFIC_FILE, torn);
  // A missing store counted as empty in the first save above, but one that exists and cannot be
  // read whole stops the save.
  EXPECT_EQ(vktcpip_save_tcpip_specific_byid(&spec, 1), CANT_READ_FILE);
  EXPECT_EQ(root.read(VKTCPIP_SPECIFIC_FILE), torn);
  vk_tcpip_spec bad{nullptr, 1};
  EXPECT_EQ(vktcpip_save_tcpip_specific_byid(&bad, 1), INVALID_ARG);
}

// The wireless variant adds the radios present that the list lacks.
TEST(TcpipSpecific, WirelessVariantAddsRadiosPresent) {
  TestRoot root;
  // Of these three links eth0 and ath1 are also in the stored list, so only wlan0 is left to add:
  // 2 stored and 1 added give the 3 expected.
  VktcpipView::seed_live(
      "link eth0 index=2 mtu=1500 mac=52:54:00:00:00:01 type=1 flags=0x1003\n"
      "link wlan0 index=3 mtu=1500 mac=52:54:00:00:00:02 type=1 flags=0x1003\n"
      "link ath1 index=4 mtu=1500 mac=52:54:00:00:00:03 type=1 flags=0x1002\n"
      "addr wlan0 10.5.0.1/24\n");
  std::vector<vk_interface> recs = {member_if(1, "eth0", "10.0.0.1"), member_if(1, "ath1", "10.6.0.1")};
  // Differs from the 0x1002 of the live ath1, so the memcmp below would catch a stored record
  // refreshed from the live state.
  recs[1].flags = 0x80;
  vk_tcpip_spec spec{recs.data(), 2};
  ASSERT_EQ(vktcpip_save_tcpip_specific(&spec), 0);

  vk_tcpip_spec plain{nullptr, 0}, ex{nullptr, 0};
  ASSERT_EQ(vktcpip_load_tcpip_specific(&plain), 0);
  ASSERT_EQ(vktcpip_load_tcpip_specific_ex(&ex), 0);
  EXPECT_EQ(plain.n_interf, 2u);
  ASSERT_EQ(ex.n_interf, 3u);
  EXPECT_EQ(std::memcmp(ex.interf, plain.interf, 2 * sizeof(vk_interface)), 0);  // stored ones as stored
  EXPECT_STREQ(ex.interf[2].name, "wlan0");
  EXPECT_STREQ(ex.interf[2].ipv4, "10.5.0.1");
  // The added record takes its address from the live state but not its flags, which are 0x1003
  // there.
  EXPECT_EQ(ex.interf[2].flags, 0u);
  vk_tcpip_spec_free(&plain);
  vk_tcpip_spec_free(&ex);
}

TEST(TcpipSpecific, ListEditing) {
  vk_tcpip_spec spec{nullptr, 0};
  vk_interface a = member_if(1, "eth0", "10.0.0.1");
  // Non-zero bytes, so that the clearing below has something to change.
  std::memset(a.mac_addr, 0xab, 6);
  ASSERT_EQ(vktcpip_add_interface(&a, &spec), 0);
  std::strcpy(a.name, "eth1");
  ASSERT_EQ(vktcpip_add_interface(&a, &spec), 0);
  std::strcpy(a.name, "changed");  // the list holds copies
  ASSERT_EQ(spec.n_interf, 2u);
  EXPECT_STREQ(spec.interf[0].name, "eth0");
  EXPECT_STREQ(spec.interf[1].name, "eth1");
  ASSERT_EQ(vktcpip_clear_mac(&spec), 0);
  const unsigned char zero[6] = {};
  for (vku32 i = 0; i < 2; ++i) EXPECT_EQ(std::memcmp(spec.interf[i].mac_addr, zero, 6), 0);
  // Clearing the hardware addresses leaves the rest of the record alone.
  EXPECT_STREQ(spec.interf[1].ipv4, "10.0.0.1");
  EXPECT_EQ(vktcpip_add_interface(nullptr, &spec), INVALID_ARG);
  EXPECT_EQ(vktcpip_clear_mac(nullptr), INVALID_ARG);
  vk_tcpip_spec_free(&spec);
}

// What each loader gives when its file was never written.
TEST(TcpipStores, MissingFilesGiveTheirCodes) {
  TestRoot root;
  vk_tcpip_spec spec{nullptr, 0};
  vk_dns dns;
  // A non-null start value shows that the failed load itself sets the pointer to null.
  vk_hosts_file_list* hosts = reinterpret_cast<vk_hosts_file_list*>(8);
  vktcpip_ifi_list live;
  // The calls capture the outputs above by reference, so what they leave behind can be checked
  // after the loop. Having no live interfaces is a success with an empty list, not a read error.
  const struct {
    const char* what;
    std::function<int()> call;
    int code;
  } cases[] = {
      {"interface list", [&] { return vktcpip_load_tcpip_specific(&spec); }, CANT_READ_FILE},
      {"interface list with radios", [&] { return vktcpip_load_tcpip_specific_ex(&spec); }, CANT_READ_FILE},
      {"stored DNS", [&] { return vktcpip_load_dns(&dns); }, CANT_READ_FILE},
      {"DNS now", [&] { return vktcpip_get_dns(&dns); }, CANT_READ_FILE},
      {"hosts file", [&] { return vktcpip_load_hosts_file(&hosts); }, CANT_READ_FILE},
      {"live interfaces (none recorded)", [&] { return vktcpip_get_ifinfo(&live, 0, 1); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.code) << c.what;
  EXPECT_EQ(spec.n_interf, 0u);
  EXPECT_EQ(hosts, nullptr);
  EXPECT_EQ(live.nelem, 0u);
}

}  // namespace
