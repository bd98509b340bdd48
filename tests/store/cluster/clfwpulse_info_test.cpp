// The member-information file read under the stamp of the heartbeat status
// that the fwpulsed stand-in shares, and the cluster members it turns into
// host entities of the entity table.
#include "store/cluster/clfwpulse_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fwpulsed/fwpulsedstandin.h"
#include "records/core/entity_doc.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/entity/clfwentity.h"
#include "support/testroot.h"

namespace {

const std::string kInfo = "/vekmar/bin/firewall/run/fwpulsed.info";

template <typename T>
void put(std::string* f, const T& v) {
  f->append(reinterpret_cast<const char*>(&v), sizeof v);
}

struct Member {
  vku32 ip;
  std::vector<std::vector<std::string>> ifs;  // per interface, its addresses
};

void put_addr(std::string* f, const std::string& text) {
  vku8 a[16] = {};
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) {
    a[10] = a[11] = 0xFF;
    inet_pton(AF_INET, text.c_str(), a + 12);
  }
  f->append(reinterpret_cast<const char*>(a), 16);
}

// The file as the heartbeat daemon writes it.
std::string info_file(vku32 stamp, const std::vector<Member>& members) {
  std::string f;
  put(&f, stamp);
  put(&f, static_cast<vki32>(members.size()));
  for (const Member& m : members) {
    fwpulse_info i{};
    i.ip = m.ip;
    // The pointers in the file carry no usable address. Null or non-null tells the reader whether
    // a list follows, so any non-null value will do here, and the reader must replace it with
    // memory of its own.
    i.ip_list = m.ifs.empty() ? nullptr : reinterpret_cast<fwpulse_ip_list*>(0x1);
    i.good_if_list = reinterpret_cast<void*>(0x2);
    put(&f, i);
  }
  // The lists come after the whole block of records, in member order. Each node is followed
  // directly by its 16-byte addresses, and a non-null prox announces another node for the same
  // member.
  for (const Member& m : members) {
    for (size_t k = 0; k < m.ifs.size(); k++) {
      fwpulse_ip_list n{};
      std::snprintf(n.if_name, sizeof n.if_name, "eth%d", static_cast<int>(k % 10));
      n.n_ips = static_cast<vki32>(m.ifs[k].size());
      n.prox = k + 1 < m.ifs.size() ? reinterpret_cast<fwpulse_ip_list*>(0x3) : nullptr;
      put(&f, n);
      for (const std::string& a : m.ifs[k]) put_addr(&f, a);
    }
  }
  return f;
}

class MemberInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pulse.start(root.path()), 0) << std::strerror(errno);
    // The stamp 41 is the one the tests write into their files; a file with any other stamp would
    // be ignored.
    pulse.update([](fwpulse_status& st) { st.conv_t = 41; });
  }
  TestRoot root;
  FwpulsedStandIn pulse;
};

TEST_F(MemberInfo, ReadsMembersWithTheirAddressListsUnderTheStamp) {
  root.write(kInfo, info_file(41, {{htonl(0x0A000001), {{"10.0.0.1", "2001:db8::1"}, {"192.0.2.1"}}},
                                   {htonl(0x0A000002), {}}}));
  fwpulse_info* info = nullptr;
  int n = 0;
  ASSERT_EQ(clfwpulse_get_info(&info, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(info[1].ip_list, nullptr);
  // The file held a non-null value in this field. It must come back null, since there is no object
  // behind it in this process.
  EXPECT_EQ(info[0].good_if_list, nullptr);
  const fwpulse_ip_list* a = info[0].ip_list;
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->if_name, "eth0");
  ASSERT_EQ(a->n_ips, 2);
  char text[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, a->ips[1], text, sizeof text), "2001:db8::1");
  ASSERT_NE(a->prox, nullptr);
  EXPECT_EQ(a->prox->n_ips, 1);
  EXPECT_EQ(a->prox->prox, nullptr);
  clfwpulse_free_info(info, n);
  // The lists are gone and their pointers cleared, but the array still belongs to the caller, who
  // frees it next.
  EXPECT_EQ(info[0].ip_list, nullptr);
  std::free(info);

  // The daemon rebuilt its view: the file no longer counts.
  pulse.update([](fwpulse_status& st) { st.conv_t = 42; });
  info = reinterpret_cast<fwpulse_info*>(1);
  EXPECT_EQ(clfwpulse_get_info(&info, &n), 0);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(n, 0);
}

