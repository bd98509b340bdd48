// The kernel API against the kernel stand-in over a real Unix socket under a
// fresh sandbox root: what each wrapper sends is read back from what the
// stand-in received and kept.
#include "store/kernel/fwclcarg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernelstandin.h"
#include "runtime/sys/vkroot.h"
#include "standin/unixserver.h"
#include "store/kernel/fwkdev.h"
#include "store/kernel/fwkdevwire.h"
#include "support/testroot.h"

namespace {

// Runs the fw_ calls against KernelStandIn and compares what it recorded with what the caller
// passed, down to byte offsets and chunk boundaries. Most calls share one descriptor that fw_init
// opens and fw_close ends, so something must exist at the device path before fw_init. The
// KernelApi fixture arranges that for its tests, while the KernelApiDescriptor tests set up their
// own peer: absent at first, a character device, one that answers junk, one that delays, or two in
// turn. Recorded requests are raw bytes, which data_of and record_of copy into typed structures.
class KernelApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kernel.start(root.path()), 0) << std::strerror(errno);
    ASSERT_EQ(fw_init(), 0) << std::strerror(errno);
  }
  void TearDown() override {
    fw_close();
    kernel.stop();
  }
  TestRoot root;
  KernelStandIn kernel;
};

// Copies T out of the record from the data field of fwcarga_inc onward. T has to be trivially
// copyable and the record at least that offset plus sizeof T long; memcpy is used because the byte
// buffer promises no alignment for T.
template <typename T>
T data_of(const KernelRequestSeen& s) {
  T v;
  std::memcpy(&v, s.rq.record.data() + offsetof(fwcarga_inc, data), sizeof v);
  return v;
}

// Copies from byte 0 instead, for the leading fields of an inclusion or for a record with another
// layout, such as fwcarga_prof.
template <typename T>
T record_of(const KernelRequestSeen& s) {
  T v;
  std::memcpy(&v, s.rq.record.data(), sizeof v);
  return v;
}

// Returns a rule that points into the caller's vectors, so they must start empty, outlive the rule
// and not grow afterwards. Port i gets lower 1000 + i and link i address 0x0B000000 + i, so a
// value tells which entry landed in a slot.
regra_conv nat_rule(std::vector<portas_conv>* ports, std::vector<link_conv>* links, int n_ports, int n_links) {
  regra_conv c{};
  c.ip_origem = 0x0A000001;
  c.ip_virtual = 0xC0A80001;
  c.porta_virt = 8080;
  std::strcpy(c.if_virtual.if_name, "eth1");
  for (int i = 0; i < n_ports; ++i)
    ports->push_back(portas_conv{static_cast<vku16>(1000 + i), static_cast<vku16>(2000 + i), 6, 0});
  for (int i = 0; i < n_links; ++i) {
    link_conv l{};
    l.ip_virtual = 0x0B000000u + static_cast<vku32>(i);
    l.mask_virtual = 0xFFFFFF00u;
    std::snprintf(l.if_virtual.if_name, sizeof l.if_virtual.if_name, "ppp%d", i);
    std::snprintf(l.policy, sizeof l.policy, "policy-of-link-%d", i);
    links->push_back(l);
  }
  // The array pointers are taken after both loops because push_back may reallocate and leave an
  // earlier pointer dangling.
  c.tamanho_array = static_cast<vku32>(n_ports);
  c.array_porta = ports->data();
  c.n_links = static_cast<vku32>(n_links);
  c.links = links->data();
  return c;
}

