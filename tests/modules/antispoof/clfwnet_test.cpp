// Anti-spoofing: the rules' binary store and their load into the kernel's
// interface tables, checked at the kernel stand-in and in the change log.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "modules/antispoof/clfwnet.h"
#include "modules/modfixtures.h"
#include "records/engine/recmem.h"

namespace {

using namespace modfix;

// One rule's 52-byte image as the store lays it out, little-endian.
std::string image(const char* name, int external, int list_size) {
  // Bytes that are not set below stay zero, which pads the name and blanks the fields between it
  // and the list size at offset 48.
  std::string img(52, '\0');
  std::memcpy(img.data(), name, std::strlen(name));
  img[37] = static_cast<char>(external);
  // Copied in the host's byte order, so the image matches the little-endian store on a
  // little-endian machine.
  const vki32 n = list_size;
  std::memcpy(img.data() + 48, &n, 4);
  return img;
}

// Five bytes open the store: the active flag, then the rule count in four bytes. head(1, 2) gives
// 01 02 00 00 00.
std::string head(int flag, int count) {
  std::string h(1, static_cast<char>(flag));
  const vki32 n = count;
  h.append(reinterpret_cast<const char*>(&n), 4);
  return h;
}

// Rules built from (interface, external, names), their lists kept here.
struct RuleSet {
  struct Spec {
    const char* ifent;
    int external;
    std::string list;
  };
  // The rules point into these strings, so the strings must outlive them and stay where they are.
  // A copy of a RuleSet would still point into the lists of its source.
  std::vector<std::string> lists;
  std::vector<NetRule> rules;
  explicit RuleSet(std::vector<Spec> specs) {
    // Without the reserve a growing vector would move its strings, and a short string keeps its
    // characters inside the object, so the pointers already stored in rules would dangle.
    lists.reserve(specs.size());
    for (const Spec& s : specs) {
      lists.push_back(s.list);
      NetRule r{};
      std::snprintf(reinterpret_cast<char*>(r.ifEntity), sizeof r.ifEntity, "%s", s.ifent);
      r.externalIf = static_cast<vki8>(s.external);
      // An empty list is a null pointer with size 0, the same form the store gives when it reads
      // such a rule back.
      r.netEnts = lists.back().empty() ? nullptr : lists.back().data();
      r.netEntsSize = static_cast<vki32>(lists.back().size());
      rules.push_back(r);
    }
  }
  int save(int salva, int lock) const {
    return clfwnet_grava_nets(rules.data(), static_cast<int>(rules.size()), 1, salva, lock);
  }
};

// The interface rules of table 33 as (device, external).
std::vector<std::pair<std::string, int>> if_rules(const KernelStandIn& k) {
  std::vector<std::pair<std::string, int>> v;
  for (const fwcarga_regra_if& r : sent<fwcarga_regra_if>(k, 33)) {
    // strnlen keeps the read inside the device field even if the name fills it without a zero.
    v.emplace_back(std::string(r.iface.if_name, strnlen(r.iface.if_name, sizeof r.iface.if_name)), r.if_externa);
  }
  return v;
}

// The defaulted comparison lets a whole vector of these be compared at once, order included.
struct NetSeen {
  std::string dev;
  vku32 addr, mask;
  bool operator==(const NetSeen&) const = default;
};

// Table 34 in the order of sending, which the tests rely on, with addresses and masks as the
// records hold them.
std::vector<NetSeen> net_rules(const KernelStandIn& k) {
  std::vector<NetSeen> v;
  for (const fwcarga_regra_rede_if& r : sent<fwcarga_regra_rede_if>(k, 34)) {
    v.push_back(
        {std::string(r.iface.if_name, strnlen(r.iface.if_name, sizeof r.iface.if_name)), r.rede.addr, r.rede.mask});
  }
  return v;
}

// inet_addr gives network order; the records are compared in host order.
vku32 ip(const char* text) { return ntohl(inet_addr(text)); }

// Device names differ from entity names so that a test sees whether the name was resolved. The
// group gg is an ordinary group whose member g22 is of the second kind, which reaches the refusal
// through one level of nesting.
void save_entities() {
  save_table({iface("lan", "eth1"), iface("wan", "eth0"), iface("dmz", "eth2"), iface("wan2", "eth3"),
              network("n1", "10.1.0.0", "255.255.0.0"), host("n2", "10.2.0.5"), group("g", {"n1", "n2"}),
              group("g22", {"n1"}, ENT_GROUP_2), group("gg", {"g22"}), service("svc", 0, 80, 80)});
}

class Nets : public ModuleTest {};

TEST_F(Nets, StoreReadsBackAndRewritesToTheSameBytes) {
  save_entities();
  // Each name ends in a zero and one more zero ends the list: 3 + 3 + 1 = 7 bytes, the size given
  // in the image.
  const std::string list = names({"n1", "n2"});
  const std::string file = head(1, 2) + image("lan", 0, 7) + list + image("wan", 1, 0);
  root.write(kNetsFile, file, 0600);

  NetRule* rules = nullptr;
  int count = -1;
  vki8 ativo = 0;
  ASSERT_EQ(clfwnet_recebe_nets(&rules, &count, &ativo), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(ativo, 1);
  EXPECT_STREQ(reinterpret_cast<char*>(rules[0].ifEntity), "lan");
  EXPECT_EQ(rules[0].externalIf, 0);
  ASSERT_EQ(rules[0].netEntsSize, 7);
  // Built with an explicit length, since the list has zeros inside and a plain C string would stop
  // after "n1".
  EXPECT_EQ(std::string(rules[0].netEnts, 7), list);
  EXPECT_EQ(rules[1].externalIf, 1);
  const char* second = rules[1].netEnts;  // packed: no reference to the member
  EXPECT_EQ(second, nullptr);

  // With the old file gone, the bytes compared below can come only from the save.
  std::filesystem::remove(root / kNetsFile);
  ASSERT_EQ(clfwnet_grava_nets(rules, count, ativo, 1, lock_num()), 0);
  EXPECT_EQ(root.read(kNetsFile), file);
  EXPECT_EQ(mode_of(root / kNetsFile), 0600u);
  EXPECT_TRUE(logged(CONFL_ANTI_SPOOFING));
  EXPECT_FALSE(std::filesystem::exists(root / kNetsTemp));
  clfwnet_destroy_nets(&rules, &count);
  EXPECT_EQ(rules, nullptr);
  EXPECT_EQ(count, 0);

  // Use is decided by the names the rules hold: n2 is in a list, while g is not, although its
  // members are. The interfaces are found even though each entity here is typed as a network.
  struct {
    const char* name;
    int used;
  } checks[] = {{"lan", 1}, {"wan", 1}, {"n2", 1}, {"g", 0}, {"dmz", 0}};
  for (const auto& c : checks) {
    Entity e = typed(c.name, ENT_NETWORK);
    EXPECT_EQ(clfwnet_check_ents(&e), c.used) << c.name;
  }
}

TEST(NetsStore, DamagedFilesGiveShortReadAndNoRules) {
  TestRoot root;
  NetRule* rules = nullptr;
  int count = -1;
  vki8 ativo = 1;
  // A store that does not exist is no error: it reads as switched off and without rules. The
  // starting values differ from these so that the call must set them.
  ASSERT_EQ(clfwnet_recebe_nets(&rules, &count, &ativo), 0) << "missing file";
  EXPECT_EQ(rules, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ativo, 0);

  // Offsets for the cuts below: the head ends at 5, the first image at 57 and its list at 64, and
  // the last image ends the file at 116.
  const std::string good = head(1, 2) + image("lan", 0, 7) + names({"n1", "n2"}) + image("wan", 1, 0);
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"cut in the head", good.substr(0, 3)},
      {"cut inside the first image", good.substr(0, 5 + 20)},
      {"cut inside a list", good.substr(0, 5 + 52 + 3)},
      {"cut inside the last image", good.substr(0, good.size() - 1)},
      {"negative count", head(1, -1) + image("lan", 0, 0)},
      {"count beyond the file", head(1, 0x7FFFFFFF) + image("lan", 0, 0)},
      {"negative list size", head(1, 1) + image("lan", 0, -5) + names({"n1"})},
      {"list size beyond the file", head(1, 1) + image("lan", 0, 0x7FFFFFF0) + names({"n1"})},
      {"list without its end", head(1, 1) + image("lan", 0, 5) + std::string("n1\0n2", 5)},
  };
  for (const auto& c : cases) {
    root.write(kNetsFile, c.bytes);
    // Any non-null value will do to show that the call clears the pointer on failure; it must not
    // be dereferenced.
    rules = reinterpret_cast<NetRule*>(&count);
    count = -1;
    ativo = 1;
    EXPECT_EQ(clfwnet_recebe_nets(&rules, &count, &ativo), -2) << c.what;
    EXPECT_EQ(rules, nullptr) << c.what;
    EXPECT_EQ(count, 0) << c.what;
    EXPECT_EQ(ativo, 0) << c.what;
  }
}

