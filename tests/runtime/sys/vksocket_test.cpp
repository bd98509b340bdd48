/*
 * Runs the socket helpers against real kernel sockets: the error numbers and their translation
 * from errno, the timed TCP connect, send and receive, and the creation of Unix datagram sockets.
 * The TCP tests build on a loopback listener and a connected pair whose client end is opened by
 * the helper under test, so a broken connect fails them too. Time limits are checked on the steady
 * clock with a strict lower bound and a loose upper one. Many tests also read the descriptor's
 * flags afterwards, because the helpers hand the socket back in blocking mode on success and
 * failure alike. The datagram tests keep their socket files below a TestRoot.
 */
#include "runtime/sys/vksocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/testroot.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Already in network byte order, so it goes into s_addr and to the helper as it is. Ports are
// passed in host order instead.
const vku32 kLoopback = htonl(INADDR_LOOPBACK);

// Sole owner of one descriptor; a negative value means it holds none, and the destructor then
// closes nothing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Two owners of one number would close it twice, and the second close could hit an unrelated
  // descriptor opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Lets a helper store a descriptor in place. Nothing is closed first, so use it only while the
  // object is empty, or the old descriptor leaks.
  int* out() { return &fd_; }
  // Closes the held descriptor before taking the new one. Called without an argument it leaves the
  // object empty, which the tests use to hang up one side early.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// A TCP listener on 127.0.0.1 with a port of its own.
class LoopbackServer {
 public:
  explicit LoopbackServer(int backlog = 16) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Zeroed, so sin_port is 0 and bind lets the kernel choose a free port; getsockname then
    // writes that choice back into sa, where port_ is read from.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    socklen_t len = sizeof sa;
    // The chain stops at the first call that fails, so errno still belongs to it when the message
    // is built.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_.get(), backlog) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    port_ = ntohs(sa.sin_port);
  }
  vku16 port() const { return port_; }
  // Blocks until a connection is queued, so a client has to connect first.
  int accept() const { return ::accept(fd_.get(), nullptr, nullptr); }

 private:
  Fd fd_;
  vku16 port_ = 0;
};

// A connected pair over loopback: `client` through the helper, `peer` the
// server's side of it.
struct TcpPair {
  // Declared first because the constructor body needs the port of a server that already listens.
  LoopbackServer server;
  Fd client;
  Fd peer;
  // The kernel completes the handshake while the connection sits in the listen queue, so one
  // thread can connect first and accept afterwards.
  TcpPair() {
    // This limit counts in seconds, unlike the milliseconds of send and receive: the timeout test
    // below passes 1 and expects at least 1000 ms.
    EXPECT_EQ(fwtd_connect_timeout(client.out(), kLoopback, server.port(), 2), SocketNoError);
    peer.reset(server.accept());
    EXPECT_GE(peer.get(), 0);
  }
};

// Rounds down to whole milliseconds, so 199.9 ms counts as 199 and fails a lower bound of 200.
long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// Masks out the read/write mode, so a plain blocking socket gives 0 and O_NONBLOCK shows as
// nonzero. A failed fcntl returns -1, which stays nonzero after the mask and cannot pass for
// blocking.
int status_flags(int fd) { return ::fcntl(fd, F_GETFL, 0) & ~O_ACCMODE; }

// The first term repeats every 256 bytes and the second adds one per 512-byte block, so a block
// that is lost or swapped shows up. Byte 0 is 0, while byte 512 is 0 + 1 = 1. The whole pattern
// repeats only after 131072 bytes.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

}  // namespace