TEST_F(KernelApi, NatRuleIsSentWithItsPortsInChunksOfTwelveAndLinksInChunksOfSix) {
  std::vector<portas_conv> ports;
  std::vector<link_conv> links;
  regra_conv c = nat_rule(&ports, &links, 25, 7);
  ASSERT_EQ(fw_envia_conv(static_cast<vku32>(-1), &c), 0);

  auto head = kernel.requests_of(FW_IOC_INCLUI, 5);
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(std::memcmp(head[0].rq.record.data() + 16, &c, FW_CONV_SENT_BYTES), 0);
  EXPECT_EQ(record_of<fwcarga_inc>(head[0]).operador, 0xFFFFFFFFu);

  auto chunks = kernel.requests_of(FW_IOC_INCLUI, 16);
  ASSERT_EQ(chunks.size(), 3u);
  // Twenty-five ports split as 12 + 12 + 1. posicao counts ports, not chunks, and total repeats
  // the full 25 in each chunk.
  const int starts[] = {0, 12, 24}, sizes[] = {12, 12, 1};
  for (int k = 0; k < 3; ++k) {
    auto pc = data_of<portas_conv_envio>(chunks[k]);
    EXPECT_EQ(pc.posicao, starts[k]);
    EXPECT_EQ(pc.total, 25);
    for (int i = 0; i < sizes[k]; ++i) EXPECT_EQ(pc.a_portas[i].lower, 1000 + starts[k] + i);
  }
  // Past the last chunk's one entry the previous chunk's entries remain.
  EXPECT_EQ(data_of<portas_conv_envio>(chunks[2]).a_portas[1].lower, 1013);

  auto virt = kernel.requests_of(FW_IOC_INCLUI, 36);
  ASSERT_EQ(virt.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    auto iv = data_of<ip_virts_conv_envio>(virt[k]);
    // Seven links split as 6 + 1. Both chunks carry the policy of link 0, although link 6 was
    // given a policy text of its own.
    EXPECT_EQ(iv.posicao, 6 * k);
    EXPECT_EQ(iv.total, 7);
    EXPECT_STREQ(iv.policy, "policy-of-link-0");
  }
  auto last = data_of<ip_virts_conv_envio>(virt[1]);
  EXPECT_EQ(last.ip_virts[0], 0x0B000006u);
  EXPECT_STREQ(last.if_virtual[0].if_name, "ppp6");
}

TEST_F(KernelApi, NatRuleWithoutPortsOrLinksIsOneRequest) {
  std::vector<portas_conv> ports;
  std::vector<link_conv> links;
  regra_conv c = nat_rule(&ports, &links, 0, 0);
  ASSERT_EQ(fw_envia_conv(0, &c), 0);
  EXPECT_EQ(kernel.requests().size(), 1u);
}

TEST_F(KernelApi, NatRuleStopsAtTheFirstRefusedChunk) {
  std::vector<portas_conv> ports;
  std::vector<link_conv> links;
  regra_conv c = nat_rule(&ports, &links, 25, 7);
  kernel.fail(FW_IOC_INCLUI, 16, EPERM);
  errno = 0;
  EXPECT_EQ(fw_envia_conv(0, &c), -1);
  EXPECT_EQ(errno, EPERM);
  // The count also shows that no link chunk follows and that no request is sent to withdraw the
  // rule already accepted.
  EXPECT_EQ(kernel.requests().size(), 2u);  // the rule, then the refused first chunk
}

