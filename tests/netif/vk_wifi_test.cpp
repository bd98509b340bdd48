// The wireless records and their documents: the accessors on real lists,
// the "vkwifi" and "vkwifistats" documents through pack, unpack, pack,
// unpack, pack (checked by xmllint), the reader's refusals, and vk_wifi_del
// on what the reader builds (the leak checker of the sanitizer build sees
// every case).
#include "netif/vk_wifi.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/docfixtures.h"

namespace {

// Builds wireless records with the accessors, packs them to XML, reads them back and compares
// bytes, fields or error codes. TwoRadios is the shared sample: its first radio has empty lists
// and its second has one entry in each, so data that ends up under the wrong radio is noticed.
// pack_wifi and reread carry records to text and back, and most document cases are small edits of
// the packed sample. A refused or absent document must leave a null pointer and, where checked, a
// count of 0, so the tests seed both with junk. Lists belong to their records and are released by
// the matching del call.
vk_wifi_mac_addr mac_of(vku8 a, vku8 b, vku8 c, vku8 d, vku8 e, vku8 f) {
  vk_wifi_mac_addr m{};
  const vku8 bytes[6] = {a, b, c, d, e, f};
  std::memcpy(m.byte, bytes, 6);
  return m;
}

std::string mac_text(const vk_wifi_mac_addr* m) {
  // The text goes into a local array and is copied into the returned string, so nothing points at
  // the array afterwards.
  char t[VK_WIFI_MAC_ASCII_LEN];
  vk_wifi_mac_ascii(m, t);
  return t;
}

// The access points share passphrase, cipher and flags; the last MAC byte tells them apart, for
// example 02:ab:cd:ef:00:01 for 1. Enabled is 1 and broadcast is 2, so the packed flags read 3.
vk_wifi_ap ap_of(const char* name, const char* ssid, vku8 last) {
  vk_wifi_ap ap{};
  vk_wifi_ap_name_set(&ap, name);
  vk_wifi_ap_ssid_set(&ap, ssid);
  vk_wifi_ap_pwd_set(&ap, "correct horse battery");
  vk_wifi_ap_auth_set(&ap, VK_WIFI_AUTH_WPA2);
  vk_wifi_ap_crypt_set(&ap, VK_WIFI_CRYPT_AESTKIP);
  vk_wifi_ap_enable(&ap);
  vk_wifi_ap_broadcast_set(&ap);
  vk_wifi_mac_addr m = mac_of(0x02, 0xAB, 0xCD, 0xEF, 0x00, last);
  vk_wifi_ap_mac_set(&ap, &m);
  return ap;
}

// Two radios: the first with nothing in its lists, the second with one
// filtered address, one WDS peer and one virtual access point.
struct TwoRadios {
  vk_wifi* w = nullptr;
  TwoRadios() {
    // EXPECT and not ASSERT: the fatal form returns from the function, which GoogleTest does not
    // allow in a constructor.
    EXPECT_EQ(vk_wifi_new(&w, 2), 0);
    vk_wifi_name_set(&w[0], "phy0");
    vk_wifi_channel_set(&w[0], 6);
    vk_wifi_ap master0 = ap_of("wlan0", "office", 1);
    // master0 ends with this constructor, so the record has to keep a copy of it.
    vk_wifi_master_set(&w[0], &master0);

    vk_wifi_name_set(&w[1], "phy1");
    vk_wifi_channel_set(&w[1], 255);
    vk_wifi_protocol_set(&w[1], VK_WIFI_PROTO_G);
    // The three settings on this radio add up in its flags: filter 2, allow list 4 and WDS 8 make
    // the 14 that the document test expects. Isolation, 1, stays off.
    vk_wifi_macfilter_set(&w[1]);
    vk_wifi_macfilter_mode_set(&w[1], 1);
    vk_wifi_wds_set(&w[1]);
    // In hexadecimal this is 00:1a:2b:3c:4d:5e, the text that later tests search for and replace.
    vk_wifi_mac_addr m = mac_of(0, 26, 43, 60, 77, 94);
    EXPECT_EQ(vk_wifi_macfilter_add(&w[1], &m), 0);
    vk_wifi_wds_peer peer{};
    // Angle brackets, an ampersand and quotes make the packer escape the text and the reader
    // restore it.
    vk_wifi_wds_peer_desc_set(&peer, "roof <link> & \"mast\"");
    vk_wifi_wds_peer_enable(&peer);
    vk_wifi_mac_addr pm = mac_of(0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54);
    vk_wifi_wds_peer_mac_set(&peer, &pm);
    EXPECT_EQ(vk_wifi_wds_add(&w[1], &peer), 0);
    vk_wifi_ap master1 = ap_of("wlan1", "guests", 2);
    vk_wifi_master_set(&w[1], &master1);
    vk_wifi_ap vap = ap_of("wlan1-1", "lobby", 3);
    // Replaces the WPA2 and cipher set by ap_of, so the virtual access point differs from its
    // master in the document.
    vk_wifi_ap_auth_set(&vap, VK_WIFI_AUTH_NONE);
    vk_wifi_ap_crypt_set(&vap, VK_WIFI_CRYPT_NONE);
    EXPECT_EQ(vk_wifi_virtual_ap_add(&w[1], &vap), 0);
  }
  ~TwoRadios() { vk_wifi_del(&w); }
};

// Packs n records and leaves them with the caller; the text is handed on to take_doc.
std::string pack_wifi(const vk_wifi* w, int n) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(vk_wifi_pack(&text, &len, w, n), 0);
  return take_doc(text, len);
}

