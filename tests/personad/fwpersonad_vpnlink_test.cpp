// Message 4 to the VPN companion, received on a real datagram socket under a
// sandbox root.
#include "personad/fwpersonad_vpnlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/sys/vkroot.h"
#include "standin/dgramserver.h"
#include "support/testroot.h"

namespace {

// The server's callback and the test body share got, so both touch it only while holding lock.
class FwpVpnlink : public ::testing::Test {
 protected:
  void start() {
    ASSERT_GE(server.add(vk_root_path(FWVPNLINKD_SOCKET), 4096,
                         [this](const Datagram& d) {
                           std::lock_guard<std::mutex> hold(lock);
                           got.push_back(d);
                         }),
              0);
    ASSERT_EQ(server.run(), 0);
  }
  // Polls up to 300 times, 10 ms apart, so about three seconds. On timeout it returns whatever
  // came, and the caller's size check fails instead of hanging. The lock is dropped before each
  // sleep so the callback can append.
  std::vector<Datagram> wait_for(size_t n) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (got.size() >= n) return got;
      }
      usleep(10000);
    }
    std::lock_guard<std::mutex> hold(lock);
    return got;
  }
  TestRoot root;
  UnixDgramServer server;
  std::mutex lock;
  std::vector<Datagram> got;
};

TEST_F(FwpVpnlink, MessageFourIsZeroButIdUserAndAddress) {
  start();
  const std::string user64(64, 'u');  // one more than the field holds with its terminator
  vku32 addr = 0;
  inet_pton(AF_INET, "172.16.200.254", &addr);
  ASSERT_EQ(notifica_remove_sess_to_vpnlinkd(addr, user64.c_str()), 0);
  ASSERT_EQ(notifica_remove_sess_to_vpnlinkd(addr, nullptr), 0);
  std::vector<Datagram> d = wait_for(2);
  ASSERT_EQ(d.size(), 2u);
  ASSERT_EQ(d[0].real_len, sizeof(fwvpnlink_msg));

  // Clearing the whole struct first lets memcmp also prove that padding and unused fields arrive
  // as zero.
  fwvpnlink_msg want;
  std::memset(&want, 0, sizeof want);
  want.id = FWVPNLINK_R_CONN_MSG;
  // 64 characters are cut to 63; the last byte stays zero as terminator.
  std::memset(want.u.sess.username, 'u', 63);
  std::strcpy(want.u.sess.vpn_ip, "172.16.200.254");
  EXPECT_EQ(std::memcmp(d[0].bytes.data(), &want, sizeof want), 0);
  // A null user gives an all-zero name, with id and address unchanged.
  std::memset(want.u.sess.username, 0, sizeof want.u.sess.username);
  EXPECT_EQ(std::memcmp(d[1].bytes.data(), &want, sizeof want), 0);
}

// start() is not called, so nothing listens: connecting gives -2, which the notifier reports as
// -1.
TEST_F(FwpVpnlink, AbsentCompanionIsUnreachable) {
  EXPECT_EQ(connect_to_vpnlinkd(), -2);
  EXPECT_EQ(notifica_remove_sess_to_vpnlinkd(0x0100007F, "ana"), -1);
}

}  // namespace