// Fifteen workers log addresses in at once on the one shared descriptor while
// a second descriptor asks the tunnel question: every request must arrive
// whole and every answer reach the thread that asked.
TEST_F(KernelApi, ConcurrentProfileLoginsAllArriveIntact) {
  constexpr int kThreads = 15, kEach = 200;
  kernel.add_tunnel(0x0A0A0A0A, 0x01020304);
  int own = fw_kdev_open(vk_root_path("/dev/vekmar-api").c_str());
  ASSERT_GE(own, 0);
  // The threads only count failures; the assertion is made on the test's own thread after the
  // joins.
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        // The address encodes its sender: t sits above the low 12 bits and i within them, so
        // thread 3 on round 5 uses 0x0A003005. The decoding below relies on kEach staying within
        // 4096 and kThreads within 256.
        const vku32 ip = 0x0A000000u | static_cast<vku32>(t << 12 | i);
        const std::string group = "group-" + std::to_string(t) + "-" + std::to_string(i);
        if (fw_login_perfil(ip, 1000 + t, static_cast<vku32>(i), group.c_str(), FWCARGA_PROF_NORMAL) != 0) ++failures;
      }
    });
  std::thread tunnel([own, &failures] {
    for (int i = 0; i < 300; ++i) {
      if (fw_check_crypt(own, 0x0A0A0A0A, 0x01020304) != 0) ++failures;
      // errno is per thread, so ENOENT must come from this thread's own call even while the
      // workers are in the middle of theirs. The address differs from the registered tunnel in its
      // last bit.
      if (fw_check_crypt(own, 0x0A0A0A0B, 0x01020304) != -1 || errno != ENOENT) ++failures;
    }
  });
  for (auto& w : workers) w.join();
  tunnel.join();
  fw_kdev_close(own);
  EXPECT_EQ(failures.load(), 0);

  auto logins = kernel.requests_of(FW_IOC_PERFIL);
  ASSERT_EQ(logins.size(), static_cast<size_t>(kThreads * kEach));
  // One counter per thread and round, because a lost request together with a doubled one would
  // still give the right total of 3000.
  std::vector<int> seen(kThreads * kEach, 0);
  for (const auto& s : logins) {
    auto p = record_of<fwcarga_prof>(s);
    const int t = static_cast<int>((p.ip_origem >> 12) & 0xFF), i = static_cast<int>(p.ip_origem & 0xFFF);
    ASSERT_LT(t, kThreads);
    ASSERT_LT(i, kEach);
    EXPECT_EQ(p.id, FWCARGA_ID);
    EXPECT_EQ(p.operacao, FWCARGA_PROF_LOGIN);
    EXPECT_EQ(p.prof_num, static_cast<vku32>(1000 + t));
    EXPECT_EQ(p.user_num, static_cast<vku32>(i));
    EXPECT_STREQ(p.group, ("group-" + std::to_string(t) + "-" + std::to_string(i)).c_str());
    ++seen[t * kEach + i];
  }
  for (int n : seen) EXPECT_EQ(n, 1);
  EXPECT_EQ(kernel.profiles().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(kernel.malformed(), 0);
}