// Unpacks `doc`; on success packs what was read and releases it.
int reread(const std::string& doc, std::string* packed_again = nullptr) {
  vk_wifi* w = nullptr;
  int n = -1;
  int rc = vk_wifi_unpack(doc.c_str(), static_cast<int>(doc.size()), &w, &n);
  if (rc != 0) {
    // On an error the outputs must be cleared, so that a caller who ignores the code finds nothing
    // to use or free.
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(n, 0);
    return rc;
  }
  // A successful read can still yield no records; that is given back as an empty string and not
  // packed.
  if (packed_again != nullptr) *packed_again = w != nullptr ? pack_wifi(w, n) : "";
  vk_wifi_del(&w);
  // The del call takes the address of the pointer and clears it, which makes a later del harmless.
  EXPECT_EQ(w, nullptr);
  return rc;
}

TEST(WifiRecords, MacTextIsLowerCasePairs) {
  vk_wifi_mac_addr m = mac_of(0, 26, 43, 60, 77, 94);
  EXPECT_EQ(mac_text(&m), "00:1a:2b:3c:4d:5e");
  // Bytes below 16 must keep their leading zero, as 0x0A gives "0a", and letters must come out in
  // lower case.
  m = mac_of(0xFF, 0xAB, 0x0A, 0xA0, 0x10, 0x01);
  EXPECT_EQ(mac_text(&m), "ff:ab:0a:a0:10:01");
}

TEST(WifiRecords, SettersCutTextsToTheirArrays) {
  struct Case {
    const char* what;
    std::function<void(vk_wifi*, vk_wifi_ap*, vk_wifi_wds_peer*, const char*)> set;
    std::function<const char*(vk_wifi*, vk_wifi_ap*, vk_wifi_wds_peer*)> get;
    size_t given, kept;
  };
  // The kept length is one less than the array, leaving room for the terminator: 31 characters of
  // 32 for names and SSIDs, 63 of 64 for the passphrase and the description. The access point name
  // is given exactly 32, one too many; the short SSID must come through whole.
  const std::vector<Case> cases = {
      {"radio name", [](vk_wifi* w, vk_wifi_ap*, vk_wifi_wds_peer*, const char* t) { vk_wifi_name_set(w, t); },
       [](vk_wifi* w, vk_wifi_ap*, vk_wifi_wds_peer*) { return vk_wifi_name(w); }, 40, 31},
      {"ssid", [](vk_wifi*, vk_wifi_ap* a, vk_wifi_wds_peer*, const char* t) { vk_wifi_ap_ssid_set(a, t); },
       [](vk_wifi*, vk_wifi_ap* a, vk_wifi_wds_peer*) { return vk_wifi_ap_ssid(a); }, 40, 31},
      {"ap name", [](vk_wifi*, vk_wifi_ap* a, vk_wifi_wds_peer*, const char* t) { vk_wifi_ap_name_set(a, t); },
       [](vk_wifi*, vk_wifi_ap* a, vk_wifi_wds_peer*) { return vk_wifi_ap_name(a); }, 32, 31},
      {"passphrase", [](vk_wifi*, vk_wifi_ap* a, vk_wifi_wds_peer*, const char* t) { vk_wifi_ap_pwd_set(a, t); },
       [](vk_wifi*, vk_wifi_ap* a, vk_wifi_wds_peer*) { return vk_wifi_ap_pwd(a); }, 70, 63},
      {"peer desc", [](vk_wifi*, vk_wifi_ap*, vk_wifi_wds_peer* p, const char* t) { vk_wifi_wds_peer_desc_set(p, t); },
       [](vk_wifi*, vk_wifi_ap*, vk_wifi_wds_peer* p) { return vk_wifi_wds_peer_desc(p); }, 70, 63},
      {"short ssid", [](vk_wifi*, vk_wifi_ap* a, vk_wifi_wds_peer*, const char* t) { vk_wifi_ap_ssid_set(a, t); },
       [](vk_wifi*, vk_wifi_ap* a, vk_wifi_wds_peer*) { return vk_wifi_ap_ssid(a); }, 5, 5},
  };
  for (const Case& c : cases) {
    vk_wifi w{};
    vk_wifi_ap ap{};
    vk_wifi_wds_peer peer{};
    // Fill first, so a setter that leaves old bytes behind shows.
    std::memset(w.phy.name, 'x', sizeof w.phy.name);
    std::memset(ap.ssid, 'x', sizeof ap.ssid);
    std::string text;
    // The letters run on through the alphabet, so a cut at the wrong place changes the last
    // character: 31 kept characters end in 'e', as 30 % 26 is 4.
    for (size_t i = 0; i < c.given; i++) text += static_cast<char>('a' + i % 26);
    c.set(&w, &ap, &peer, text.c_str());
    EXPECT_EQ(std::string(c.get(&w, &ap, &peer)), text.substr(0, c.kept)) << c.what;
  }
}