// Memory that runs out for the array or for a list gives its own code and
// hands out nothing; an unreadable store uses no entity.
TEST(NetsStore, MemoryShortageGivesItsCodeAndNoRules) {
  TestRoot root;
  root.write(kNetsFile, head(1, 2) + image("lan", 0, 4) + names({"n1"}) + image("dmz", 0, 4) + names({"n2"}));
  // Static so that the hook below can read it without a capture, which keeps the lambda
  // convertible to a plain function pointer.
  static unsigned long refuse_call;
  // The first allocation is the rule array and gives -3. The next two are the lists of the rules
  // and give -2; at the third, the first list is already held.
  const struct {
    unsigned long call;
    int rc;
  } cases[] = {{1, -3}, {2, -2}, {3, -2}};
  for (const auto& c : cases) {
    refuse_call = c.call;
    rec_set_alloc_hook([](unsigned long n) { return n != refuse_call; });
    NetRule* rules = nullptr;
    int count = -1;
    vki8 ativo = 1;
    EXPECT_EQ(clfwnet_recebe_nets(&rules, &count, &ativo), c.rc) << c.call;
    rec_set_alloc_hook(nullptr);
    EXPECT_EQ(rules, nullptr);
    EXPECT_EQ(count, 0);
  }
  // The head promises one rule and no image follows, so the store cannot be read and lan counts as
  // unused.
  root.write(kNetsFile, head(1, 1));
  Entity lan = typed("lan", ENT_INTERFACE);
  EXPECT_EQ(clfwnet_check_ents(&lan), 0);
}