TEST_F(KernelApi, ProfileOperationsFollowTheAddressLifecycle) {
  const vku32 ip = 0xC0A80A05;
  const std::string long_group(100, 'g');
  ASSERT_EQ(fw_login_perfil(ip, 7, 42, long_group.c_str(), FWCARGA_PROF_WLP), 0);
  auto p = kernel.profile(ip, 42);
  ASSERT_TRUE(p.has_value());
  // The group field is 64 bytes, so 100 characters are cut to 63 and a terminating zero.
  EXPECT_EQ(p->group, std::string(63, 'g'));
  EXPECT_EQ(p->type, FWCARGA_PROF_WLP);

  EXPECT_EQ(fw_op_perfil_all(FWCARGA_PROF_REFRESH, ip, 7, 42, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(fw_bind_port_perfil(ip, 7, 42, "g", 6, 3389), 0);
  p = kernel.profile(ip, 42);
  EXPECT_EQ(p->refreshes, 1);
  ASSERT_EQ(p->ports.size(), 1u);
  EXPECT_EQ(p->ports[0], std::make_pair(6, 3389));
  auto bind = record_of<fwcarga_prof>(kernel.requests_of(FW_IOC_PERFIL).back());
  // Binding a port takes no type argument, and its record carries 0 rather than the type given at
  // login.
  EXPECT_EQ(bind.type, 0);

  // With no group the group field travels as 64 zero bytes.
  auto refresh = record_of<fwcarga_prof>(kernel.requests_of(FW_IOC_PERFIL)[1]);
  EXPECT_EQ(std::string(refresh.group, sizeof refresh.group), std::string(64, '\0'));

  EXPECT_EQ(fw_op_perfil_all(FWCARGA_PROF_LOGOUT, ip, 0, 42, nullptr, 0, 0, 0), 0);
  EXPECT_FALSE(kernel.profile(ip, 42).has_value());
  errno = 0;
  EXPECT_EQ(fw_op_perfil_all(FWCARGA_PROF_REFRESH, ip, 7, 42, nullptr, 0, 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(KernelApi, ParametersTravelAtTheirFixedWidth) {
  std::string full(391, 'x');
  std::vector<vku8> table60(391);
  // Bytes count up from 1 and wrap at 256, so the last is 391 - 256 = 135. Being nonzero, it can
  // be told from the zero expected at byte 391.
  for (size_t i = 0; i < table60.size(); ++i) table60[i] = static_cast<vku8>(i + 1);
  const vku32 v32 = 0x11223344;
  const vku16 v16 = 0x5566;
  interface_vekmar ifr{"eth7", 3};
  const std::string text(390, 't');

  // The pointer carries no length, so the parameter number decides how many bytes are read: 391
  // for 60, four for 1, two for 0. The caller's buffer must be at least that long.
  ASSERT_EQ(fw_envia_parametro(60, table60.data()), 0);
  ASSERT_EQ(fw_envia_parametro(1, &v32), 0);
  ASSERT_EQ(fw_envia_parametro(0, &v16), 0);
  ASSERT_EQ(fw_envia_parametro(15, &ifr), 0);
  ASSERT_EQ(fw_envia_parametro(13, text.c_str()), 0);

  auto p60 = *kernel.parameter(60);
  EXPECT_TRUE(std::equal(table60.begin(), table60.end(), p60.begin()));
  EXPECT_EQ(p60[391], 0);
  auto p1 = *kernel.parameter(1);
  EXPECT_EQ(std::memcmp(p1.data(), &v32, 4), 0);
  EXPECT_EQ(std::count(p1.begin() + 4, p1.end(), 0), 388);
  auto p0 = *kernel.parameter(0);
  EXPECT_EQ(std::memcmp(p0.data(), &v16, 2), 0);
  EXPECT_EQ(std::count(p0.begin() + 2, p0.end(), 0), 390);
  EXPECT_STREQ(reinterpret_cast<const char*>(kernel.parameter(15)->data()), "eth7");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kernel.parameter(13)->data())), text);

  const size_t before = kernel.requests().size();
  // A text of 390 characters was accepted above and 391 are not. This refusal returns 7 instead of
  // -1, so a caller that tests for -1 alone would miss it.
  EXPECT_EQ(fw_envia_parametro(13, full.c_str()), 7);
  errno = 0;
  EXPECT_EQ(fw_envia_parametro(11, &v32), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kernel.requests().size(), before);
}

TEST_F(KernelApi, UnknownTablesAndOversizedDataAreRefusedBeforeSending) {
  crypt_expand ex{};
  fwsubnet4 r{1, 2};
  vku8 big[265] = {};
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"sa on table 8", [&] { return fw_envia_sa(8, 0, &ex); }},
      {"port-scan on table 44", [&] { return fw_envia_list_pscan(44, &r, 1); }},
      {"265 bytes of table data", [&] { return fw_inclui_tabela(big, sizeof big, 9); }},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
  }
  EXPECT_TRUE(kernel.requests().empty());
  // Table 11 accepts the same structure, so the refusal above came from the table number and not
  // from the contents.
  EXPECT_EQ(fw_envia_sa(11, 0, &ex), 0);
}

TEST_F(KernelApi, RulesCarryTheirRangesAndPortsAndKeepTheirOrder) {
  std::vector<fwsubnet4> src = {{0x0A000000, 0x0A0000FF}, {0x0B000000, 0x0B000001}};
  std::vector<fwsubnet4> dst = {{0xC0A80000, 0xC0A8FFFF}};
  std::vector<portas> ports = {{80, 80, 0, 0, 0}, {443, 443, 0, 0, 0}, {1024, 2048, 0, 0, 60}};
  // Sent last to first, each at position 0: the table reads in rule order.
  for (vku32 n = 3; n >= 1; --n) {
    // Each insertion at 0 pushes the earlier rules down: 3, then 2 3, then 1 2 3. n is unsigned,
    // and the loop ends at 0 before it could wrap.
    regra r{};
    r.source = {src.data(), static_cast<vku16>(src.size())};
    r.destination = {dst.data(), static_cast<vku16>(dst.size())};
    r.numero = n;
    r.tamanho_array = static_cast<vku16>(ports.size());
    r.array_porta = ports.data();
    ASSERT_EQ(fw_envia_regra(1, 0, &r, 0), 0);
  }
  auto t = kernel.table(1);
  ASSERT_EQ(t.size(), 3u);
  for (vku32 n = 1; n <= 3; ++n) EXPECT_EQ(t[n - 1].as<regra_envio>().r.numero, n);
  // refs is keyed by the offset of a pointer field within the record and holds the bytes it
  // pointed at. The rule begins at byte 16, hence 16 + offsetof for its fields.
  const auto& refs = t[0].refs;
  auto bytes = [](const auto& v) {
    return std::vector<vku8>(reinterpret_cast<const vku8*>(v.data()),
                             reinterpret_cast<const vku8*>(v.data() + v.size()));
  };
  EXPECT_EQ(refs.at(16 + offsetof(regra, source)), bytes(src));
  EXPECT_EQ(refs.at(16 + offsetof(regra, destination)), bytes(dst));
  EXPECT_EQ(refs.at(16 + offsetof(regra, array_porta)), bytes(ports));

  std::vector<vku32> serials = {3, 7, 4294967295u};
  ASSERT_EQ(fw_envia_prof_ids(serials.data(), 3), 0);
  EXPECT_EQ(kernel.table(53).at(0).refs.at(16), bytes(serials));

  ASSERT_EQ(fw_flush_tabela(1), 0);
  EXPECT_TRUE(kernel.table(1).empty());
}