TEST(VkSocketError, CodesHaveTheirFixedValues) {
  // The values run from 176 to 214 without a gap, so an enumerator inserted in the middle shifts
  // those after it and fails here.
  const std::pair<VkSocketError, int> table[] = {
      {SocketNoError, 176},
      {SocketError, 177},
      {SocketIntr, 178},
      {SocketPermission, 179},
      {SocketFault, 180},
      {SocketInval, 181},
      {SocketMFile, 182},
      {SocketEAgain, 183},
      {SocketInProgress, 184},
      {SocketAlready, 185},
      {SocketNotSocket, 186},
      {SocketAddrReq, 187},
      {SocketMsgSize, 188},
      {SocketProtoType, 189},
      {SocketProtoNotSupport, 190},
      {SocketAdrrNotSupported, 191},
      {SocketOperationNotSupported, 192},
      {SocketProtoFamilyNotSupported, 193},
      {SocketAddrFamilyNotSupport, 194},
      {SocketAddrInUse, 195},
      {SocketAddrNotAvail, 196},
      {SocketNetDown, 197},
      {SocketNetUnreach, 198},
      {SocketConnectonLost, 199},
      {SocketNoBufs, 200},
      {SocketIsConnected, 201},
      {SocketNotConnected, 202},
      {SocketConnectionTimeout, 203},
      {SocketRefused, 204},
      {SocketHostDown, 205},
      {SockethostUnreach, 206},
      {SocketProcessLimit, 207},
      {SocketSubSystemFailed, 208},
      {SocketVersion, 209},
      {SocketNotInitialized, 210},
      {SocketHostNotFound, 211},
      {SocketInvalidParameter, 212},
      {SocketNotEnoughMemory, 213},
      {SocketOpAborted, 214},
  };
  for (const auto& [code, value] : table) EXPECT_EQ(static_cast<int>(code), value);
  EXPECT_EQ(vkInitSocketSystem(), 0);
  vkDoneSocketSystem();
}

TEST(VkSocketError, ErrnoTranslatesByTheFixedTable) {
  // Several errno values share a code, and the code can't be derived from the names: EALREADY
  // gives 184 like EINPROGRESS, and ENETUNREACH gives 206 while EHOSTUNREACH falls to the general
  // 177.
  const std::pair<int, int> table[] = {
      {EPERM, 211},
      {ENOENT, 183},
      {EAGAIN, 183},
      {EWOULDBLOCK, 183},
      {EINTR, 178},
      {EBADF, 212},
      {EACCES, 179},
      {EINVAL, 181},
      {ENFILE, 182},
      {EMFILE, 182},
      {EPIPE, 199},
      {ERANGE, 188},
      {EMSGSIZE, 188},
      {ENOTSOCK, 186},
      {EPROTONOSUPPORT, 190},
      {ENOTSUP, 192},
      {EOPNOTSUPP, 192},
      {EAFNOSUPPORT, 191},
      {EADDRINUSE, 195},
      {EADDRNOTAVAIL, 196},
      {ENETUNREACH, 206},
      {ENOBUFS, 200},
      {EISCONN, 201},
      {ENOTCONN, 202},
      {ETIMEDOUT, 203},
      {ECONNREFUSED, 204},
      {EALREADY, 184},
      {EINPROGRESS, 184},
      // Anything else, 0 included, is the general failure.
      {0, 177},
      {ENOSPC, 177},
      {ECONNRESET, 177},
      {EHOSTUNREACH, 177},
      {-5, 177},
  };
  for (const auto& [err, code] : table) {
    // Set right before the first call, which takes no argument and reads errno itself; the second
    // is handed the same value and must agree.
    errno = err;
    EXPECT_EQ(vkGetLastSocketError(), code) << "errno " << err;
    EXPECT_EQ(vkSocketErrorOf(err), code) << "errno " << err;
  }
}

TEST(FwtdConnect, ConnectsAndHandsBackABlockingSocket) {
  LoopbackServer server;
  Fd s;
  ASSERT_EQ(fwtd_connect_timeout(s.out(), kLoopback, server.port(), 2), SocketNoError);
  EXPECT_EQ(status_flags(s.get()), 0);
  Fd peer(server.accept());
  ASSERT_GE(peer.get(), 0);
  ASSERT_EQ(::write(peer.get(), "hi", 2), 2);
  char buf[2];
  EXPECT_EQ(::read(s.get(), buf, 2), 2);  // blocking read works
}

