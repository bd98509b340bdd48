// The proxy VLAN gateways: their gzip container (read back by gzip and
// xmllint) and kernel table 56 as the kernel stand-in holds it after a save
// and a refresh.
#include "modules/vlangw/clfwvlangw.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kernel/kernelstandin.h"
#include "records/engine/recmem.h"
#include "runtime/sys/vkfile.h"
#include "store/kernel/fwclcarg.h"
#include "support/modfix.h"
#include "support/testroot.h"

namespace {

namespace fs = std::filesystem;

using Gw = std::pair<std::string, vku16>;  // dotted address, VLAN

// Owns a list built from (address, VLAN) pairs.
struct List {
  proxy_vlan_gateway_list l{};
  explicit List(const std::vector<Gw>& v) {
    for (const Gw& g : v) {
      auto* n = static_cast<proxy_vlan_gateway*>(rec_calloc(1, sizeof(proxy_vlan_gateway)));
      n->gateway = inet_addr(g.first.c_str());
      n->vlan_id = g.second;
      n->prev = l.last;
      (l.last != nullptr ? l.last->next : l.first) = n;
      l.last = n;
    }
  }
  ~List() { clfwvlan_free_gw(&l); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;
};

std::vector<Gw> gateways(const proxy_vlan_gateway_list& l) {
  std::vector<Gw> v;
  for (const proxy_vlan_gateway* g = l.first; g != nullptr; g = g->next) {
    in_addr a{g->gateway};
    v.emplace_back(inet_ntoa(a), g->vlan_id);
  }
  return v;
}

class VlanGw : public ::testing::Test {
 protected:
  void SetUp() override {
    fw_close();
    root.write("/vekmar/config/firewall/.keep", "");
    ASSERT_EQ(kernel.start(root.path()), 0);
  }
  void TearDown() override {
    fw_close();
    kernel.stop();
  }

  // Table 56 as the kernel holds it: each entry's gateway node, appended.
  std::vector<Gw> table() const {
    std::vector<Gw> v;
    for (const KernelEntry& e : kernel.table(kVlanGwTable)) {
      EXPECT_EQ(e.operador, 0xFFFFFFFFu);
      const auto it = e.refs.find(16);  // the node's address in the request's data
      if (it == e.refs.end() || it->second.size() != sizeof(proxy_vlan_gateway)) {
        ADD_FAILURE() << "no gateway node";
        continue;
      }
      proxy_vlan_gateway g;
      std::memcpy(&g, it->second.data(), sizeof g);
      in_addr a{g.gateway};
      v.emplace_back(inet_ntoa(a), g.vlan_id);
    }
    return v;
  }
  size_t flushes() const { return kernel.requests_of(FW_IOC_FLUSH, kVlanGwTable).size(); }

  TestRoot root;
  KernelStandIn kernel;
};

TEST_F(VlanGw, SaveFlushesTheTableAndFillsItInListOrder) {
  AdminLock admin(root);
  const std::vector<Gw> want = {{"10.0.0.1", 5}, {"192.168.7.254", 4094}, {"10.0.0.3", 6}};
  List list(want);
  ASSERT_EQ(clfwvlan_save_gw(&list.l, admin.lock()), 0);
  EXPECT_EQ(table(), want);
  EXPECT_EQ(flushes(), 1u);
  EXPECT_TRUE(AdminLock::logged(CONFL_VLAN_GATEWAY));
  expect_gz_doc(root / kVlanGwFile);
  EXPECT_EQ(fs::status(root / kVlanGwFile).permissions(), fs::perms(0640));

  List back({});
  ASSERT_EQ(clfwvlan_load_gw(&back.l), 0);
  EXPECT_EQ(gateways(back.l), want);

  // Saved again in another order: the table holds only the new order.
  const std::vector<Gw> again = {want[2], want[0]};
  List second(again);
  ASSERT_EQ(clfwvlan_save_gw(&second.l, admin.lock()), 0);
  EXPECT_EQ(table(), again);

  // An empty list: an empty document, the table flushed, nothing sent.
  List none({});
  ASSERT_EQ(clfwvlan_save_gw(&none.l, admin.lock()), 0);
  EXPECT_TRUE(table().empty());
  expect_gz_doc(root / kVlanGwFile);

  // A refused change log: saved, the kernel not touched.
  ASSERT_EQ(clfwvlan_save_gw(&list.l, 0), 0);
  kernel.clear_requests();
  EXPECT_EQ(clfwvlan_save_gw(&second.l, admin.wrong()), CLFWVLAN_CHANGELOG);
  EXPECT_EQ(table(), want);
  EXPECT_TRUE(kernel.requests().empty());
  ASSERT_EQ(clfwvlan_load_gw(clfwvlan_free_gw(&back.l)), 0);
  EXPECT_EQ(gateways(back.l), again);
}

TEST_F(VlanGw, RefreshLoadsAStoredListAndLeavesTheTableOtherwise) {
  List list({{"10.0.0.1", 5}, {"10.0.0.2", 7}});
  ASSERT_EQ(clfwvlan_save_gw(&list.l, 0), 0);
  const std::vector<Gw> loaded = table();
  ASSERT_EQ(loaded.size(), 2u);

  const std::string path = root / kVlanGwFile;
  List empty({});
  char* doc = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_vlan_gw(&doc, &len, &empty.l), 0);
  const std::string empty_doc(doc, static_cast<size_t>(len));
  std::free(doc);
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
  } cases[] = {{"no file", nullptr}, {"an empty list", empty_doc.c_str()}};
  for (const Case& k : cases) {
    if (k.content != nullptr)
      ASSERT_EQ(save_gz_file(path.c_str(), path.c_str(), 0640, k.content, static_cast<int>(std::strlen(k.content))), 0);
    else
      fs::remove(path);
    kernel.clear_requests();
    EXPECT_EQ(clfwvlan_refresh_gw(), 0) << k.what;
    EXPECT_TRUE(kernel.requests().empty()) << k.what;
    EXPECT_EQ(table(), loaded) << k.what;
  }

  // A stored list is loaded afresh, as after the module was reloaded.
  ASSERT_EQ(clfwvlan_save_gw(&list.l, 0), 0);
  fw_flush_tabela(kVlanGwTable);
  EXPECT_EQ(clfwvlan_refresh_gw(), 0);
  EXPECT_EQ(table(), loaded);

  // A damaged file is an unpack error and leaves the table alone.
  ASSERT_EQ(save_gz_file(path.c_str(), path.c_str(), 0640, "<data>", 6), 0);
  kernel.clear_requests();
  EXPECT_EQ(clfwvlan_refresh_gw(), CLFWVLAN_UNPACK);
  EXPECT_TRUE(kernel.requests().empty());
}

TEST_F(VlanGw, AFailingKernelRequestEndsTheLoad) {
  List list({{"10.0.0.1", 5}, {"10.0.0.2", 7}, {"10.0.0.3", 8}});
  kernel.fail(FW_IOC_INCLUI, kVlanGwTable, ENOMEM);
  EXPECT_EQ(clfwvlan_save_gw(&list.l, 0), -1);
  EXPECT_TRUE(table().empty());
  List back({});
  ASSERT_EQ(clfwvlan_load_gw(&back.l), 0);  // the file is saved all the same
  EXPECT_EQ(gateways(back.l).size(), 3u);

  kernel.fail(FW_IOC_FLUSH, kVlanGwTable, EIO);
  EXPECT_EQ(clfwvlan_refresh_gw(), -1);
  EXPECT_EQ(clfwvlan_save_gw(nullptr, 0), CLFWVLAN_UNPACK);
}

}  // namespace