TEST_F(KernelApi, ReadsCopyTheAnswerOutOnlyOnSuccess) {
  kernel.set_hz(250);
  EXPECT_EQ(fw_get_hz(), 250);
  EXPECT_EQ(fw_set_hz(300), 0);
  EXPECT_EQ(fw_get_hz(), 300);
  kernel.fail(FW_IOC_GET_HZ, -1, EIO);
  // A failed read gives 0 and not the 300 read before, so callers have to take 0 as no answer.
  EXPECT_EQ(fw_get_hz(), 0);

  kernel.set_counter(9, fwcounter_data{1, 2, 3, 4});
  fwcounter_data d{};
  ASSERT_EQ(fw_get_counter(9, &d), 0);
  EXPECT_EQ(d.bytes_sent, 1u);
  EXPECT_EQ(d.pkts_rcvd, 4u);
  // Counter 10 was not set, so the call fails; the sevens would be gone if an answer were copied
  // out regardless.
  fwcounter_data untouched{7, 7, 7, 7};
  EXPECT_EQ(fw_get_counter(10, &untouched), -1);
  EXPECT_EQ(untouched.bytes_sent, 7u);

  CoopClustStat s{};
  s.id = 0x1122334455667788ull;
  s.pkt_roaming_other = 5;
  kernel.set_cluster_stat(s);
  CoopClustStat got{};
  ASSERT_EQ(fw_get_coop_cluster_stat(&got), 0);
  EXPECT_EQ(std::memcmp(&got, &s, sizeof s), 0);

  CoopClustOpCtl redir{};
  redir.magicNum = COOP_CLUST_MAGIC;
  redir.op = COOP_CLUST_ADD_REDIR;
  redir.d.redir.port_fw = 1022;
  ASSERT_EQ(fw_envia_ioctl_ptr(FW_IOC_COOP_CLUST, &redir), 0);
  ASSERT_EQ(kernel.cluster_ops().size(), 1u);
  EXPECT_EQ(kernel.cluster_ops()[0].d.redir.port_fw, 1022);
}