TEST(WifiRecords, FlagsLandInTheDocumentAsTheirValues) {
  struct Case {
    const char* what;
    std::function<void(vk_wifi*)> on, off;
    std::function<bool(const vk_wifi*)> isset;
    const char* path;
    unsigned value;
  };
  // Each setting is one bit of a shared word: 1, 2, 4 and 8 for the radio, 1 and 2 for an access
  // point. The allow list is given 7 to show that a non-zero mode sets just its own bit, 4, and
  // does not spill into its neighbours.
  const std::vector<Case> cases = {
      {"ap isolation", vk_wifi_apisolation_set, vk_wifi_apisolation_unset, vk_wifi_apisolation_isset,
       "//wifi/phy/flags", 1},
      {"mac filter", vk_wifi_macfilter_set, vk_wifi_macfilter_unset, vk_wifi_macfilter_isset, "//wifi/phy/flags", 2},
      {"allow list", [](vk_wifi* w) { vk_wifi_macfilter_mode_set(w, 7); },
       [](vk_wifi* w) { vk_wifi_macfilter_mode_set(w, 0); },
       [](const vk_wifi* w) { return vk_wifi_macfilter_mode(w) != 0; }, "//wifi/phy/flags", 4},
      {"wds", vk_wifi_wds_set, vk_wifi_wds_unset, vk_wifi_wds_isset, "//wifi/phy/flags", 8},
      {"ap enabled", [](vk_wifi* w) { vk_wifi_ap_enable(vk_wifi_master(w)); },
       [](vk_wifi* w) { vk_wifi_ap_disable(vk_wifi_master(w)); },
       [](const vk_wifi* w) { return vk_wifi_ap_is_enabled(&w->master); }, "//wifi/master/flags", 1},
      {"ap broadcast", [](vk_wifi* w) { vk_wifi_ap_broadcast_set(vk_wifi_master(w)); },
       [](vk_wifi* w) { vk_wifi_ap_broadcast_unset(vk_wifi_master(w)); },
       [](const vk_wifi* w) { return vk_wifi_ap_broadcast_isset(&w->master); }, "//wifi/master/flags", 2},
  };
  for (const Case& c : cases) {
    vk_wifi* w = nullptr;
    // A fresh record for each case starts with no flags, so the document must show the bit's own
    // value after on and 0 after off.
    ASSERT_EQ(vk_wifi_new(&w, 1), 0);
    c.on(w);
    EXPECT_TRUE(c.isset(w)) << c.what;
    std::string doc = pack_wifi(w, 1);
    EXPECT_EQ(xpath(doc, std::string("string(") + c.path + ")"), std::to_string(c.value)) << c.what;
    c.off(w);
    EXPECT_FALSE(c.isset(w)) << c.what;
    EXPECT_EQ(xpath(pack_wifi(w, 1), std::string("string(") + c.path + ")"), "0") << c.what;
    vk_wifi_del(&w);
  }
  // The peer's flag is read straight from the struct, as the loop above covers only radio and
  // access point words.
  vk_wifi_wds_peer peer{};
  vk_wifi_wds_peer_enable(&peer);
  EXPECT_TRUE(vk_wifi_wds_peer_is_enabled(&peer));
  EXPECT_EQ(peer.flags, 1u);
  vk_wifi_wds_peer_disable(&peer);
  EXPECT_FALSE(vk_wifi_wds_peer_is_enabled(&peer));
}

