// Connection control: the rules' binary store and their expansion into the
// kernel's table 32, checked at the kernel stand-in and in the change log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "modules/ctrlconn/clfwctrlconn.h"
#include "modules/modfixtures.h"
#include "runtime/sys/vkowner.h"

namespace {

using namespace modfix;

// One rule's 40-byte image as the store lays it out: `next` marks that a
// rule follows, the list pointers are zero.
std::string image(bool more, vku32 n_conns, int enabled) {
  // Starts from 40 zero bytes, so every byte not set below stays zero, the list pointers included.
  // image(true, 10, 1) has 1 at offset 0, 10 at offset 32 and 1 at offset 36.
  std::string img(40, '\0');
  img[0] = more ? 1 : 0;
  // Copied in the machine's own byte order, filling offsets 32 to 35; the enabled flag follows in
  // the single byte at 36.
  std::memcpy(img.data() + 32, &n_conns, 4);
  img[36] = static_cast<char>(enabled);
  return img;
}

// A rule list built from lists kept here.
struct RuleList {
  // The three strings are whole name lists as names() builds them, closing zero byte included, not
  // single names. A spec that leaves out the last two fields gets an enabled rule with a limit of
  // 5.
  struct Spec {
    std::string src, dst, serv;
    vku32 n_conns = 5;
    int enabled = 1;
  };
  // Must stay declared before rules: members are initialised in declaration order, and rules takes
  // its size from the already filled specs.
  std::vector<Spec> specs;
  std::vector<CtrlConnRule> rules;
  explicit RuleList(std::vector<Spec> s) : specs(std::move(s)), rules(specs.size()) {
    for (size_t i = 0; i < specs.size(); i++) {
      CtrlConnRule& r = rules[i];
      // The rule borrows the buffer of the string kept in specs, so specs may not be changed or
      // resized while the rules are in use, and nothing here is to be released by the module.
      r.src = specs[i].src.data();
      r.dst = specs[i].dst.data();
      r.serv = specs[i].serv.data();
      r.n_conns = specs[i].n_conns;
      r.enabled = static_cast<vki8>(specs[i].enabled);
      // Linking to the neighbour's address works because rules got its full size in the
      // constructor and never grows; the last rule ends the list with null.
      r.next = i + 1 < specs.size() ? &rules[i + 1] : nullptr;
    }
  }
  // Hands over the first rule as the list head and returns the module's own code. With salva 0 the
  // rules go to the kernel but neither to the file nor to the change log.
  int save(int salva, int lock) const { return clfwctrlconn_grava(rules.data(), salva, lock); }
};

// An empty list is two zero bytes on disk.
const std::string kEmptyList(2, '\0');

// inet_addr gives the address in network byte order, the order the kernel records hold, so results
// compare directly with their address and mask fields.
vku32 ip(const char* text) { return inet_addr(text); }

// The entity table that the rule names are looked up in. It also holds entries meant to fail: a
// broadcast host, a host with a three-part address, and service s4, whose protocol code 4 has no
// kernel number. Codes 0, 1, 2 and 3 become the kernel's 6, 17, 1 and 0.
void save_entities() {
  save_table({host("h1", "10.0.0.1"), host("h2", "10.0.0.2"), host("d1", "192.168.1.1"), host("d2", "192.168.1.2"),
              host("d3", "192.168.1.3"), network("lan", "10.1.0.0", "255.255.0.0"), group("g3", {"d1", "d2", "d3"}),
              host("bcast", "255.255.255.255"), host("bad", "10.0.0"), service("s1", 0, 80, 80),
              service("s2", 1, 5000, 5010), service("icmp", 2, 8, 0), service("any", 3, 0, 0), service("s4", 4, 1, 1),
              service("s9", 0, 9, 9)});
}

class CtrlConn : public ModuleTest {};

// Two sources, a destination group of three hosts and two services give
// twelve records, by source, then destination, then service; the disabled
// rule is kept in the store but sends nothing.
TEST_F(CtrlConn, StoreReadsBackRewritesToTheSameBytesAndExpands) {
  save_entities();
  // The first rule takes 58 bytes: 40 of image, 7 for two sources, 4 for the group and 7 for two
  // services. The second takes 51, its empty destination list being two zero bytes. The more flag
  // is set in the first image and clear in the last.
  const std::string file = image(true, 10, 1) + names({"h1", "h2"}) + names({"g3"}) + names({"s1", "s2"}) +
                           image(false, 3, 0) + names({"lan"}) + kEmptyList + names({"s9"});
  root.write(kCtrlConnFile, file, 0600);

  CtrlConnRule* head = nullptr;
  ASSERT_EQ(clfwctrlconn_le(&head), 0);
  ASSERT_NE(head, nullptr);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->next, nullptr);
  EXPECT_EQ(head->n_conns, 10u);
  EXPECT_EQ(head->enabled, 1);
  // Seven bytes are "s1" and "s2" with a zero after each, plus the zero that closes the list, so
  // the comparison covers the end mark too.
  EXPECT_EQ(std::string(head->serv, 7), names({"s1", "s2"}));
  EXPECT_EQ(head->next->enabled, 0);