// The port-scan list answer: no buffer or too small a buffer learns the size,
// a large enough one is filled.
TEST_F(KernelApi, PortScanListIsWrittenBackIntoTheCallersBuffers) {
  std::vector<vku8> blocked(36);
  for (size_t i = 0; i < blocked.size(); ++i) blocked[i] = static_cast<vku8>(i);
  kernel.set_blocked_list(blocked);

  // len works both ways: capacity on entry, size of the list on return. It has to be set again
  // before each call that passes a buffer, since the previous call left 36 in it.
  int len = 0;
  fwscanwatch_ioctl q{nullptr, &len};
  ASSERT_EQ(fw_envia_ioctl_ptr(FW_IOC_PSCAN_LIST, &q), 0);
  EXPECT_EQ(len, 36);

  std::vector<vku8> small(24, 0xEE);
  len = 24;
  q = {small.data(), &len};
  errno = 0;
  // Twenty-four bytes cannot hold 36, so nothing is written, not even the part that would fit, but
  // len still gives the size for a retry.
  EXPECT_EQ(fw_envia_ioctl_ptr(FW_IOC_PSCAN_LIST, &q), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(len, 36);
  EXPECT_EQ(small, std::vector<vku8>(24, 0xEE));

  std::vector<vku8> room(48, 0xEE);
  len = 48;
  q = {room.data(), &len};
  ASSERT_EQ(fw_envia_ioctl_ptr(FW_IOC_PSCAN_LIST, &q), 0);
  EXPECT_EQ(len, 36);
  EXPECT_TRUE(std::equal(blocked.begin(), blocked.end(), room.begin()));
  // The byte just past the 36 keeps its fill, so the write stops at the list's size and not at the
  // buffer's capacity.
  EXPECT_EQ(room[36], 0xEE);
}

TEST(KernelApiDescriptor, OpensOnceReopensAfterCloseAndRetriesAfterAFailure) {
  TestRoot root;
  KernelStandIn kernel;
  EXPECT_EQ(fw_init(), -1);  // nothing at the device path yet
  EXPECT_EQ(fw_get_fd(), -1);
  errno = 0;
  EXPECT_EQ(fw_flush_tabela(1), -1);
  EXPECT_EQ(errno, EBADF);

  ASSERT_EQ(kernel.start(root.path()), 0);
  ASSERT_EQ(fw_init(), 0);
  const int fd = fw_get_fd();
  ASSERT_EQ(fw_init_close_on_exec(), 0);
  // Calling it with the descriptor already open keeps the same number and adds the close-on-exec
  // flag to it.
  EXPECT_EQ(fw_get_fd(), fd);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  fw_close();
  EXPECT_EQ(fw_get_fd(), -1);
  ASSERT_EQ(fw_init(), 0);
  EXPECT_EQ(fw_flush_tabela(1), 0);
  fw_close();
  kernel.stop();
}

// On a character device the request is a real ioctl: /dev/null refuses it as
// a device without that request would, instead of being spoken to as a socket.
TEST(KernelApiDescriptor, ACharacterDeviceGetsARealIoctl) {
  TestRoot root;
  std::filesystem::create_directories(root / "/dev");
  std::filesystem::create_symlink("/dev/null", root / "/dev/vekmar-api");
  ASSERT_EQ(fw_init(), 0);
  errno = 0;
  EXPECT_EQ(fw_flush_tabela(1), -1);
  EXPECT_EQ(errno, ENOTTY);
  fw_close();
}

// A peer that answers garbage fails the request with EIO and the connection
// is dropped, so no later request reads a stale or foreign answer.
TEST(KernelApiDescriptor, AGarbledAnswerFailsAndEndsTheConnection) {
  TestRoot root;
  UnixStreamServer bad;
  ASSERT_EQ(bad.start(root / "/dev/vekmar-api",
                      [](StandInConnection& c) {
                        vku8 head[KDEV_HEAD_BYTES];
                        if (!c.read(head, sizeof head)) return;
                        const char junk[] = "not an answer at all";
                        c.write(junk, sizeof junk);
                        vku8 rest[512];
                        // Reading until the client goes away keeps this end open, so it is not the
                        // server's return that ends the connection.
                        while (c.read(rest, 1)) {
                        }
                      }),
            0);
  ASSERT_EQ(fw_init(), 0);
  errno = 0;
  EXPECT_EQ(fw_get_hz(), 0);
  EXPECT_EQ(fw_flush_tabela(1), -1);
  EXPECT_EQ(errno, EIO);
  fw_close();
  bad.stop();
}

// Serves kernel requests like the stand-in, except that a request for the
// clock rate is answered only once the test lets it go.
class HoldingKernel {
 public:
  // The handler loops over one connection: header, then body_len more bytes, then one answer. A
  // short read or a bad header ends it, which is also how it finishes when the client closes.
  explicit HoldingKernel(const std::string& root) {
    server_.start(root + "/dev/vekmar-api", [this](StandInConnection& c) {
      for (;;) {
        std::vector<vku8> frame(KDEV_HEAD_BYTES);
        vku32 request = 0, body_len = 0;
        if (!c.read(frame.data(), frame.size()) ||
            kdev_parse_head(frame.data(), KDEV_MAGIC_REQUEST, &request, &body_len) != 0)
          return;
        frame.resize(KDEV_HEAD_BYTES + body_len);
        if (!c.read(frame.data() + KDEV_HEAD_BYTES, body_len)) return;
        if (request == FW_IOC_GET_HZ) {
          // While waiting, the mutex is free, which lets wait_held and release take it from the
          // test's thread. The lock's scope ends before the answer is built.
          std::unique_lock<std::mutex> hold(lock_);
          held_ = true;
          changed_.notify_all();
          changed_.wait(hold, [this] { return released_; });
        }
        const std::vector<vku8> answer = kernel_.handle_frame(frame.data(), frame.size());
        if (!c.write(answer.data(), answer.size())) return;
      }
    });
  }
  // Releasing first lets a handler that is still waiting finish before the server is stopped. Both
  // happen in the body because lock_ and changed_, declared after server_, would otherwise be
  // destroyed before it.
  ~HoldingKernel() {
    release();
    server_.stop();
  }
  bool wait_held() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [this] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = true;
    changed_.notify_all();
  }
  KernelStandIn& kernel() { return kernel_; }

 private:
  KernelStandIn kernel_;  // never started: it only answers the frames
  UnixStreamServer server_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Guarded by lock_. Each goes from false to true and not back, so one object holds up requests
  // until its first release and later clock requests pass straight through.
  bool held_ = false, released_ = false;
};