TEST(FwtdConnect, NoListenerIsAFailureAndClosesTheSocket) {
  vku16 port;
  {
    LoopbackServer gone;  // a port that was just free; nobody listens once it closes
    port = gone.port();
  }
  // An arbitrary preset: finding -1 afterwards shows that a failed connect overwrites the caller's
  // variable, so no stale number is closed later. The refusal is reported as the general
  // SocketError, not as SocketRefused.
  SOCKET raw = 12345;
  EXPECT_EQ(fwtd_connect_timeout(&raw, kLoopback, port, 2), SocketError);
  EXPECT_EQ(raw, -1);
}

TEST(FwtdConnect, PeerThatNeverAnswersTimesOutAfterTheLimit) {
  // A listener whose accept queue is full drops further handshakes, so a new
  // connect never completes.
  LoopbackServer server(0);
  // Held through unique_ptr because Fd can be neither copied nor moved, which a growing vector
  // would require.
  std::vector<std::unique_ptr<Fd>> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    auto fd = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server.port());
    sa.sin_addr.s_addr = kLoopback;
    ::connect(fd->get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd p{fd->get(), POLLOUT, 0};
    // A connect that completes makes the socket writable at once on loopback. poll returning 0
    // after 100 ms therefore means that the handshake is stuck and the queue is full.
    full = ::poll(&p, 1, 100) == 0;
    // Kept open until the test ends, so the state reached by the loop still holds during the timed
    // connect.
    fillers.push_back(std::move(fd));
  }
  ASSERT_TRUE(full) << "could not fill the listener's queue";

  SOCKET s = 0;
  auto start = Clock::now();
  EXPECT_EQ(fwtd_connect_timeout(&s, kLoopback, server.port(), 1), SocketConnectionTimeout);
  long ms = elapsed_ms(start);
  // The lower bound shows that the helper doesn't give up early. The upper one leaves room for a
  // loaded machine yet stays far below the kernel's own connect timeout.
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(s, -1);
}

TEST(FwtdRecv, ReceivesTheWholeBufferAcrossSlowPieces) {
  TcpPair c;
  const std::string data = "0123456789abcdef";
  // Four pieces 120 ms apart: each wait is shorter than the 250 ms limit even
  // though the whole transfer takes longer.
  std::thread sender([&] {
    for (size_t i = 0; i < data.size(); i += 4) {
      std::this_thread::sleep_for(milliseconds(120));
      ASSERT_EQ(::send(c.peer.get(), data.data() + i, 4, 0), 4);
    }
  });
  std::string got(data.size(), '\0');
  auto start = Clock::now();
  EXPECT_EQ(fwtd_recv_timeout(c.client.get(), got.data(), got.size(), 250, 0), SocketNoError);
  // The pieces take 4 x 120 = 480 ms; 400 allows for the sender having started before the clock
  // was read. It is still above 250, so a limit on the whole transfer would have failed.
  EXPECT_GE(elapsed_ms(start), 400);
  sender.join();
  EXPECT_EQ(got, data);
  EXPECT_EQ(status_flags(c.client.get()), 0);
}

TEST(FwtdRecv, PeerClosingHalfwayIsALostConnection) {
  TcpPair c;
  // Three of the eight bytes arrive and then the stream ends. The helper reports the lost
  // connection at once instead of waiting out its limit, and the bytes already received stay in
  // the buffer.
  ASSERT_EQ(::send(c.peer.get(), "abc", 3, 0), 3);
  c.peer.reset();
  char buf[8];
  EXPECT_EQ(fwtd_recv_timeout(c.client.get(), buf, sizeof buf, 1000, 0), SocketConnectonLost);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(status_flags(c.client.get()), 0);
}

TEST(FwtdRecv, SilentPeerTimesOutAfterTheLimit) {
  TcpPair c;
  ::fcntl(c.client.get(), F_SETFL, O_NONBLOCK);  // whatever it was, it comes back blocking
  char buf[8];
  auto start = Clock::now();
  EXPECT_EQ(fwtd_recv_timeout(c.client.get(), buf, sizeof buf, 200, 0), SocketConnectionTimeout);
  long ms = elapsed_ms(start);
  EXPECT_GE(ms, 200);
  EXPECT_LT(ms, 2000);
  // The socket went in with O_NONBLOCK set, so a helper that merely restored the earlier flags
  // would fail here.
  EXPECT_EQ(status_flags(c.client.get()), 0);
}