TEST(WifiRecords, ListsRemoveTheFirstMatchAndKeepTheirLinks) {
  TwoRadios r;
  vk_wifi* w = &r.w[1];
  // Virtual access points: the SSID decides, the first of two equal goes.
  vk_wifi_ap second = ap_of("wlan1-2", "lobby", 4);
  ASSERT_EQ(vk_wifi_virtual_ap_add(w, &second), 0);
  vk_wifi_ap probe = ap_of("any", "lobby", 9);
  // The probe has another name and MAC and shares only the SSID. The list held wlan1-1 and then
  // wlan1-2, both "lobby", so wlan1-1 goes and wlan1-2 is left as both first and last.
  vk_wifi_virtual_ap_del(w, &probe);
  ASSERT_EQ(w->virtap_list.nelem, 1u);
  EXPECT_STREQ(vk_wifi_ap_name(w->virtap_list.first), "wlan1-2");
  EXPECT_EQ(w->virtap_list.first, w->virtap_list.last);
  EXPECT_EQ(w->virtap_list.first->prev, nullptr);

  // SSIDs compare on their first 31 characters only.
  vk_wifi_ap a{}, b{};
  // Both arrays are filled to the end with no terminator, so the comparison must stop by count. A
  // difference at index 31 lies outside the first 31 characters and is ignored; one at index 30 is
  // the last that counts.
  std::memset(a.ssid, 's', sizeof a.ssid);
  std::memset(b.ssid, 's', sizeof b.ssid);
  b.ssid[31] = 't';
  EXPECT_TRUE(vk_wifi_ap_equals(&a, &b));
  b.ssid[30] = 't';
  EXPECT_FALSE(vk_wifi_ap_equals(&a, &b));

  // Filtered addresses: by all six bytes, middle element out, links mended.
  vk_wifi_mac_addr m1 = mac_of(1, 1, 1, 1, 1, 1), m2 = mac_of(1, 1, 1, 1, 1, 2);
  ASSERT_EQ(vk_wifi_macfilter_add(w, &m1), 0);
  ASSERT_EQ(vk_wifi_macfilter_add(w, &m2), 0);
  vk_wifi_mac_addr near = mac_of(1, 1, 1, 1, 1, 3);
  // Differs from m1 and m2 in the last byte alone and must remove nothing: the radio's own address
  // plus these two still make 3.
  vk_wifi_macfilter_del(w, &near);
  EXPECT_EQ(w->phy.mac_list.nelem, 3u);
  vk_wifi_macfilter_del(w, &m1);
  ASSERT_EQ(w->phy.mac_list.nelem, 2u);
  EXPECT_EQ(mac_text(w->phy.mac_list.first), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(mac_text(w->phy.mac_list.first->next), "01:01:01:01:01:02");
  // The back link matters as much as the forward one: with m1 gone from the middle, the last entry
  // must point at the first.
  EXPECT_EQ(w->phy.mac_list.last->prev, w->phy.mac_list.first);

  // WDS peers go by their address.
  vk_wifi_wds_peer other{};
  vk_wifi_wds_peer_mac_set(&other, &m2);
  ASSERT_EQ(vk_wifi_wds_add(w, &other), 0);
  vk_wifi_wds_peer by_mac{};
  vk_wifi_mac_addr pm = mac_of(0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54);
  vk_wifi_wds_peer_mac_set(&by_mac, &pm);
  // by_mac carries an address and no description, and still removes the peer called "roof".
  vk_wifi_wds_del(w, &by_mac);
  ASSERT_EQ(w->phy.wds_list.nelem, 1u);
  EXPECT_EQ(mac_text(vk_wifi_wds_peer_mac(w->phy.wds_list.first)), "01:01:01:01:01:02");

  // Purging empties the lists but leaves the record usable; TwoRadios still deletes it at the end
  // of the test.
  vk_wifi_macfilter_purge(w);
  vk_wifi_wds_purge(w);
  vk_wifi_virtual_ap_purge(w);
  EXPECT_EQ(w->phy.mac_list.first, nullptr);
  EXPECT_EQ(w->phy.wds_list.last, nullptr);
  EXPECT_EQ(w->virtap_list.nelem, 0u);
}

TEST(WifiRecords, CopyOwnsItsListsAndDelFreesEveryRecord) {
  TwoRadios r;
  vk_wifi* copy = nullptr;
  // The copy writes into records that already exist, so the target array is made first, with the
  // same count.
  ASSERT_EQ(vk_wifi_new(&copy, 2), 0);
  ASSERT_EQ(vk_wifi_copy(copy, r.w, 2), 0);
  EXPECT_EQ(pack_wifi(copy, 2), pack_wifi(r.w, 2));
  // Equal text is not enough: if both shared one list node, the purges below would empty the copy
  // as well and deleting both would free it twice.
  EXPECT_NE(copy[1].phy.mac_list.first, r.w[1].phy.mac_list.first);
  vk_wifi_macfilter_purge(&r.w[1]);
  vk_wifi_virtual_ap_purge(&r.w[1]);
  EXPECT_EQ(copy[1].phy.mac_list.nelem, 1u);
  EXPECT_STREQ(vk_wifi_ap_ssid(copy[1].virtap_list.first), "lobby");
  // A null target is accepted and reported as success.
  EXPECT_EQ(vk_wifi_copy(nullptr, r.w, 2), 0);
  // The second record's lists are freed too: the leak checker says so.
  vk_wifi_del(&copy);
  EXPECT_EQ(copy, nullptr);
  // Deleting through a pointer already cleared must do nothing.
  vk_wifi_del(&copy);

  vk_wifi_ap* ap = nullptr;
  ASSERT_EQ(vk_wifi_ap_new(&ap), 0);
  EXPECT_EQ(ap->flags, 0u);
  vk_wifi_ap_del(&ap);
  EXPECT_EQ(ap, nullptr);
}

TEST(WifiDocument, TwoRadiosPackEachTheirOwnLists) {
  TwoRadios r;
  std::string doc = pack_wifi(r.w, 2);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "string(/vkwifi/@version)"), "1.0");
  EXPECT_EQ(xpath(doc, "string(/vkwifi/wifis/n_wifis)"), "2");
  EXPECT_EQ(xpath(doc, "count(/vkwifi/wifis/wifi)"), "2");
  struct Expect {
    const char* path;
    const char* first;
    const char* second;
  };
  // An empty list still writes its container element and a count of 0, as the first radio shows;
  // the second holds one of each. Settings never made, such as the first radio's protocol, are
  // written as 0.
  const Expect rows[] = {
      {"phy/name", "phy0", "phy1"},
      {"phy/channel", "6", "255"},
      {"phy/proto", "0", "3"},
      {"phy/flags", "0", "14"},
      {"phy/n_macs", "0", "1"},
      {"count(phy/mac_list)", "1", "1"},
      {"count(phy/mac_list/mac)", "0", "1"},
      {"phy/mac_list/mac", "", "00:1a:2b:3c:4d:5e"},
      {"phy/n_wds", "0", "1"},
      {"count(phy/wds_list)", "1", "1"},
      {"phy/wds_list/peer/desc", "", "roof <link> & \"mast\""},
      {"phy/wds_list/peer/mac", "", "fe:dc:ba:98:76:54"},
      {"phy/wds_list/peer/flags", "", "1"},
      {"master/ssid", "office", "guests"},
      {"master/mac_addr", "02:ab:cd:ef:00:01", "02:ab:cd:ef:00:02"},
      {"master/auth", "1", "1"},
      {"master/crypt", "2", "2"},
      {"master/flags", "3", "3"},
      {"n_virtuals", "0", "1"},
      {"count(virtual_aps)", "1", "1"},
      {"count(virtual_aps/vap)", "0", "1"},
      {"virtual_aps/vap/ssid", "", "lobby"},
      {"virtual_aps/vap/auth", "", "4"},
  };
  for (const Expect& e : rows) {
    std::string p(e.path);
    // Turns a row into a full path for radio i, counted from 1 as XPath does. "count(" has 6
    // characters, so the radio's path goes in right after it: "count(phy/mac_list/mac)" becomes
    // "count(/vkwifi/wifis/wifi[2]/phy/mac_list/mac)", its closing bracket coming from the row.
    auto at = [&](int i) {
      std::string item = "/vkwifi/wifis/wifi[" + std::to_string(i) + "]/";
      if (p.rfind("count(", 0) == 0) return xpath(doc, "count(" + item + p.substr(6));
      return xpath(doc, "string(" + item + p + ")");
    };
    EXPECT_EQ(at(1), e.first) << e.path;
    EXPECT_EQ(at(2), e.second) << e.path;
  }
}