// On the device, ioctls of several threads on one descriptor run at once.
// Over the socket each thread asks on a connection of its own, so a request
// that the stand-in holds up holds up no other thread.
TEST(KernelApiDescriptor, ARequestHeldUpHoldsUpNoOtherThread) {
  TestRoot root;
  HoldingKernel k(root.path());
  ASSERT_EQ(fw_init(), 0);
  k.kernel().set_hz(250);
  std::atomic<int> hz{0};
  std::thread slow([&hz] { hz = fw_get_hz(); });
  // Without this wait the flush could run before the slow request reached the server, and the test
  // would show nothing about overlap.
  ASSERT_TRUE(k.wait_held());
  // The same descriptor, from this thread, while the other waits.
  EXPECT_EQ(fw_flush_tabela(7), 0);
  EXPECT_EQ(k.kernel().requests_of(FW_IOC_FLUSH).size(), 1u);
  EXPECT_EQ(hz, 0);
  k.release();
  slow.join();
  EXPECT_EQ(hz, 250);
  fw_close();
}

// A descriptor number closed and opened again for another device: a thread
// that asked the first one must not go on asking it.
TEST(KernelApiDescriptor, AReopenedDescriptorNumberReachesTheNewDevice) {
  TestRoot first, second;
  KernelStandIn one, two;
  ASSERT_EQ(one.start(first.path()), 0);
  ASSERT_EQ(two.start(second.path()), 0);
  const int fd = fw_kdev_open((first.path() + "/dev/vekmar-api").c_str());
  ASSERT_GE(fd, 0);
  // No tunnel is registered, so the answer is -1, but the request is still recorded, and that is
  // what the test counts.
  ASSERT_EQ(fw_check_crypt(fd, 0x0A000001, 0x0A000002), -1);
  fw_kdev_close(fd);
  const int again = fw_kdev_open((second.path() + "/dev/vekmar-api").c_str());
  // open hands out the lowest free number, so the one just closed normally comes back.
  ASSERT_EQ(again, fd) << "the number was not given again; nothing to check";
  ASSERT_EQ(fw_check_crypt(again, 0x0A000001, 0x0A000002), -1);
  EXPECT_EQ(one.requests_of(FW_IOC_CHECK_CRYPT).size(), 1u);
  EXPECT_EQ(two.requests_of(FW_IOC_CHECK_CRYPT).size(), 1u);
  fw_kdev_close(again);
  one.stop();
  two.stop();
}

}  // namespace