TEST(FwtdRecv, EmptyBufferAndBadSocket) {
  TcpPair c;
  auto start = Clock::now();
  // A zero length succeeds without touching the null buffer. The 5000 ms limit against the 1000 ms
  // bound shows that it doesn't wait for data either.
  EXPECT_EQ(fwtd_recv_timeout(c.client.get(), nullptr, 0, 5000, 0), SocketNoError);
  EXPECT_LT(elapsed_ms(start), 1000);

  char buf[4];
  // poll skips negative descriptors and would just run into the time limit, so SocketError here
  // means that the bad descriptor was noticed in another way.
  EXPECT_EQ(fwtd_recv_timeout(-1, buf, sizeof buf, 100, 0), SocketError);
  Fd file(::open("/dev/null", O_RDONLY));
  EXPECT_EQ(fwtd_recv_timeout(file.get(), buf, sizeof buf, 100, 0), SocketError);  // readable, not a socket
  EXPECT_EQ(fwtd_send_timeout(-1, buf, sizeof buf, 100, 0), SocketError);
}

TEST(FwtdSend, LargeBufferArrivesWhole) {
  TcpPair c;
  const std::string data = pattern(8 * 1024 * 1024);  // far beyond the socket buffers
  std::string got(data.size(), '\0');
  // Starts at a value that is no helper code and is read only after join, which makes the thread's
  // write visible here.
  int recv_rc = -1;
  std::thread receiver([&] { recv_rc = fwtd_recv_timeout(c.peer.get(), got.data(), got.size(), 2000, 0); });
  EXPECT_EQ(fwtd_send_timeout(c.client.get(), data.data(), data.size(), 2000, 0), SocketNoError);
  receiver.join();
  EXPECT_EQ(recv_rc, SocketNoError);
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print two strings of 8 MiB.
  EXPECT_TRUE(got == data);
  EXPECT_EQ(status_flags(c.client.get()), 0);
}

TEST(FwtdSend, PeerThatNeverReadsTimesOutAfterTheLimit) {
  TcpPair c;
  // The peer stays open but never reads. The send fills the buffers on both sides and then makes
  // no progress, so its last wait runs into the 200 ms limit.
  const std::string data = pattern(32 * 1024 * 1024);
  auto start = Clock::now();
  EXPECT_EQ(fwtd_send_timeout(c.client.get(), data.data(), data.size(), 200, 0), SocketConnectionTimeout);
  long ms = elapsed_ms(start);
  EXPECT_GE(ms, 200);
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(status_flags(c.client.get()), 0);
}

TEST(FwtdSend, PeerClosingHalfwayIsAFailureNotASignal) {
  TcpPair c;
  const std::string data = pattern(32 * 1024 * 1024);
  // MSG_WAITALL holds the close back until 1000 bytes have arrived, so the connection breaks while
  // the send is under way. The sender gets SocketError for this, where a receiver gets
  // SocketConnectonLost for an orderly close.
  std::thread closer([&] {
    char some[1000];
    ::recv(c.peer.get(), some, sizeof some, MSG_WAITALL);
    c.peer.reset();  // unread data in its queue: the close resets the connection
  });
  // Without MSG_NOSIGNAL in the helper this would end the test by SIGPIPE.
  EXPECT_EQ(fwtd_send_timeout(c.client.get(), data.data(), data.size(), 2000, 0), SocketError);
  closer.join();
  EXPECT_EQ(status_flags(c.client.get()), 0);
}

namespace {

std::string sock_path(const TestRoot& root, const std::string& name) { return root / ("/run/" + name); }

// Uses lstat, so a symbolic link is reported as itself and not as its target. 0 stands for a path
// that isn't there; an existing file has type bits and is never 0.
mode_t file_mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

}  // namespace