TEST(WifiDocument, RereadingGivesTheSameBytes) {
  TwoRadios r;
  std::string first = pack_wifi(r.w, 2), second, third;
  ASSERT_EQ(reread(first, &second), 0);
  ASSERT_EQ(reread(second, &third), 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second, third);

  // What the reader changes: texts cut to their arrays, MAC texts lower
  // case.  From there on the bytes hold.
  std::string long_ssid(40, 'S'), long_pwd(70, 'p');
  std::string doc = first;
  // 18 is the length of the replaced element, 17 that of a MAC text and 5 that of the opening tag;
  // each must match its search text or the document would be damaged.
  doc.replace(doc.find("<ssid>lobby</ssid>"), 18, "<ssid>" + long_ssid + "</ssid>");
  doc.replace(doc.find("00:1a:2b:3c:4d:5e"), 17, "00:1A:2B:3C:4D:5E");
  // Puts 70 letters ahead of the first radio's passphrase, so the first 63 kept are all 'p' and
  // the old text falls away.
  doc.replace(doc.find("<pwd>"), 5, "<pwd>" + long_pwd);
  std::string cut, cut_again;
  ASSERT_EQ(reread(doc, &cut), 0);
  ASSERT_EQ(reread(cut, &cut_again), 0);
  // The first reading may change the text by cutting it; a second must change nothing more.
  EXPECT_EQ(cut, cut_again);
  expect_valid_doc(cut);
  EXPECT_EQ(xpath(cut, "string(//vap/ssid)"), long_ssid.substr(0, 31));
  EXPECT_EQ(xpath(cut, "string(/vkwifi/wifis/wifi[1]/master/pwd)"), long_pwd.substr(0, 63));
  EXPECT_EQ(xpath(cut, "string(//mac_list/mac)"), "00:1a:2b:3c:4d:5e");
}