  // With the old file gone, the byte comparison further down can succeed only if the save wrote
  // the file anew.
  std::filesystem::remove(root / kCtrlConnFile);
  // The list just read goes back unchanged, and this one call saves the file, records the change
  // and loads the kernel table.
  ASSERT_EQ(clfwctrlconn_grava(head, 1, lock_num()), 0);
  clfwctrlconn_destroy(&head);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(root.read(kCtrlConnFile), file);
  EXPECT_EQ(mode_of(root / kCtrlConnFile), 0600u);
  struct stat st {};
  ASSERT_EQ(stat((root / kCtrlConnFile).c_str(), &st), 0);
  gid_t wheel = 0;  // Debian has none: root's group stays
  // The reset covers a lookup that fails after touching its output, so the expected group is then
  // surely 0.
  if (vk_lookup_gid("wheel", &wheel) != 0) wheel = 0;
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, wheel);
  EXPECT_TRUE(logged(CONFL_CTRL_CONN));

  // Kept as a vector, not a set, because the order in which the records were sent is part of what
  // is checked.
  std::vector<std::tuple<vku32, vku32, vku16, vku8>> got;
  for (const FWCtrlConnRule& r : sent<FWCtrlConnRule>(kernel, 32)) {
    EXPECT_EQ(r.src_mask, 0xFFFFFFFFu);
    // The disabled rule has a limit of 3, so a record that came from it would show up here.
    EXPECT_EQ(r.max_conns_per_ip, 10);
    got.emplace_back(r.src_ip, r.dst_ip, r.port_from, r.proto);
  }
  std::vector<std::tuple<vku32, vku32, vku16, vku8>> want;
  for (const char* s : {"10.0.0.1", "10.0.0.2"})
    for (const char* d : {"192.168.1.1", "192.168.1.2", "192.168.1.3"})
      for (auto [port, proto] : {std::pair<vku16, vku8>{80, 6}, {5000, 17}})
        want.emplace_back(ip(s), ip(d), port, proto);
  EXPECT_EQ(got, want);

  // Use goes by the names written in the rules. s9 and lan count although their rule is disabled,
  // while d1 counts as unused because it is reached only through group g3.
  struct {
    const char* name;
    int used;
  } checks[] = {{"s9", 1}, {"lan", 1}, {"g3", 1}, {"d1", 0}, {"icmp", 0}};
  for (const auto& c : checks) {
    // The entity is typed as a host even for services and the group, so these answers depend on
    // the name alone.
    Entity e = typed(c.name, ENT_HOST);
    EXPECT_EQ(clfwctrlconn_check_ents(&e), c.used) << c.name;
  }
}

TEST_F(CtrlConn, RecordCarriesNetworkMasksPortsAndTheKernelProtocol) {
  save_entities();
  // For icmp the two port fields carry the service's own pair, 8 and 0, so port_to may be lower
  // than port_from.
  const struct {
    const char* serv;
    vku16 from, to;
    vku8 proto;
  } cases[] = {{"s1", 80, 80, 6}, {"s2", 5000, 5010, 17}, {"icmp", 8, 0, 1}, {"any", 0, 0, 0}};
  for (const auto& c : cases) {
    // Forgets the requests of the case before, so that exactly one record is expected for each
    // load.
    kernel.clear_requests();
    // The temporary RuleList, and with it the strings its rules point into, lives until the end of
    // this full expression, which covers the whole call.
    ASSERT_EQ(RuleList({{names({"lan"}), names({"d1"}), names({c.serv}), 7, 1}}).save(0, lock_num()), 0) << c.serv;
    const std::vector<FWCtrlConnRule> got = sent<FWCtrlConnRule>(kernel, 32);
    ASSERT_EQ(got.size(), 1u) << c.serv;
    EXPECT_EQ(got[0].src_ip, ip("10.1.0.0"));
    EXPECT_EQ(got[0].src_mask, ip("255.255.0.0"));
    EXPECT_EQ(got[0].dst_mask, 0xFFFFFFFFu);
    EXPECT_EQ(got[0].port_from, c.from) << c.serv;
    EXPECT_EQ(got[0].port_to, c.to) << c.serv;
    EXPECT_EQ(got[0].proto, c.proto) << c.serv;
    EXPECT_EQ(got[0].max_conns_per_ip, 7);
  }
  EXPECT_EQ(kernel.table(32).size(), 1u) << "each load empties the table first";
}

