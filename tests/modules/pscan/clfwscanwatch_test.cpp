// Port-scan detection: the settings store, the switch and the merged ranges
// at the kernel stand-in, the blocked list the kernel gives, and the release
// requests fwscanwatchd receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/modfixtures.h"
#include "modules/pscan/clfwscanwatch.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkowner.h"
#include "scanwatchd/scanwatchdstandin.h"
#include "support/daemon_recorder.h"

namespace {

using namespace modfix;

// The 32-byte head as the store lays it out, little-endian.
std::string head(vki32 on, vku16 scans, vku16 hosts, vki32 timeout, vki32 block) {
  // Bytes 16 to 31 stay zero. For head(1, 9, 30, 600, 7200) the 9 lands at offset 4, the 30 at 6,
  // the 600 at 8 and the 7200 at 12.
  std::string h(32, '\0');
  std::memcpy(h.data(), &on, 4);
  std::memcpy(h.data() + 4, &scans, 2);
  std::memcpy(h.data() + 6, &hosts, 2);
  std::memcpy(h.data() + 8, &timeout, 4);
  std::memcpy(h.data() + 12, &block, 4);
  return h;
}

// A list is its names, each ended by a NUL, and then one more NUL; with no names it is stored as
// two. Built by count because a "\0\0" literal would turn into a string of length 0.
const std::string kEmptyList(2, '\0');

// Callers fill the record with 0x5A first, so a field the load leaves untouched fails here instead
// of passing by chance.
void expect_defaults(const pscan_par& p, const char* what) {
  EXPECT_EQ(p.pscan_enabled, 0) << what;
  EXPECT_EQ(p.num_scan, 6) << what;
  EXPECT_EQ(p.num_hosts, 12) << what;
  EXPECT_EQ(p.timeout, 86400) << what;
  EXPECT_EQ(p.block_time, 86400) << what;
  EXPECT_EQ(p.protected_ents, nullptr) << what;
  EXPECT_EQ(p.excluded_ents, nullptr) << what;
}

// Host byte order, as the kernel ranges are compared. The release requests further down take the
// inet_addr value as it is, in network order.
vku32 hip(const char* text) { return ntohl(inet_addr(text)); }

// The addresses are picked for their edges: a8 holds b16 and c16, top is the very last address of
// c16, and b16 starts right after it. svc is an entity without an address range, for the failure
// case.
void save_entities() {
  save_table({network("a8", "10.0.0.0", "255.0.0.0"), network("b16", "10.1.0.0", "255.255.0.0"),
              network("c16", "10.0.0.0", "255.255.0.0"), host("top", "10.0.255.255"), host("h", "192.168.0.9"),
              group("grp", {"b16", "h"}), service("svc", 0, 80, 80)});
}

// A settings record whose lists are kept by the caller.
struct Settings {
  // par points into these two strings, so a Settings must stay where it was built and outlive the
  // call that uses it; a copy's par would still point at the strings of the first.
  std::string prot, excl;
  pscan_par par{};
  Settings(int on, std::string p, std::string e) : prot(std::move(p)), excl(std::move(e)) {
    par.pscan_enabled = on;
    par.num_scan = 6;
    par.num_hosts = 12;
    par.timeout = 600;
    par.block_time = 3600;
    // An empty argument becomes a null pointer, not a pointer to an empty list.
    par.protected_ents = prot.empty() ? nullptr : prot.data();
    par.excluded_ents = excl.empty() ? nullptr : excl.data();
  }
};

// The ranges the last list request gave a table.
std::vector<fwsubnet4> ranges_in(const KernelStandIn& k, int table) {
  const std::vector<KernelEntry> t = k.table(table);
  // back() on an empty vector is undefined, so a table without requests is answered here.
  if (t.empty()) return {};
  // The ranges follow the request's fixed part, from the offset of its buffer member on.
  return ref_of<fwsubnet4>(t.back(), offsetof(fwscanwatch_ioctl, buffer));
}

class Pscan : public ModuleTest {};

TEST_F(Pscan, StoreReadsBackRewritesToTheSameBytesAndSignalsTheDaemon) {
  save_entities();
  DaemonRecorder scanwatchd("fwscanwatchd");
  const std::string file = head(1, 9, 30, 600, 7200) + names({"a8", "grp"}) + kEmptyList;
  root.write(kPscanFile, file, 0640);

  pscan_par p;
  std::memset(&p, 0x5A, sizeof p);
  ASSERT_EQ(fw_recebe_par_pscan(&p), 0);
  EXPECT_EQ(p.pscan_enabled, 1);
  EXPECT_EQ(p.num_scan, 9);
  EXPECT_EQ(p.num_hosts, 30);
  EXPECT_EQ(p.timeout, 600);
  EXPECT_EQ(p.block_time, 7200);
  ASSERT_NE(p.protected_ents, nullptr);
  // Eight bytes: a8 and its NUL, grp and its NUL, and the NUL that closes the list. The explicit
  // length is needed to compare past the first NUL.
  EXPECT_EQ(std::string(p.protected_ents, 8), names({"a8", "grp"}));

  // Removed so that the comparison below can only see what the save wrote, not the file the test
  // put there.
  std::filesystem::remove(root / kPscanFile);
  ASSERT_EQ(fw_grava_par_pscan(&p, 1, lock_num()), 0);
  libera_pscan_par(&p);
  EXPECT_EQ(root.read(kPscanFile), file);
  EXPECT_EQ(mode_of(root / kPscanFile), 0640u);
  struct stat st {};
  gid_t daemon_gid = 0;
  ASSERT_EQ(vk_lookup_gid("daemon", &daemon_gid), 0);
  ASSERT_EQ(stat((root / kPscanFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, daemon_gid);
  EXPECT_TRUE(logged(CONFL_PSCAN));
  // Compared as a set, so this shows which signals came but not how many times.
  EXPECT_EQ(scanwatchd.take(), std::set<int>{SIGHUP});
  // Parameter 39 carries the switch, table 42 the protected ranges and table 43 the excluded ones.
  EXPECT_EQ(kernel.parameter(39).value().at(0), 1);
  // 10.0.0.0/8 holds 10.1.0.0/16; the group's host stands alone.
  EXPECT_EQ(ranges_in(kernel, 42), (std::vector<fwsubnet4>{{hip("10.0.0.0"), hip("10.255.255.255")},
                                                           {hip("192.168.0.9"), hip("192.168.0.9")}}));
  EXPECT_TRUE(kernel.requests_of(FW_IOC_INCLUI, 43).empty()) << "an empty list sends nothing";
}

TEST(PscanStore, DamagedOrMissingStoreGivesTheDefaults) {
  TestRoot root;
  pscan_par p;
  std::memset(&p, 0x5A, sizeof p);
  ASSERT_EQ(fw_recebe_par_pscan(&p), 0);
  expect_defaults(p, "missing");

  // 39 bytes in all: 32 of head, 4 for the protected list and 3 for the excluded one. The cut at
  // 34 therefore leaves a8 without its NUL, and dropping the last byte leaves the excluded list
  // with its name ended but the list not closed.
  const std::string good = head(1, 9, 30, 600, 7200) + names({"a8"}) + names({"h"});
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"cut inside the head", good.substr(0, 20)},
      {"head without lists", good.substr(0, 32)},
      {"cut inside the protected list", good.substr(0, 34)},
      {"excluded list without its end", good.substr(0, good.size() - 1)},
  };
  for (const auto& c : cases) {
    root.write(kPscanFile, c.bytes);
    // Filled again each round, because the round before left the defaults in it. The load returns
    // 0 even for a damaged file, so the fields are the only evidence.
    std::memset(&p, 0x5A, sizeof p);
    EXPECT_EQ(fw_recebe_par_pscan(&p), 0) << c.what;
    expect_defaults(p, c.what);
  }
}

TEST_F(Pscan, RangesInsideTheOneBeforeAreDropped) {
  save_entities();
  const struct {
    std::vector<const char*> names;
    std::vector<fwsubnet4> want;
  } cases[] = {
      {{"b16", "a8"}, {{hip("10.0.0.0"), hip("10.255.255.255")}}},
      {{"top", "c16"}, {{hip("10.0.0.0"), hip("10.0.255.255")}}},
      {{"b16", "c16"}, {{hip("10.0.0.0"), hip("10.0.255.255")}, {hip("10.1.0.0"), hip("10.1.255.255")}}},
  };
  for (const auto& c : cases) {
    std::string list;
    // The + 1 takes the name's own NUL along; the push_back after the loop closes the list.
    for (const char* n : c.names) list.append(n, std::strlen(n) + 1);
    list.push_back('\0');
    const Settings s(1, "", list);
    ASSERT_EQ(fw_grava_par_pscan(&s.par, 0, lock_num()), 0) << c.names[0];
    EXPECT_EQ(ranges_in(kernel, 43), c.want) << c.names[0] << " " << c.names[1];
    EXPECT_TRUE(kernel.table(42).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(root / kPscanFile)) << "save 0 writes nothing";
}

// Switched off, the switch still goes and both tables are emptied; a
// service among the networks fails after the tables were emptied.
TEST_F(Pscan, SwitchAndFlushGoFirstWhateverFollows) {
  save_entities();
  const Settings on(1, names({"a8"}), names({"h"}));
  ASSERT_EQ(fw_grava_par_pscan(&on.par, 0, lock_num()), 0);
  ASSERT_EQ(kernel.table(42).size(), 1u);
  ASSERT_EQ(kernel.table(43).size(), 1u);

  const Settings off(0, names({"a8"}), names({"h"}));
  ASSERT_EQ(fw_grava_par_pscan(&off.par, 0, lock_num()), 0);
  EXPECT_EQ(kernel.parameter(39).value().at(0), 0);
  EXPECT_TRUE(kernel.table(42).empty());
  EXPECT_TRUE(kernel.table(43).empty());

  // Loads both tables again, so that finding them empty after the failing call proves they were
  // flushed by that call.
  ASSERT_EQ(fw_grava_par_pscan(&on.par, 0, lock_num()), 0);
  const Settings service(1, names({"svc"}), "");
  EXPECT_EQ(fw_grava_par_pscan(&service.par, 0, lock_num()), -4);
  EXPECT_TRUE(kernel.table(42).empty());
  EXPECT_TRUE(kernel.table(43).empty());

  // No entity named ghost was saved. An unknown name gives the same -4 as a service, but here the
  // protected list resolves and is already loaded when the excluded one fails.
  const Settings excluded_bad(1, names({"a8"}), names({"ghost"}));
  EXPECT_EQ(fw_grava_par_pscan(&excluded_bad.par, 0, lock_num()), -4);
  EXPECT_EQ(kernel.table(42).size(), 1u) << "the protected ranges went first";

  // A refusal by the kernel is told apart from a bad name: -6 instead of -4, for the flush and for
  // the insertion alike.
  kernel.fail(FW_IOC_FLUSH, 43, EIO);
  EXPECT_EQ(fw_grava_par_pscan(&on.par, 0, lock_num()), -6);
  kernel.fail(FW_IOC_INCLUI, 42, EIO);
  EXPECT_EQ(fw_grava_par_pscan(&on.par, 0, lock_num()), -6);
}

TEST_F(Pscan, RefusedChangeLogSignalsNobodyAndLoadsNothing) {
  DaemonRecorder scanwatchd("fwscanwatchd");
  const Settings s(1, "", "");
  // Drops what was recorded before, so the last check sees only the requests of the save below.
  kernel.clear_requests();
  // A lock number that is not the current one makes the change log refuse, with -2. The settings
  // file is written before that, so it holds the new values; the signal and the kernel load come
  // after and do not happen.
  EXPECT_EQ(fw_grava_par_pscan(&s.par, 1, lock_num() + 1), -2);
  EXPECT_EQ(root.read(kPscanFile), head(1, 6, 12, 600, 3600) + kEmptyList + kEmptyList);
  EXPECT_TRUE(scanwatchd.take().empty());
  EXPECT_TRUE(kernel.requests().empty());
}

// A list that outgrows the room asked for is asked for again with more.
TEST_F(Pscan, BlockedListComesBackWholeAfterTheKernelSaysItGrew) {
  // Any non-null value will do: it is never dereferenced and only shows that an empty list sets
  // the pointer to null.
  regra_block* list = reinterpret_cast<regra_block*>(&root);
  int count = -1;
  ASSERT_EQ(fw_pscan_get_blocked_list(&list, &count), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0);

  std::vector<vku8> all(30 * sizeof(regra_block));
  for (size_t i = 0; i < 30; i++) {
    regra_block b{};
    b.ip_origem = htonl(0x0A000001u + static_cast<vku32>(i));
    b.timeout = static_cast<vki32>(100 + i);
    b.modulo = 2;
    std::memcpy(all.data() + i * sizeof b, &b, sizeof b);
  }
  // The list starts with 5 records, and the other 25 arrive as growth while it is being fetched.
  // Requests are cleared after this setup so that only the fetch is counted.
  kernel.set_blocked_list(std::vector<vku8>(all.begin(), all.begin() + 5 * sizeof(regra_block)));
  kernel.grow_blocked_list(std::vector<vku8>(all.begin() + 5 * sizeof(regra_block), all.end()),
                           15 * sizeof(regra_block));
  kernel.clear_requests();
  ASSERT_EQ(fw_pscan_get_blocked_list(&list, &count), 0);
  ASSERT_EQ(count, 30);
  EXPECT_EQ(std::memcmp(list, all.data(), all.size()), 0);
  // The list belongs to the caller and comes from the record allocator.
  rec_free(list);
  int emsgsize = 0;
  for (const KernelRequestSeen& s : kernel.requests_of(FW_IOC_PSCAN_LIST)) emsgsize += s.err == EMSGSIZE;
  // Without at least one EMSGSIZE the list would have fitted at once and the second asking would
  // not have been tested.
  EXPECT_GE(emsgsize, 1);

  kernel.fail(FW_IOC_PSCAN_LIST, -1, EIO);
  EXPECT_EQ(fw_pscan_get_blocked_list(&list, &count), -1);
  // list still held the freed pointer before this call, so a failure has to set it to null.
  EXPECT_EQ(list, nullptr);
}

TEST(PscanRelease, RequestsReachTheDaemonAsEightByteDatagrams) {
  TestRoot root;
  // Without a listening daemon the request returns 1.
  EXPECT_EQ(fw_pscan_remove_blocked_ip(inet_addr("10.0.0.7")), 1) << "no daemon";
  ScanwatchdStandIn daemon;
  ASSERT_EQ(daemon.start(root.path()), 0);
  EXPECT_EQ(fw_pscan_remove_blocked_ip(inet_addr("10.0.0.7")), 0);
  EXPECT_EQ(fw_pscan_flush_blocked_ip(), 0);
  ASSERT_TRUE(daemon.wait_for(2, 10000));
  const std::vector<std::vector<vku8>> got = daemon.datagrams();
  ASSERT_EQ(got.size(), 2u);
  // Four bytes of command, little-endian, then the address in network order: 2 releases one
  // address, and 1 releases them all with the address left zero.
  EXPECT_EQ(got[0], (std::vector<vku8>{2, 0, 0, 0, 10, 0, 0, 7}));
  EXPECT_EQ(got[1], (std::vector<vku8>{1, 0, 0, 0, 0, 0, 0, 0}));
  daemon.stop();
}

}  // namespace