// The codes tell how far the reader got: -2 for the stamp and count, -4 for the records, -6 for a
// list node and -8 for its addresses.
TEST_F(MemberInfo, DamagedFilesGiveTheirCodeAndNothing) {
  const std::string good = info_file(41, {{1, {{"10.0.0.1", "10.0.0.2"}}}});
  // Stamp and count take eight bytes, so with one member the first list node starts right behind
  // its record.
  const size_t records_end = 8 + sizeof(fwpulse_info);
  std::string count66 = good;
  vki32 c = 66;
  std::memcpy(&count66[4], &c, 4);
  std::string negative = good;
  c = -1;
  std::memcpy(&negative[4], &c, 4);
  std::string huge_ips = good;
  // At 16 bytes each, this many addresses come to 0x100000000 bytes, which is zero in 32-bit
  // arithmetic. The count must be held against the data that is really left in the file.
  vki32 many = 0x10000000;
  std::memcpy(&huge_ips[records_end + offsetof(fwpulse_ip_list, n_ips)], &many, 4);
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
  } cases[] = {
      {"empty", "", -2},
      {"no count", good.substr(0, 6), -2},
      {"count of 66", count66, -2},
      {"negative count", negative, -2},
      {"records cut", good.substr(0, records_end - 1), -4},
      {"node cut", good.substr(0, records_end + 20), -6},
      {"addresses cut", good.substr(0, good.size() - 1), -8},
      {"address count past the file", huge_ips, -8},
  };
  for (const Case& k : cases) {
    root.write(kInfo, k.bytes);
    // Both outputs start with values that a failed read has to overwrite, so a caller that ignores
    // the code does not find a stray pointer or count.
    fwpulse_info* info = reinterpret_cast<fwpulse_info*>(1);
    int n = 5;
    EXPECT_EQ(clfwpulse_get_info(&info, &n), k.rc) << k.what;
    EXPECT_EQ(info, nullptr) << k.what;
    EXPECT_EQ(n, 0) << k.what;
  }
}

TEST_F(MemberInfo, NoStatusOrNoFileMeansNoMembers) {
  fwpulse_info* info = nullptr;
  int n = 0;
  EXPECT_EQ(clfwpulse_get_info(&info, &n), 0);  // no file
  root.write(kInfo, info_file(41, {{1, {{"10.0.0.1"}}}}));
  // The file is intact, but without the shared status there is no stamp to compare it with, so it
  // counts as no members.
  pulse.stop();
  EXPECT_EQ(clfwpulse_get_info(&info, &n), 0);
  EXPECT_EQ(info, nullptr);
}

// The entity table gains a host for every member address that has none.
TEST_F(MemberInfo, EntityTableNamesClusterMembers) {
  Entity taken{};
  std::strcpy(taken.name, "FW_CL_10.0.0.2-0");
  taken.type = ENT_NETWORK;
  std::strcpy(taken.u.net.ip, "10.7.0.0");
  std::strcpy(taken.u.net.mask, "255.255.0.0");
  Entity mine{};
  std::strcpy(mine.name, "me");
  mine.type = ENT_HOST;
  std::strcpy(mine.u.net.ip, "10.0.0.1");
  char* text = nullptr;
  int len = 0;
  Entity both[2] = {taken, mine};
  ASSERT_EQ(empacota_entidade_ex(&text, &len, both, 2, 1), 0);
  root.write("/vekmar/config/firewall/.keep", "");
  ASSERT_EQ(save_gz_file(vk_root_path(kEntityFile).c_str(), vk_root_path("/vekmar/config/firewall/e.tmp").c_str(), 0640,
                         text, len),
            0);
  RecDoc::_xmlFree(text);
  root.write(kInfo, info_file(41, {{1, {{"10.0.0.1"}}}, {2, {{"10.0.0.2", "2001:db8::2"}}}}));

  Entity* t = nullptr;
  int n = 0;
  ASSERT_EQ(fw_recebe_entity(&t, &n), 0);
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) names.emplace_back(t[i].name);
  // Two stored entities and two generated hosts, in byte order, where capitals sort before small
  // letters. The IPv6 address finds its own name free and keeps the suffix -0.
  EXPECT_EQ(names, (std::vector<std::string>{"FW_CL_10.0.0.2-0", "FW_CL_10.0.0.2-1", "FW_CL_2001:db8::2-0", "me"}));
  const Entity* h = fw_procura_entity_bin(t, n, "FW_CL_10.0.0.2-1");
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->u.net.ip, "10.0.0.2");
  EXPECT_EQ(h->flags, 1);
  libera_entidade(&t, &n);
}

}  // namespace
