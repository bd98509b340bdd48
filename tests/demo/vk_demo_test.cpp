// The demo itself, as a newcomer runs it through scripts/demo, against the
// daemons of this build: every step must do what it says.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "runtime/sys/vkprocess.h"

TEST(Demo, EveryStepDoesWhatItShould) {
  if (geteuid() != 0) GTEST_SKIP() << "the demo needs root: port 1022, a raw socket, a network namespace";
  const std::string bin = VK_BINARY_DIR;
  VkRunRequest rq;
  rq.argv = {bin + "/platform/vk-demo", "--personad", bin + "/src/personad/fwpersonad", "--vpnlinkd",
             bin + "/src/vpnlinkd/fwvpnlinkd"};
  rq.timeout_ms = 180000;
  VkRunResult res;
  const int rc = vk_run(rq, &res);
  EXPECT_EQ(rc, 0) << res.out << res.err;
  EXPECT_NE(res.out.find("vk-demo: every step did what it should"), std::string::npos) << res.out;
  EXPECT_EQ(res.out.find("FAIL"), std::string::npos) << res.out;
}