TEST(CtrlConnStore, DamagedFilesGiveTheirCodeAndNoList) {
  TestRoot root;
  // A pointer that is not null and not a rule: the loader has to overwrite it even when there is
  // no file, or a caller would walk garbage.
  CtrlConnRule* head = reinterpret_cast<CtrlConnRule*>(&root);
  ASSERT_EQ(clfwctrlconn_le(&head), 0) << "missing file";
  EXPECT_EQ(head, nullptr);

  // 52 bytes: 40 of image and three lists of 4. Its more flag is set, so a reader must find
  // another image behind it, which the case with the cut second image relies on.
  const std::string one = image(true, 1, 1) + names({"h1"}) + names({"d1"}) + names({"s1"});
  // -2 stands for an image that ends early and -3 for a name list that does. The cut at 40 + 3 + 2
  // keeps the image, the 4 bytes of the source list and one letter of the destination. An empty
  // file is no damage but an empty rule list.
  struct {
    const char* what;
    std::string bytes;
    int rc;
  } cases[] = {
      {"empty file", "", 0},
      {"cut inside the first image", image(false, 1, 1).substr(0, 20), -2},
      {"cut inside the second image", one + image(false, 1, 1).substr(0, 39), -2},
      {"cut inside a list", one.substr(0, 40 + 3 + 2), -3},
      {"last list without its end", one.substr(0, one.size() - 1), -3},
  };
  for (const auto& c : cases) {
    root.write(kCtrlConnFile, c.bytes);
    head = reinterpret_cast<CtrlConnRule*>(&root);
    EXPECT_EQ(clfwctrlconn_le(&head), c.rc) << c.what;
    EXPECT_EQ(head, nullptr) << c.what;
  }
}

TEST_F(CtrlConn, LoadFailuresStopAtTheirStep) {
  save_entities();
  // The code tells the step that failed, and fail names the kernel request to refuse, if any. The
  // two cases that set one come last, so no earlier case runs with a refusal in place.
  struct {
    const char* what;
    RuleList::Spec rule;
    std::optional<unsigned long> fail;
    int rc;
  } cases[] = {
      {"broadcast source", {names({"bcast"}), names({"d1"}), names({"s1"})}, {}, -8},
      {"broadcast destination", {names({"h1"}), names({"bcast"}), names({"s1"})}, {}, -8},
      {"address that does not convert", {names({"bad"}), names({"d1"}), names({"s1"})}, {}, -8},
      {"service as a source", {names({"s1"}), names({"d1"}), names({"s1"})}, {}, -7},
      {"host as a service", {names({"h1"}), names({"d1"}), names({"d2"})}, {}, -7},
      {"protocol without a kernel number", {names({"h1"}), names({"d1"}), names({"s4"})}, {}, -7},
      {"missing service", {names({"h1"}), names({"d1"}), names({"ghost"})}, {}, -6},
      {"source that does not expand", {names({"ghost"}), names({"d1"}), names({"s1"})}, {}, -5},
      {"record refused", {names({"h1"}), names({"d1"}), names({"s1"})}, FW_IOC_INCLUI, -9},
      {"flush refused", {names({"h1"}), names({"d1"}), names({"s1"})}, FW_IOC_FLUSH, -4},
  };
  for (const auto& c : cases) {
    kernel.clear_requests();
    if (c.fail) kernel.fail(*c.fail, 32, EIO);
    EXPECT_EQ(RuleList({c.rule}).save(0, lock_num()), c.rc) << c.what;
    // Whichever step fails, table 32 must have received no record of the rule.
    EXPECT_TRUE(sent<FWCtrlConnRule>(kernel, 32).empty()) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(root / kCtrlConnFile)) << "salva 0 writes nothing";
  EXPECT_FALSE(logged(CONFL_CTRL_CONN));
}

TEST_F(CtrlConn, RefusedChangeLogKeepsTheNewFileAndLoadsNothing) {
  save_entities();
  // A single rule, so its image carries a clear more flag in the file expected below.
  const RuleList list({{names({"h1"}), names({"d1"}), names({"s1"}), 4, 1}});
  // A lock number that is off by one makes the change log refuse the entry. By then the file has
  // been replaced, and the kernel load comes after the log, so -10 means saved but not in force.
  EXPECT_EQ(list.save(1, lock_num() + 1), -10);
  EXPECT_EQ(root.read(kCtrlConnFile), image(false, 4, 1) + names({"h1"}) + names({"d1"}) + names({"s1"}));
  EXPECT_TRUE(kernel.requests().empty());
}

}  // namespace
