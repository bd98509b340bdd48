// The one-thread framed server of the kernel stand-in: requests that arrive
// in pieces or several in one write, answers larger than a socket takes at
// once, a stream that cannot be followed, and connections that come and go,
// each without holding up the other connections; connections named to a
// stand-in that keeps state per open file, and bytes pushed to one of them.
#include "standin/frameserver.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/selfcount.h"
#include "support/testroot.h"

namespace {

// A request: its whole length (4 bytes, this 4 included), then the answer's
// length (4 bytes), then any bytes.  A length of 0xFFFFFFFF cannot be
// followed.  The answer is that many bytes, counting up from the request's
// fifth byte of payload (or 0).
constexpr vku32 kBadLength = 0xFFFFFFFFu;

size_t frame_length(const vku8* p, size_t have) {
  if (have < 4) return 0;
  vku32 n;
  std::memcpy(&n, p, 4);
  return n == kBadLength || n < 8 ? UnixFrameServer::kMalformed : n;
}

std::vector<vku8> answer(const vku8* p, size_t len) {
  vku32 n;
  std::memcpy(&n, p + 4, 4);
  std::vector<vku8> out(n);
  const vku8 first = len > 8 ? p[8] : 0;
  for (vku32 i = 0; i < n; ++i) out[i] = static_cast<vku8>(first + i);
  return out;
}

std::vector<vku8> request(vku32 answer_len, vku8 first, size_t extra = 1) {
  std::vector<vku8> r(8 + extra, first);
  const vku32 n = static_cast<vku32>(r.size());
  std::memcpy(r.data(), &n, 4);
  std::memcpy(r.data() + 4, &answer_len, 4);
  return r;
}

bool answer_is(const std::vector<vku8>& got, vku32 len, vku8 first) {
  if (got.size() != len) return false;
  for (vku32 i = 0; i < len; ++i)
    if (got[i] != static_cast<vku8>(first + i)) return false;
  return true;
}

class FrameServer : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = root_.path() + "/dev/frames";
    ASSERT_EQ(server_.start(path_, frame_length, answer), 0);
  }

  int connect_one() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
  }

  // Exactly `n` bytes within five seconds; fewer when the stream ends.
  static std::vector<vku8> read_n(int fd, size_t n) {
    std::vector<vku8> b(n);
    size_t have = 0;
    while (have < n) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      const ssize_t r = recv(fd, b.data() + have, n - have, 0);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    b.resize(have);
    return b;
  }

  static bool send_all(int fd, const std::vector<vku8>& b) {
    return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }

  // True when the server ended the stream (a read finds its end).
  static bool ended(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 5000) == 1 && recv(fd, &c, 1, 0) == 0;
  }

  TestRoot root_;
  std::string path_;
  UnixFrameServer server_;
};