// The networks of an internal interface go in reverse order of their names,
// each followed by the same network for every external interface; with
// `salva` 0 nothing is written or recorded.
TEST_F(Nets, InternalNetworksFollowTheInterfacesInReverseOrderAndForEachExternal) {
  save_entities();
  const RuleSet set({{"lan", 0, names({"n1", "n2"})}, {"wan", 1, ""}, {"dmz", 0, names({"g"})}, {"wan2", 1, ""}});
  ASSERT_EQ(set.save(0, lock_num()), 0);

  EXPECT_EQ(kernel.parameter(34).value().at(0), 1);
  // External interfaces go first, then the internal ones, each group in the order of the rules,
  // though the set mixes them.
  EXPECT_EQ(if_rules(kernel),
            (std::vector<std::pair<std::string, int>>{{"eth0", 1}, {"eth3", 1}, {"eth1", 0}, {"eth2", 0}}));
  // A host counts as a network with a mask of all ones.
  const vku32 n1 = ip("10.1.0.0"), m1 = ip("255.255.0.0"), n2 = ip("10.2.0.5"), m2 = 0xFFFFFFFFu;
  // Two internal devices, two networks each and three targets per network make 12 records. The
  // rule for dmz names only the group g, which must expand to the same n1 and n2.
  std::vector<NetSeen> want;
  for (const char* dev : {"eth1", "eth2"})
    for (auto [addr, mask] : {std::pair{n2, m2}, std::pair{n1, m1}})
      for (const char* to : {dev, "eth0", "eth3"}) want.push_back({to, addr, mask});
  EXPECT_EQ(net_rules(kernel), want);
  EXPECT_FALSE(std::filesystem::exists(root / kNetsFile));
  EXPECT_FALSE(logged(CONFL_ANTI_SPOOFING));

  // A second load replaces the interface rules instead of adding to them.
  ASSERT_EQ(RuleSet({{"lan", 0, ""}}).save(0, lock_num()), 0);
  EXPECT_EQ(kernel.table(33).size(), 1u);
}