class DgramSocket : public ::testing::Test {
 protected:
  // bind doesn't create directories, so /run must exist first. Each test gets its own fixture
  // object and with it its own root.
  void SetUp() override { ::mkdir((root / "/run").c_str(), 0755); }
  TestRoot root;
};

TEST_F(DgramSocket, BoundAndConnectedPairTalksBothWays) {
  const std::string server_path = sock_path(root, "server.sock");
  const std::string client_path = sock_path(root, "client.sock");
  Fd server, client;
  ASSERT_EQ(fwtd_create_dgram_socket(server.out(), server_path.c_str(), nullptr), 0);
  // bind alone would derive the file's mode from the umask, so the exact 0600 checked below has to
  // come from the helper's last argument.
  ASSERT_EQ(fwtd_create_dgram_socket(client.out(), client_path.c_str(), server_path.c_str(), 0600), 0);
  EXPECT_TRUE(S_ISSOCK(file_mode(server_path)));
  EXPECT_EQ(file_mode(server_path) & 07777, kVkDgramSocketMode);
  EXPECT_EQ(file_mode(client_path) & 07777, 0600u);

  ASSERT_EQ(::send(client.get(), "ping", 4, 0), 4);
  char buf[16];
  sockaddr_un from{};
  // Goes in as the room available and comes back as the length of the sender's address, which
  // sendto below needs for the reply.
  socklen_t from_len = sizeof from;
  ASSERT_EQ(::recvfrom(server.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_STREQ(from.sun_path, client_path.c_str());  // replies find the client at its own path
  ASSERT_EQ(::sendto(server.get(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_len), 4);
  ASSERT_EQ(::recv(client.get(), buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");

  Fd bare;
  EXPECT_EQ(fwtd_create_dgram_socket(bare.out(), nullptr, nullptr), 0);
  EXPECT_GE(bare.get(), 0);
}

TEST_F(DgramSocket, StaleSocketFromAnEarlierRunIsReplaced) {
  const std::string path = sock_path(root, "stale.sock");
  {
    // Closing a Unix socket leaves its file behind, and a plain bind to an existing path fails
    // with EADDRINUSE. The helper therefore has to remove the old file itself.
    Fd earlier;
    ASSERT_EQ(fwtd_create_dgram_socket(earlier.out(), path.c_str(), nullptr), 0);
  }  // closed; its file stays behind
  ASSERT_TRUE(S_ISSOCK(file_mode(path)));
  Fd s;
  EXPECT_EQ(fwtd_create_dgram_socket(s.out(), path.c_str(), nullptr), 0);
  Fd sender;
  // Without a path of its own the sender can send but can't be answered. Its message arriving
  // shows that the path now leads to the new socket.
  ASSERT_EQ(fwtd_create_dgram_socket(sender.out(), nullptr, path.c_str()), 0);
  ASSERT_EQ(::send(sender.get(), "x", 1, 0), 1);
  char c;
  EXPECT_EQ(::recv(s.get(), &c, 1, 0), 1);
}

TEST_F(DgramSocket, OtherFilesAtTheOwnPathAreNeverRemoved) {
  const std::string file = sock_path(root, "file.sock");
  root.write("/run/file.sock", "precious");
  const std::string target = sock_path(root, "target");
  root.write("/run/target", "also precious");
  const std::string link = sock_path(root, "link.sock");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = sock_path(root, "dangling.sock");
  ASSERT_EQ(::symlink(sock_path(root, "nowhere").c_str(), dangling.c_str()), 0);

  // Anything but a socket at the own path must make the call fail with -2, the code for the own
  // address, and must survive it. Links count as what they are, whether or not their target
  // exists.
  for (const std::string& path : {file, link, dangling}) {
    SOCKET s = 77;
    EXPECT_EQ(fwtd_create_dgram_socket(&s, path.c_str(), nullptr), -2) << path;
    EXPECT_EQ(s, -1);
  }
  EXPECT_EQ(root.read("/run/file.sock"), "precious");
  EXPECT_TRUE(S_ISLNK(file_mode(link)));
  EXPECT_TRUE(S_ISLNK(file_mode(dangling)));
  EXPECT_EQ(root.read("/run/target"), "also precious");
  EXPECT_EQ(file_mode(sock_path(root, "nowhere")), 0u);  // nothing made through the link
}

TEST_F(DgramSocket, FailedBindOrConnectClosesAndLeavesNothing) {
  const std::string own = sock_path(root, "own.sock");
  const std::string too_long = "/" + std::string(107, 'x');  // 108 bytes: no room for the end
  SOCKET s = 5;
  EXPECT_EQ(fwtd_create_dgram_socket(&s, too_long.c_str(), nullptr), -2);
  EXPECT_EQ(s, -1);
  // The return value names the step: -2 for the own address, -3 for the peer's. The own path is
  // usable here, so only the peer path can fail.
  EXPECT_EQ(fwtd_create_dgram_socket(&s, own.c_str(), too_long.c_str()), -3);
  EXPECT_EQ(s, -1);
  EXPECT_EQ(fwtd_create_dgram_socket(&s, own.c_str(), sock_path(root, "absent.sock").c_str()), -3);
  EXPECT_EQ(s, -1);
  // Both calls that returned -3 were given own.sock as their own path. Closing doesn't remove a
  // bound file, so its absence means that the helper cleans up after itself.
  EXPECT_EQ(file_mode(own), 0u);
  EXPECT_EQ(fwtd_create_dgram_socket(&s, sock_path(root, "no/dir.sock").c_str(), nullptr), -2);

  std::string longest = sock_path(root, "");
  // 107 bytes plus the terminator fill the 108 bytes of sun_path. The subtraction is unsigned, so
  // the root's own path must be shorter than that.
  longest.append(107 - longest.size(), 'y');  // exactly what the address holds
  Fd fits;
  EXPECT_EQ(fwtd_create_dgram_socket(fits.out(), longest.c_str(), nullptr), 0);
}

namespace {

// Does nothing, but must be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal wouldn't interrupt a wait.
void on_signal(int) {}

// Interrupts the calling thread's wait with SIGUSR1 after `delay`.
class SignalLater {
 public:
  // Records the constructing thread, so that the signal hits the thread that is about to wait and
  // not another one. The sleeping thread is started only after the handler is in place.
  explicit SignalLater(milliseconds delay) : target_(::pthread_self()) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;  // no SA_RESTART; poll is never restarted anyway
    ::sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      ::pthread_kill(target_, SIGUSR1);
    });
  }
  // Joins before restoring the old handler; the other way round, a late signal could meet the
  // default action and end the process.
  ~SignalLater() {
    thread_.join();
    ::sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  pthread_t target_;
  struct sigaction old_ {};
  std::thread thread_;
};

}  // namespace

TEST(FwtdSignals, ReceiveWaitsOnAfterASignalSendGivesUp) {
  TcpPair c;
  std::thread late([&] {
    std::this_thread::sleep_for(milliseconds(300));
    ::send(c.peer.get(), "late", 4, 0);
  });
  char buf[4];
  {
    // The inner scope joins this object's thread before the second one is made, so its signal
    // can't stray into the send below.
    SignalLater sig(milliseconds(100));
    auto start = Clock::now();
    EXPECT_EQ(fwtd_recv_timeout(c.client.get(), buf, sizeof buf, 1000, 0), SocketNoError);
    // The signal comes at about 100 ms and the data at about 300 ms, so lasting at least 250 ms
    // shows that the wait went on after the signal.
    EXPECT_GE(elapsed_ms(start), 250);
  }
  late.join();

  // The peer never reads, so the send is long in its wait when the signal comes.
  const std::string data = pattern(32 * 1024 * 1024);
  SignalLater sig(milliseconds(300));
  auto start = Clock::now();
  EXPECT_EQ(fwtd_send_timeout(c.client.get(), data.data(), data.size(), 2000, 0), SocketError);
  // Well below the 2000 ms limit, so it was the signal at about 300 ms that ended the send and not
  // the timeout.
  EXPECT_LT(elapsed_ms(start), 1500);
  EXPECT_EQ(status_flags(c.client.get()), 0);
}
