// The status view against the fwpulsed stand-in: a real System V segment
// under a fresh sandbox root, created, filled and removed by the stand-in.
#include "store/cluster/clfwpulse.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fwpulsed/fwpulsedstandin.h"
#include "runtime/sys/vkid.h"
#include "runtime/sys/vkplatform.h"
#include "support/testroot.h"

namespace {

class StatusView : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pulse.start(root.path()), 0) << std::strerror(errno); }
  TestRoot root;
  FwpulsedStandIn pulse;
};

TEST_F(StatusView, ReportsTheMembersBucketsAndAddressesTheDaemonWrote) {
  pulse.update([](fwpulse_status& st) {
    st.clusterType = FWPULSE_COOPERATIVE;
    st.nFirewalls = 3;
    for (int i = 0; i < 3; ++i) st.ids[i] = 0x1000 + static_cast<vkid>(i);
    st.ids[3] = 0xDEAD;  // beyond the count: not a member
    std::memset(st.hba, 0, sizeof st.hba);
    st.hba[0] = 0x01;   // bucket 0
    // Bucket b is bit b % 8, counted from the lowest, of byte b / 8. For 255 that is byte 31, bit
    // 7, hence 0x80.
    st.hba[31] = 0x80;  // bucket 255
    st.localIP = htonl(0x0A000002);
    st.masterIP = htonl(0x0A000001);
    st.tzone = -180;
    st.conv_t = 77;
  });

  int n = -1;
  // The array starts filled with 0xFF to show that the call clears the slots behind the count. The
  // fourth id written to the segment must not leak through either.
  std::vector<vkid> ids(FWPULSE_MAX_FIREWALLS, 0xFF);
  ASSERT_EQ(clfwpulse_get_members(&n, ids.data()), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(ids[0], 0x1000u);
  EXPECT_EQ(ids[2], 0x1002u);
  EXPECT_EQ(ids[3], 0u);
  EXPECT_EQ(ids[63], 0u);

  EXPECT_EQ(clfwpulse_get_cluster_type(), FWPULSE_COOPERATIVE);
  EXPECT_EQ(clfwpulse_getcltz(), -180);
  // Local and master address differ, so this member is not the master.
  EXPECT_EQ(clfwpulse_is_master(), 0);
  for (int b : {0, 255}) EXPECT_EQ(clfwpulse_owns_bucket(b), 1) << b;
  // Bucket 256 would lie in byte 32, one past the map, and -1 before its start. Both must be
  // answered with 0 and not looked up.
  for (int b : {1, 7, 8, 128, 254, -1, 256}) EXPECT_EQ(clfwpulse_owns_bucket(b), 0) << b;

  fwpulse_status copy;
  ASSERT_EQ(clfwpulse_read_status(&copy), 0);
  EXPECT_EQ(copy.conv_t, 77u);
  EXPECT_EQ(ntohl(copy.localIP), 0x0A000002u);

  // Unlike the copy above, this pointer leads into the shared segment itself, so it must be
  // detached and not used afterwards.
  const fwpulse_status* st = nullptr;
  ASSERT_EQ(clfwpulse_attach_status(&st), 0);
  EXPECT_EQ(st->conv_t, 77u);
  clfwpulse_detach_status(st);
}

struct SlaveCase {
  const char* what;
  int type;
  int members;
  int hba_byte;  // index of a non-zero byte of the map, -1 for none
  int slave;
};

// A slave is a member of one of the two failover types, in a cluster of at least two, whose bucket
// map is entirely zero. Each case that expects 0 breaks one of these conditions. A count of 30000
// is cut to the bound and still exceeds one, while -3 counts as no members.
TEST_F(StatusView, FailoverSlaveNeedsOneMasterClusterOfTwoAndNoBucket) {
  const SlaveCase cases[] = {
      {"failover, three members, no bucket", FWPULSE_FAILOVER, 3, -1, 1},
      {"high-availability failover, two members", FWPULSE_FAILOVER_HA, 2, -1, 1},
      {"one bucket of its own", FWPULSE_FAILOVER, 3, 17, 0},
      {"the last bucket byte of its own", FWPULSE_FAILOVER, 3, 31, 0},
      {"alone in the cluster", FWPULSE_FAILOVER, 1, -1, 0},
      {"cooperative cluster", FWPULSE_COOPERATIVE, 3, -1, 0},
      {"no cluster", FWPULSE_NO_CLUSTER, 3, -1, 0},
      {"negative member count", FWPULSE_FAILOVER, -3, -1, 0},
      {"member count past the bound", FWPULSE_FAILOVER, 30000, -1, 1},
  };
  for (const SlaveCase& c : cases) {
    pulse.update([&](fwpulse_status& st) {
      st.clusterType = static_cast<vki16>(c.type);
      st.nFirewalls = static_cast<vki16>(c.members);
      std::memset(st.hba, 0, sizeof st.hba);
      // A single bit anywhere in the map is enough; byte 17 with 0x10 is bucket 17 * 8 + 4 = 140.
      if (c.hba_byte >= 0) st.hba[c.hba_byte] = 0x10;
    });
    EXPECT_EQ(clfwpulse_is_cl_failover_and_slave(), c.slave) << c.what;
  }
}

// The count comes from shared memory and is used to walk a fixed array, so it is held between 0
// and 64 by the member query and by the status copy alike.
TEST_F(StatusView, MemberCountFromTheSegmentIsBounded) {
  for (int written : {-1, 65, 32767}) {
    pulse.update([&](fwpulse_status& st) {
      st.nFirewalls = static_cast<vki16>(written);
      for (vkid& id : st.ids) id = 7;
    });
    int n = -1;
    std::vector<vkid> ids(FWPULSE_MAX_FIREWALLS);
    ASSERT_EQ(clfwpulse_get_members(&n, ids.data()), 0);
    EXPECT_EQ(n, written < 0 ? 0 : FWPULSE_MAX_FIREWALLS) << written;
    fwpulse_status copy;
    ASSERT_EQ(clfwpulse_read_status(&copy), 0);
    EXPECT_EQ(copy.nFirewalls, n);
  }
}

// The queries may keep their attachment between calls, yet they must notice that the daemon is
// gone and answer 0, not the last value of 60. After the restart they must find the new segment by
// themselves.
TEST_F(StatusView, KeptAttachmentFollowsARestartedDaemon) {
  pulse.update([](fwpulse_status& st) {
    st.tzone = 60;
    st.clusterType = FWPULSE_FAILOVER;
    st.nFirewalls = 2;
    std::memset(st.hba, 0, sizeof st.hba);
  });
  EXPECT_EQ(clfwpulse_getcltz(), 60);
  EXPECT_EQ(clfwpulse_is_cl_failover_and_slave(), 1);

  pulse.stop();
  EXPECT_EQ(clfwpulse_getcltz(), 0);
  EXPECT_EQ(clfwpulse_is_cl_failover_and_slave(), 0);

  ASSERT_EQ(pulse.start(root.path()), 0);
  pulse.update([](fwpulse_status& st) { st.tzone = 120; });
  EXPECT_EQ(clfwpulse_getcltz(), 120);
  EXPECT_EQ(clfwpulse_is_cl_failover_and_slave(), 0);  // now alone, every bucket its own
}

// A segment of the key that is too small for the status must not be read.
TEST(StatusViewAlone, SegmentSmallerThanTheStatusIsRefused) {
  TestRoot root;
  FwpulsedStandIn pulse;
  ASSERT_EQ(pulse.start(root.path()), 0);
  const key_t key = ftok(get_full_bin_path(VK_PRODUCT_FIREWALL, "fwpulsed"), 0);
  pulse.stop();
  const int small = shmget(key, 64, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(small, -1) << std::strerror(errno);
  // A System V segment outlives the process that made it. The destructor removes this one even
  // when an assertion leaves the test early.
  struct Remove {
    int id;
    ~Remove() { shmctl(id, IPC_RMID, nullptr); }
  } remove{small};
  const fwpulse_status* st = reinterpret_cast<const fwpulse_status*>(1);
  // A segment that is too small gives -2, while no segment at all gives -1. The simple queries do
  // not make that distinction and answer 0 for both.
  EXPECT_EQ(clfwpulse_attach_status(&st), -2);
  EXPECT_EQ(st, nullptr);
  EXPECT_EQ(clfwpulse_getcltz(), 0);
  EXPECT_EQ(clfwpulse_get_cluster_type(), 0);
}

TEST(StatusViewAlone, WithoutTheDaemonEveryQueryAnswersNoCluster) {
  TestRoot root;
  const fwpulse_status* st = nullptr;
  EXPECT_EQ(clfwpulse_attach_status(&st), -1);
  EXPECT_EQ(st, nullptr);
  EXPECT_EQ(clfwpulse_get_cluster_type(), 0);
  EXPECT_EQ(clfwpulse_is_cl_failover_and_slave(), 0);
  EXPECT_EQ(clfwpulse_getcltz(), 0);
  EXPECT_EQ(clfwpulse_get_status(), 0);
  EXPECT_EQ(clfwpulse_is_master(), 0);
  EXPECT_EQ(clfwpulse_owns_bucket(0), 0);
  int n = -1;
  std::vector<vkid> ids(FWPULSE_MAX_FIREWALLS, 9);
  // The call fails, yet it still clears the count and the ids, so a caller that ignores the code
  // sees an empty cluster. The bucket map below follows the same rule.
  EXPECT_EQ(clfwpulse_get_members(&n, ids.data()), -1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ids[0], 0u);
  std::vector<vku8> hba(FWPULSE_HBA_BYTES, 0xFF);
  EXPECT_EQ(clfwpulse_get_bucket_map(hba.data()), -1);
  EXPECT_EQ(hba, std::vector<vku8>(FWPULSE_HBA_BYTES, 0));
}

TEST(StatusViewAlone, StandInStandsAloneWithItsIdentityAndRemovesItsSegment) {
  TestRoot root;
  root.write("/vekmar/config/firewall/vkid.tab", "0100-0000-0000-00AB\n");
  int id = -1;
  {
    FwpulsedStandIn pulse;
    ASSERT_EQ(pulse.start(root.path()), 0);
    id = pulse.segment();
    int n = 0;
    std::vector<vkid> ids(FWPULSE_MAX_FIREWALLS);
    ASSERT_EQ(clfwpulse_get_members(&n, ids.data()), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ids[0], vkid_str2bin("0100-0000-0000-00AB"));
    EXPECT_EQ(clfwpulse_is_master(), 1);
    EXPECT_EQ(clfwpulse_owns_bucket(200), 1);
  }
  struct shmid_ds ds;
  EXPECT_EQ(shmctl(id, IPC_STAT, &ds), -1);  // gone with the stand-in
}

}  // namespace