TEST_F(Nets, LoadFailuresStopAtTheirStep) {
  save_entities();
  // Describes which kernel request is refused; skip lets that many matching requests through
  // first, so a skip of 1 on table 34 hits the second network record.
  struct Fail {
    unsigned long request;
    int table;
    int skip = 0;
  };
  struct {
    const char* what;
    std::vector<RuleSet::Spec> rules;
    std::optional<Fail> fail;
    // A refused request gives its step's base minus errno. EIO is 5 on Linux, so a refused flush
    // returns -2005.
    int rc;
    size_t if_rules;  // interface rules sent before it stopped
  } cases[] = {
      {"external with networks", {{"lan", 0, ""}, {"wan", 1, names({"n1"})}}, {}, -3, 0},
      {"external interface missing", {{"nowhere", 1, ""}}, {}, -6, 0},
      {"internal interface missing", {{"wan", 1, ""}, {"nowhere", 0, ""}}, {}, -6, 1},
      {"network missing", {{"lan", 0, names({"n1", "ghost"})}}, {}, -6, 1},
      {"service as a network", {{"lan", 0, names({"svc"})}}, {}, -7, 1},
      {"group of the second kind", {{"lan", 0, names({"g22"})}}, {}, -7, 1},
      {"group holding a group of the second kind", {{"lan", 0, names({"gg"})}}, {}, -7, 1},
      {"parameter refused", {{"lan", 0, ""}}, Fail{FW_IOC_PARAMETRO, -1}, -1000 - EIO, 0},
      {"flush refused", {{"lan", 0, ""}}, Fail{FW_IOC_FLUSH, 33}, -2000 - EIO, 0},
      {"external interface refused", {{"lan", 0, ""}, {"wan", 1, ""}}, Fail{FW_IOC_INCLUI, 33}, -3000 - EIO, 0},
      {"internal interface refused", {{"lan", 0, ""}}, Fail{FW_IOC_INCLUI, 33}, -4000 - EIO, 0},
      {"network refused", {{"lan", 0, names({"n1"})}, {"wan", 1, ""}}, Fail{FW_IOC_INCLUI, 34}, -5000 - EIO, 2},
      {"network refused for the external interface",
       {{"lan", 0, names({"n1"})}, {"wan", 1, ""}},
       Fail{FW_IOC_INCLUI, 34, 1},
       -6000 - EIO,
       2},
  };
  for (const auto& c : cases) {
    kernel.clear_requests();
    if (c.fail) kernel.fail(c.fail->request, c.fail->table, EIO, 1, c.fail->skip);
    EXPECT_EQ(RuleSet(c.rules).save(0, lock_num()), c.rc) << c.what;
    // A refused insertion is still counted as a request, hence one more than the rules that went
    // in when table 33 itself is the one failing.
    EXPECT_EQ(kernel.requests_of(FW_IOC_INCLUI, 33).size(),
              c.if_rules + (c.fail && c.fail->request == FW_IOC_INCLUI && c.fail->table == 33 ? 1 : 0))
        << c.what;
  }
}

TEST_F(Nets, RefusedChangeLogKeepsTheNewFileAndLoadsNothing) {
  save_entities();
  const RuleSet set({{"lan", 0, names({"n1"})}});
  kernel.clear_requests();
  // A lock number that does not match is refused by the change log with -8. By then the file has
  // been written, and the load into the kernel, which comes after, does not start.
  EXPECT_EQ(set.save(1, lock_num() + 1), -8);
  EXPECT_EQ(root.read(kNetsFile), head(1, 1) + image("lan", 0, 4) + names({"n1"}));
  EXPECT_TRUE(kernel.requests().empty());
}

}  // namespace