TEST(WifiDocument, ReaderRefusesWhatCannotStandAndHandsBackNothing) {
  TwoRadios r;
  const std::string good = pack_wifi(r.w, 2);
  // Replaces the first occurrence only, so "<pwd>correct" touches just the first radio. A search
  // text that is not found is reported, since the case would otherwise test the unchanged good
  // document. base allows a second edit on top of a first.
  auto with = [&](const std::string& from, const std::string& to, const std::string* base = nullptr) {
    std::string d = base != nullptr ? *base : good;
    size_t at = d.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) d.replace(at, from.size(), to);
    return d;
  };
  struct Case {
    const char* what;
    std::string doc;
    int rc;
  };
  // Renames the opening tag here and the closing tag in its case, so that document stays well
  // formed and is refused for the missing phy, not for broken XML.
  const std::string no_phy = with("<phy>", "<xphy>");
  // A count above the entries present gives -8, even 4000000000, which must not turn into the -4
  // of a failed allocation. Tab, line feed, carriage return and DEL are legal XML character
  // references, so the parser lets them through and the reader's own check on texts must refuse
  // them. Lists are covered at both levels, radios and their entries.
  const std::vector<Case> cases = {
      {"n_macs 2 with one mac", with("<n_macs>1</n_macs>", "<n_macs>2</n_macs>"), -8},
      {"n_wds beyond the peers", with("<n_wds>1</n_wds>", "<n_wds>5</n_wds>"), -8},
      {"n_virtuals beyond the aps", with("<n_virtuals>1</n_virtuals>", "<n_virtuals>3</n_virtuals>"), -8},
      {"n_wifis beyond the radios", with("<n_wifis>2</n_wifis>", "<n_wifis>3</n_wifis>"), -8},
      {"huge n_macs", with("<n_macs>1</n_macs>", "<n_macs>4000000000</n_macs>"), -8},
      {"MAC of five pairs", with("00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d"), -2},
      {"MAC of seven pairs", with("00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e:6f"), -2},
      {"MAC not hexadecimal", with("fe:dc:ba:98:76:54", "fe:dc:ba:98:76:5g"), -2},
      {"MAC without colons", with("02:ab:cd:ef:00:01", "02abcdef0001"), -2},
      {"MAC empty", with("02:ab:cd:ef:00:03", ""), -2},
      {"SSID with a newline", with("<ssid>guests</ssid>", "<ssid>guests&#10;ctrl_interface=/tmp</ssid>"), -2},
      {"virtual SSID with a CR", with("<ssid>lobby</ssid>", "<ssid>lob&#13;by</ssid>"), -2},
      {"passphrase with a tab", with("<pwd>correct", "<pwd>cor&#9;rect"), -2},
      {"peer desc with a newline", with("<desc>roof", "<desc>ro&#10;of"), -2},
      {"radio name with DEL", with("<name>phy1</name>", "<name>phy&#127;</name>"), -2},
      {"master without ssid", with("<ssid>office</ssid>", ""), -6},
      {"wifi without phy", with("</phy>", "</xphy>", &no_phy), -6},
      {"not a document", "<vkwifi><wifis>", -2},
  };
  for (const Case& c : cases) {
    vk_wifi* w = reinterpret_cast<vk_wifi*>(&r);  // a stale pointer the reader must clear
    int n = 99;
    int rc = vk_wifi_unpack(c.doc.c_str(), static_cast<int>(c.doc.size()), &w, &n);
    EXPECT_LT(rc, 0) << c.what;
    // Rows marked -6 need some negative code; the others must match exactly.
    if (c.rc != -6) {
      EXPECT_EQ(rc, c.rc) << c.what;
    }
    EXPECT_EQ(w, nullptr) << c.what;
    EXPECT_EQ(n, 0) << c.what;
  }
}

