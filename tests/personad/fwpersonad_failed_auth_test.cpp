// Failed-login blocking against the fwstatexd stand-in on a sandbox root:
// what reaches the daemon, when, and the event handed back.  Time moves on
// the clock seam.
#include "personad/fwpersonad_failed_auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sys/vkclock.h"
#include "statex/statexstandin.h"
#include "store/kernel/fwcarga.h"
#include "support/testroot.h"

namespace {

vku32 ip(const char* dotted) {
  vku32 a = 0;
  inet_pton(AF_INET, dotted, &a);
  return a;
}

class FwpFailedAuth : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(statex.start(root.path()), 0); }
  void TearDown() override {
    statex.stop();
    vk_clock_reset();
  }
  // Records `n` failures of `cli`, `gap` seconds apart; the last result.
  int fail(int n, const char* cli, long gap = 1) {
    int r = 0;
    for (int i = 0; i < n; ++i) {
      if (i > 0) vk_clock_advance(gap);
      r = add_failed_auth(ring.get(), ip(cli), ip("192.168.0.1"), &ev);
      if (r != 0) return r;
    }
    return r;
  }
  size_t ops_after_wait(size_t n) {
    for (int i = 0; i < 300 && statex.operations().size() < n; ++i) usleep(10000);
    return statex.operations().size();
  }

  TestRoot root;
  StatexStandIn statex;
  std::atomic<int> usa_ids{1};
  std::unique_ptr<fwpersonad_failed_ring> ring = std::make_unique<fwpersonad_failed_ring>(usa_ids);
  FwpEvento ev;
};

char action_for(int tipo) { return tipo == FWPERSONAD_EV_IDS_DROP ? 3 : 0; }

TEST_F(FwpFailedAuth, SixthFailureWithinTheWindowBlocksOnce) {
  ring->get_acao = action_for;
  EXPECT_EQ(fail(5, "10.0.0.9", 59), 0);  // 236 s: five block nothing
  EXPECT_FALSE(ev.raised);
  EXPECT_EQ(fail(1, "10.0.0.8"), 0);  // another address does not add up
  vk_clock_advance(63);               // the sixth at 299 s after the first
  EXPECT_EQ(add_failed_auth(ring.get(), ip("10.0.0.9"), ip("192.168.0.1"), &ev), 1);
  EXPECT_TRUE(ev.raised);
  EXPECT_EQ(ev.tipo, 342);
  EXPECT_EQ(ev.pri, 5);
  EXPECT_EQ(ev.msg1, "");
  EXPECT_EQ(ev.msg2, "10.0.0.9 -> 192.168.0.1:1022 (49min)");

  ASSERT_EQ(ops_after_wait(1), 1u);
  const fwstatex_data op = statex.operations()[0];
  EXPECT_EQ(op.st, FWSTATEXD_CONF_ADD_IDS_RULE);
  ASSERT_EQ(op.len, 40);
  regra_tmp r;
  std::memcpy(&r, op.buffer, sizeof r);
  EXPECT_EQ(r.ip_origem, ip("10.0.0.9"));
  EXPECT_EQ(r.ip_destino, ip("192.168.0.1"));
  EXPECT_EQ(r.timeout, 2939);
  EXPECT_EQ(r.port, 1022);
  EXPECT_EQ(r.protocolo, 17);
  EXPECT_EQ(r.block, 7);
  EXPECT_EQ(r.log, 3);
  EXPECT_EQ(r.prox, nullptr);
  EXPECT_EQ(r.ant, nullptr);

  // The address starts again from nothing: five more block nothing.
  EXPECT_EQ(fail(5, "10.0.0.9"), 0);
  EXPECT_EQ(ops_after_wait(2), 1u);
}

TEST_F(FwpFailedAuth, FailuresSpreadOverMoreThanTheWindowBlockNothing) {
  EXPECT_EQ(fail(6, "10.0.0.9", 60), 0);  // the first is 300 s old at the sixth
  EXPECT_FALSE(ev.raised);
  EXPECT_EQ(ops_after_wait(1), 0u);
}

TEST_F(FwpFailedAuth, BlockingOffRequestsNothing) {
  usa_ids = 0;
  EXPECT_EQ(fail(20, "10.0.0.9"), 0);
  EXPECT_FALSE(ev.raised);
  EXPECT_EQ(ops_after_wait(1), 0u);
  // Switched on again, the failures still within the window block at once.
  usa_ids = 1;
  EXPECT_EQ(fail(1, "10.0.0.9"), 1);
  EXPECT_EQ(ops_after_wait(1), 1u);
}

TEST_F(FwpFailedAuth, UnreachableDaemonRetriesAtEachFailure) {
  statex.stop();
  EXPECT_EQ(fail(5, "10.0.0.9"), 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(add_failed_auth(ring.get(), ip("10.0.0.9"), ip("192.168.0.1"), &ev), -3);
    EXPECT_EQ(ev.tipo, 342);
    EXPECT_TRUE(ev.msg2.starts_with("10.0.0.9 -> 192.168.0.1:1022 (49min) (-3/")) << ev.msg2;
  }
  // Back: the next failure, still the sixth or more within the window, gets through.
  StatexStandIn back;
  ASSERT_EQ(back.start(root.path()), 0);
  EXPECT_EQ(add_failed_auth(ring.get(), ip("10.0.0.9"), ip("192.168.0.1"), &ev), 1);
  for (int i = 0; i < 300 && back.operations().empty(); ++i) usleep(10000);
  ASSERT_EQ(back.operations().size(), 1u);
  EXPECT_EQ(back.operations()[0].buffer[14], 17);  // protocol byte
  back.stop();
}

TEST_F(FwpFailedAuth, RingForgetsAfter8192FurtherFailures) {
  EXPECT_EQ(fail(5, "10.0.0.9", 0), 0);
  for (int i = 0; i < FWPERSONAD_FAILED_AUTH_SIZE; ++i) {
    vku32 other = htonl(0x0B000000u + static_cast<vku32>(i));  // 11.0.x.y, once each
    ASSERT_EQ(add_failed_auth(ring.get(), other, ip("192.168.0.1"), &ev), 0);
  }
  EXPECT_EQ(fail(1, "10.0.0.9"), 0);
  EXPECT_EQ(ops_after_wait(1), 0u);
}

TEST_F(FwpFailedAuth, WorkersFailingTogetherBlockOnce) {
  // Twelve workers fail for one address at the same moment: the sixth and
  // the twelfth each see six within the window, one after the other.
  std::vector<int> results(12);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < results.size(); ++i)
    workers.emplace_back([&, i] {
      FwpEvento own;
      results[i] = add_failed_auth(ring.get(), ip("10.0.0.9"), ip("192.168.0.1"), &own);
    });
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), 1), 2);
  EXPECT_EQ(std::count(results.begin(), results.end(), 0), 10);
  EXPECT_EQ(ops_after_wait(2), 2u);
}

}  // namespace
