// The listener list: registration order, duplicates, growth, removal, and
// what a real listening socket receives.
#include "personad/fwpersonad_notify.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "personad/fwpersonad_rwlock.h"
#include "runtime/sys/vkroot.h"
#include "support/testroot.h"

namespace {

// Exercises the listener list through its add, remove and send calls, then checks the list's own
// fields or what real datagram sockets received. The fixture gives its tests a fresh list tied to
// its own lock: the lock is made before the list and destroyed after it. Tests that need a list
// never initialised, or one with a small bound, build their own instead. Sends finish before reads
// begin, since datagrams wait in each socket's queue.
class NotifyList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fwpersonad_rwlock_init(&lock_), 0);
    ASSERT_EQ(init_notify_addrs(&list_, &lock_), 0);
  }
  void TearDown() override {
    free_notify_addrs(&list_);
    fwpersonad_rwlock_destroy(&lock_);
  }
  // Copies the registered entries only: slots from n_registered_addrs up to n_notify_addrs are
  // spare room and hold no path to compare.
  std::vector<std::string> paths() const { return {list_.notify_addrs, list_.notify_addrs + list_.n_registered_addrs}; }

  pthread_rwlock_t lock_;
  FwpNotifyAddrs list_;
};

// A bound datagram socket standing for a proxy that listens.
struct Listener {
  explicit Listener(std::string p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed, so the byte after the copied path is already its terminator.
    std::memcpy(a.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    // The result is kept in a field because gtest's ASSERT macros cannot be used in a constructor;
    // the test asserts it before relying on the socket.
    bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~Listener() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  // The next datagram's length (-1: none waiting).
  ssize_t take(fwpersonad_addr_nfy* out) const { return ::recv(fd, out, sizeof *out + 8, MSG_DONTWAIT); }
  std::string path;
  int fd = -1;
  bool bound = false;
};

TEST_F(NotifyList, KeepsOneEntryPerPathInOrderAndGrowsBySixteen) {
  EXPECT_EQ(add_unixpath(&list_, "/run/a"), 0);
  // A duplicate counts as success but takes no slot.
  EXPECT_EQ(add_unixpath(&list_, "/run/a"), 0);
  EXPECT_EQ(paths(), std::vector<std::string>{"/run/a"});
  EXPECT_EQ(list_.n_notify_addrs, 16u);
  // With /run/a already in, these sixteen make 17 entries, one more than the first block of 16
  // holds, so the capacity must step to 32.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(add_unixpath(&list_, ("/run/p" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(list_.n_registered_addrs, 17u);
  EXPECT_EQ(list_.n_notify_addrs, 32u);
  EXPECT_EQ(paths().back(), "/run/p15");
}

TEST_F(NotifyList, RemovingKeepsTheOthersInTheirOrder) {
  for (const char* p : {"/run/a", "/run/b", "/run/c"}) ASSERT_EQ(add_unixpath(&list_, p), 0);
  EXPECT_EQ(rm_unixpath(&list_, "/run/a"), 0);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/run/b", "/run/c"}));
  // Removing a path that was never registered is a success and leaves the list as it was.
  EXPECT_EQ(rm_unixpath(&list_, "/run/none"), 0);
  EXPECT_EQ(rm_unixpath(&list_, "/run/c"), 0);
  EXPECT_EQ(paths(), std::vector<std::string>{"/run/b"});
}

TEST_F(NotifyList, RefusesWhatNoSocketAddressHolds) {
  EXPECT_EQ(add_unixpath(&list_, nullptr), -1);
  EXPECT_EQ(add_unixpath(&list_, ""), -1);
  // On Linux sun_path has 108 bytes: 107 characters and the terminator just fit, while 108
  // characters leave no room for it.
  EXPECT_EQ(add_unixpath(&list_, std::string(107, 'x').c_str()), 0);
  EXPECT_EQ(add_unixpath(&list_, std::string(108, 'y').c_str()), -1);
  EXPECT_EQ(rm_unixpath(&list_, nullptr), -1);
  EXPECT_EQ(list_.n_registered_addrs, 1u);
}

TEST_F(NotifyList, EveryLiveListenerGetsTheRecordAndAGoneOneIsSkipped) {
  TestRoot root;
  Listener one(root / "one.sock");
  Listener two(root / "two.sock");
  ASSERT_TRUE(one.bound && two.bound);
  ASSERT_EQ(add_unixpath(&list_, one.path.c_str()), 0);
  // Nothing ever binds this path. It is registered between the two live ones, so the second
  // listener gets its records only if a failed send does not end the round.
  ASSERT_EQ(add_unixpath(&list_, (root / "gone.sock").c_str()), 0);
  ASSERT_EQ(add_unixpath(&list_, two.path.c_str()), 0);

  // Longer than the record's profile field, so only the first 63 characters arrive.
  const std::string longest(80, 'p');
  send_addr_notifications(&list_, 1, inet_addr("10.1.2.3"), longest.c_str());
  send_addr_notifications(&list_, 0, inet_addr("10.1.2.3"), "visitantes");
  send_addr_notifications(&list_, 0, inet_addr("10.9.9.9"), nullptr);  // no profile: nothing

  for (const Listener* l : {&one, &two}) {
    fwpersonad_addr_nfy n;
    ASSERT_EQ(l->take(&n), static_cast<ssize_t>(sizeof n));
    EXPECT_EQ(n.added, 1);
    EXPECT_EQ(n.ip, inet_addr("10.1.2.3"));
    EXPECT_EQ(std::string(n.profile), longest.substr(0, 63));  // terminated inside its field
    ASSERT_EQ(l->take(&n), static_cast<ssize_t>(sizeof n));
    EXPECT_EQ(n.added, 0);
    EXPECT_STREQ(n.profile, "visitantes");
    // An empty queue after two records shows that the send with a null profile put nothing on the
    // wire.
    EXPECT_EQ(l->take(&n), -1);
  }
  EXPECT_EQ(list_.n_registered_addrs, 3u);  // a gone listener stays registered
}

TEST(NotifyListUnmade, SendsNothingAndRegistersNothing) {
  // Left without init_notify_addrs, so it has no lock; the three calls below must cope with that.
  FwpNotifyAddrs list;
  EXPECT_EQ(add_unixpath(&list, "/run/a"), -1);
  send_addr_notifications(&list, 1, 1, "p");
  free_notify_addrs(&list);
}

// The bound on paths: what the setting file under the root gives, and a
// full list that refuses a new path and changes nothing.
TEST(NotifyListBound, TheSettingFileGivesTheMostPaths) {
  TestRoot root;
  struct Case {
    const char* what;
    const char* text;  // null: no file
    unsigned want;
  };
  // A number from 3 to 4096 is taken as it stands, with or without a newline; 0, 4097, a sign or
  // stray text falls back to 64.
  const Case cases[] = {
      {"no file", nullptr, 64}, {"3", "3\n", 3},          {"4096", "4096", 4096}, {"0", "0\n", 64},
      {"4097", "4097\n", 64},   {"negative", "-2\n", 64}, {"text", "many\n", 64}, {"trailing text", "5x\n", 64},
      {"empty", "", 64}};
  const std::string file = vk_root_path(FWPERSONAD_NFY_MAX_FILE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file.c_str());
    // An empty string still creates a file, which keeps that case apart from the one with no file.
    if (c.text != nullptr) root.write(FWPERSONAD_NFY_MAX_FILE, c.text);
    EXPECT_EQ(fwpersonad_read_notify_max(), c.want);
  }

  pthread_rwlock_t lock;
  ASSERT_EQ(fwpersonad_rwlock_init(&lock), 0);
  FwpNotifyAddrs list;
  // The third argument bounds the list at two paths, so the third distinct one is refused.
  ASSERT_EQ(init_notify_addrs(&list, &lock, 2), 0);
  EXPECT_EQ(add_unixpath(&list, "/run/a"), 0);
  EXPECT_EQ(add_unixpath(&list, "/run/b"), 0);
  EXPECT_EQ(add_unixpath(&list, "/run/c"), -1);
  EXPECT_EQ(add_unixpath(&list, "/run/a"), 0) << "a path already there is still taken";
  // Fatal on purpose: the two lines below index entries 0 and 1.
  ASSERT_EQ(list.n_registered_addrs, 2u);
  EXPECT_STREQ(list.notify_addrs[0], "/run/a");
  EXPECT_STREQ(list.notify_addrs[1], "/run/b");
  EXPECT_EQ(rm_unixpath(&list, "/run/a"), 0);
  EXPECT_EQ(add_unixpath(&list, "/run/c"), 0) << "room again once one is gone";
  free_notify_addrs(&list);
  fwpersonad_rwlock_destroy(&lock);
}

}  // namespace