TEST_F(FrameServer, RequestsInPiecesOrTogetherAreAnsweredInOrder) {
  const int fd = connect_one();
  ASSERT_GE(fd, 0);
  // Three requests in one write.
  std::vector<vku8> three;
  for (vku8 k = 1; k <= 3; ++k) {
    const std::vector<vku8> r = request(10u * k, static_cast<vku8>(k * 50));
    three.insert(three.end(), r.begin(), r.end());
  }
  ASSERT_TRUE(send_all(fd, three));
  for (vku8 k = 1; k <= 3; ++k) EXPECT_TRUE(answer_is(read_n(fd, 10u * k), 10u * k, static_cast<vku8>(k * 50)));
  // One request a byte at a time, the server seeing each byte apart.
  const std::vector<vku8> slow = request(7, 9, 5);
  for (vku8 b : slow) {
    ASSERT_EQ(send(fd, &b, 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(answer_is(read_n(fd, 7), 7, 9));
  close(fd);
}

TEST_F(FrameServer, AnAnswerTheSocketCannotTakeAtOnceArrivesWholeWhileOthersAreServed) {
  const int big = connect_one();
  const int other = connect_one();
  ASSERT_GE(big, 0);
  ASSERT_GE(other, 0);
  constexpr vku32 kBig = 8u << 20;  // far beyond a socket's buffers
  ASSERT_TRUE(send_all(big, request(kBig, 3)));
  // Nobody reads the big answer yet; the other connection is still served.
  for (vku8 k = 0; k < 20; ++k) {
    ASSERT_TRUE(send_all(other, request(100, k)));
    ASSERT_TRUE(answer_is(read_n(other, 100), 100, k));
  }
  EXPECT_TRUE(answer_is(read_n(big, kBig), kBig, 3));
  // The connection goes on after the big answer.
  ASSERT_TRUE(send_all(big, request(5, 77)));
  EXPECT_TRUE(answer_is(read_n(big, 5), 5, 77));
  close(big);
  close(other);
}

TEST_F(FrameServer, AStreamThatCannotBeFollowedEndsOnlyItsConnection) {
  const int bad = connect_one();
  const int good = connect_one();
  ASSERT_GE(bad, 0);
  ASSERT_GE(good, 0);
  std::vector<vku8> junk(12, 0xFF);  // a length of 0xFFFFFFFF
  ASSERT_TRUE(send_all(bad, junk));
  EXPECT_TRUE(ended(bad));
  ASSERT_TRUE(send_all(good, request(4, 1)));
  EXPECT_TRUE(answer_is(read_n(good, 4), 4, 1));
  close(bad);
  close(good);
}

TEST_F(FrameServer, ConnectionsThatEndGiveBackTheirDescriptors) {
  // A peer that leaves mid-request and one that leaves after its answer.
  const int warm = connect_one();
  ASSERT_TRUE(send_all(warm, request(1, 0)));
  ASSERT_EQ(read_n(warm, 1).size(), 1u);
  close(warm);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int before = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_one();
    ASSERT_GE(fd, 0);
    std::vector<vku8> r = request(3, static_cast<vku8>(i));
    if (i % 2 == 0) r.resize(6);  // leaves halfway through the head
    ASSERT_TRUE(send_all(fd, r));
    if (i % 2 != 0) {
      ASSERT_TRUE(answer_is(read_n(fd, 3), 3, static_cast<vku8>(i)));
    }
    close(fd);
  }
  // The server closes its ends as it notices the peers gone.
  int now = -1;
  for (int k = 0; k < 100 && now != before; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = open_descriptors();
  }
  EXPECT_EQ(now, before);
}

TEST_F(FrameServer, StopEndsEveryConnectionAndRemovesTheSocket) {
  const int fd = connect_one();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, request(2, 0)));
  ASSERT_EQ(read_n(fd, 2).size(), 2u);
  server_.stop();
  EXPECT_TRUE(ended(fd));
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  close(fd);
}

}  // namespace

// A server that keeps state per connection: each answer names the connection
// it came on, bytes pushed from another thread reach only theirs, and an
// ended connection is reported once and takes no more.
TEST_F(FrameServer, ConnectionsAreNamedPushedToAndReportedEnded) {
  std::mutex lock;
  std::vector<vku64> closed;
  UnixFrameServer named;
  const std::string path = root_.path() + "/dev/named";
  ASSERT_EQ(named.start(
                path, frame_length,
                [](vku64 conn, const vku8*, size_t) {
                  std::vector<vku8> id(sizeof conn);
                  std::memcpy(id.data(), &conn, sizeof conn);
                  return id;
                },
                [&](vku64 conn) {
                  std::lock_guard<std::mutex> hold(lock);
                  closed.push_back(conn);
                }),
            0);
  path_ = path;
  const int a = connect_one(), b = connect_one();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  vku64 ids[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const int fd = i == 0 ? a : b;
    ASSERT_TRUE(send_all(fd, request(0, 0)));
    const std::vector<vku8> got = read_n(fd, sizeof(vku64));
    ASSERT_EQ(got.size(), sizeof(vku64));
    std::memcpy(&ids[i], got.data(), sizeof(vku64));
  }
  EXPECT_NE(ids[0], ids[1]);

  named.push(ids[0], {7, 8, 9});
  EXPECT_EQ(read_n(a, 3), (std::vector<vku8>{7, 8, 9}));
  pollfd p{b, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0);

  close(a);
  bool seen = false;
  for (int k = 0; k < 500 && !seen; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> hold(lock);
    seen = closed == std::vector<vku64>{ids[0]};
  }
  EXPECT_TRUE(seen);
  named.push(ids[0], {1});  // nobody to take it
  ASSERT_TRUE(send_all(b, request(0, 0)));
  EXPECT_EQ(read_n(b, sizeof(vku64)).size(), sizeof(vku64));
  named.stop();
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(closed, (std::vector<vku64>{ids[0], ids[1]}));
  close(b);
}