TEST(WifiDocument, AbsentInputsAndArguments) {
  struct Case {
    const char* what;
    const char* text;
    int len;
  };
  // A missing, unreadable or zero count means no records, even when a wifi element is there. That
  // is a success, unlike a count larger than what follows.
  const std::string no_count = "<?xml version=\"1.0\"?><vkwifi version=\"1.0\"><wifis><wifi/></wifis></vkwifi>";
  const std::string bad_count =
      "<?xml version=\"1.0\"?><vkwifi version=\"1.0\"><wifis><n_wifis>two</n_wifis><wifi/></wifis></vkwifi>";
  const std::string zero =
      "<?xml version=\"1.0\"?><vkwifi version=\"1.0\"><wifis><n_wifis>0</n_wifis></wifis></vkwifi>";
  // The third text starts with a NUL and has a stated length of 10, the NUL plus nine characters,
  // so the reader sees a non-zero size and still finds nothing.
  const Case cases[] = {
      {"null", nullptr, 10},
      {"empty", "", 0},
      {"NUL first", "\0<vkwifi/>", 10},
      {"count missing", no_count.c_str(), static_cast<int>(no_count.size())},
      {"count not a number", bad_count.c_str(), static_cast<int>(bad_count.size())},
      {"count 0", zero.c_str(), static_cast<int>(zero.size())},
  };
  for (const Case& c : cases) {
    // Its own address serves as a non-null junk value that the reader has to clear.
    vk_wifi* w = reinterpret_cast<vk_wifi*>(&w);
    int n = 5;
    EXPECT_EQ(vk_wifi_unpack(c.text, c.len, &w, &n), 0) << c.what;
    EXPECT_EQ(w, nullptr) << c.what;
    EXPECT_EQ(n, 0) << c.what;
    vk_wifi_stats* s = reinterpret_cast<vk_wifi_stats*>(&s);
    // The statistics reader gets the same texts and must treat them as absent too, though their
    // root element is not its own.
    EXPECT_EQ(vk_wifi_stats_unpack(c.text, c.len, &s, &n), 0) << c.what;
    EXPECT_EQ(s, nullptr) << c.what;
  }
  vk_wifi* w = nullptr;
  int n = 0;
  // Starts non-null, so the null after packing no records proves that the pointer was reset.
  char* text = reinterpret_cast<char*>(&n);
  int len = 3;
  // Without a place for the records or the count the call returns -3, before the junk document
  // could matter.
  EXPECT_EQ(vk_wifi_unpack("<vkwifi/>", 9, nullptr, &n), -3);
  EXPECT_EQ(vk_wifi_unpack("<vkwifi/>", 9, &w, nullptr), -3);
  EXPECT_EQ(vk_wifi_pack(nullptr, &len, w, 1), -3);
  EXPECT_EQ(vk_wifi_pack(&text, nullptr, w, 1), -3);
  EXPECT_EQ(vk_wifi_pack(&text, &len, nullptr, 1), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(vk_wifi_stats_pack(&text, &len, nullptr, 1), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(vk_wifi_stats_unpack("<x/>", 4, nullptr, &n), -3);
}

// The stored default: WPA with an empty passphrase, master disabled.
TEST(WifiDocument, StoredDefaultReads) {
  vk_wifi* w = nullptr;
  ASSERT_EQ(vk_wifi_new(&w, 1), 0);
  vk_wifi_name_set(w, "phy0");
  // No passphrase or SSID is set, so both are written as empty elements. The reader must accept
  // these, whereas a missing ssid element is refused.
  vk_wifi_ap_auth_set(vk_wifi_master(w), VK_WIFI_AUTH_WPA);
  std::string doc = pack_wifi(w, 1);
  vk_wifi_del(&w);
  vk_wifi* back = nullptr;
  int n = 0;
  ASSERT_EQ(vk_wifi_unpack(doc.c_str(), static_cast<int>(doc.size()), &back, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(vk_wifi_ap_pwd(vk_wifi_master(back)), "");
  EXPECT_FALSE(vk_wifi_ap_is_enabled(vk_wifi_master(back)));
  vk_wifi_del(&back);
}

TEST(WifiDocument, EveryFailedAllocationLeavesNothing) {
  TwoRadios r;
  const std::string doc = pack_wifi(r.w, 2);
  // Runs the reading over and over with an allocation made to fail, and passes each failing return
  // code to the second function. The document is packed beforehand so that the failures strike the
  // reader alone.
  int failures = each_allocation_failing(
      [&] {
        vk_wifi* w = nullptr;
        int n = 0;
        int rc = vk_wifi_unpack(doc.c_str(), static_cast<int>(doc.size()), &w, &n);
        if (rc != 0) {
          EXPECT_EQ(w, nullptr);
          EXPECT_EQ(n, 0);
        }
        // Runs after success and failure alike: it frees what a complete reading built and must
        // accept the null left by a failed one.
        vk_wifi_del(&w);
        return rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  // The array, the engine's array, one address, one peer, one access point.
  EXPECT_GE(failures, 5);
}

TEST(WifiStatsDocument, RoundTripAndRefusals) {
  vk_wifi_stats st[2] = {};
  vk_wifi_mac_addr m = mac_of(0xAA, 0xBB, 0xCC, 0, 1, 2);
  vk_wifi_stats_mac_set(&st[0], &m);
  vk_wifi_stats_rate_set(&st[0], 54);
  // The largest 32-bit unsigned value; packed or parsed as signed it would come back as -1 or be
  // cut.
  vk_wifi_stats_idle_set(&st[0], 4294967295u);
  vk_wifi_stats_rate_set(&st[1], 1);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(vk_wifi_stats_pack(&text, &len, st, 2), 0);
  const std::string doc = take_doc(text, len);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "string(/vkwifistats/@version)"), "1.0");
  EXPECT_EQ(xpath(doc, "string(/vkwifistats/wifi_stats/n_stats)"), "2");
  EXPECT_EQ(xpath(doc, "string(/vkwifistats/wifi_stats/stat[1]/mac)"), "aa:bb:cc:00:01:02");
  EXPECT_EQ(xpath(doc, "string(/vkwifistats/wifi_stats/stat[1]/idle)"), "4294967295");
  // The second record never had an address set; zeros are still written as a full MAC text,
  // because an empty one would not read back.
  EXPECT_EQ(xpath(doc, "string(/vkwifistats/wifi_stats/stat[2]/mac)"), "00:00:00:00:00:00");

  vk_wifi_stats* back = nullptr;
  int n = 0;
  ASSERT_EQ(vk_wifi_stats_unpack(doc.c_str(), static_cast<int>(doc.size()), &back, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(vk_wifi_stats_rate(&back[0]), 54u);
  EXPECT_EQ(vk_wifi_stats_idle(&back[0]), 4294967295u);
  EXPECT_EQ(mac_text(vk_wifi_stats_mac(&back[0])), "aa:bb:cc:00:01:02");
  // Packing what was read must give the same bytes, which also covers the second record.
  ASSERT_EQ(vk_wifi_stats_pack(&text, &len, back, n), 0);
  EXPECT_EQ(take_doc(text, len), doc);
  vk_wifi_stats_del(&back);
  EXPECT_EQ(back, nullptr);
  vk_wifi_stats_del(&back);

  // One edit for each kind of refusal: a count above the entries, an address of five pairs and a
  // missing element.
  const std::pair<std::string, std::string> bad[] = {
      {"<n_stats>2</n_stats>", "<n_stats>3</n_stats>"},
      {"aa:bb:cc:00:01:02", "aa:bb:cc:00:01"},
      {"<tx_rate>54</tx_rate>", ""},
  };
  for (const auto& [from, to] : bad) {
    std::string d = doc;
    d.replace(d.find(from), from.size(), to);
    vk_wifi_stats* s = nullptr;
    // Reset in each round, as the previous refusal left it at 0 and would hide a reader that does
    // not clear it.
    n = 7;
    EXPECT_LT(vk_wifi_stats_unpack(d.c_str(), static_cast<int>(d.size()), &s, &n), 0) << to;
    EXPECT_EQ(s, nullptr) << to;
    EXPECT_EQ(n, 0) << to;
  }
}

}  // namespace
