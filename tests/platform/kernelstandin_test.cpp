// The kernel stand-in's reading of frames, its server's stop, and the runner
// program driving it from another process.
#include "kernel/kernelstandin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/kernel/fwclcarg.h"
#include "support/testroot.h"

namespace {

void put32(std::vector<vku8>* f, vku32 v) {
  const vku8* b = reinterpret_cast<const vku8*>(&v);
  f->insert(f->end(), b, b + 4);
}

// A frame of `request` whose body is `body`, with the head's length right.
std::vector<vku8> frame(vku32 request, const std::vector<vku8>& body) {
  std::vector<vku8> f;
  put32(&f, KDEV_MAGIC_REQUEST);
  put32(&f, request);
  put32(&f, static_cast<vku32>(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A flush request's body with `n` buffer references appended as given.
std::vector<vku8> flush_body(std::vector<vku32> refs_words, vku32 n) {
  std::vector<vku8> b(sizeof(tipo_cab_carga));
  tipo_cab_carga h{FWCARGA_ID, 3, 0, 0};
  std::memcpy(b.data(), &h, sizeof h);
  put32(&b, n);
  for (vku32 w : refs_words) put32(&b, w);
  return b;
}

KdevAnswer answer_of(const std::vector<vku8>& out, vku32 request) {
  KdevRequest sent;
  sent.request = request;
  sent.record.resize(kdev_record_size(request));
  KdevAnswer an;
  EXPECT_EQ(kdev_parse_answer(sent, out.data() + KDEV_HEAD_BYTES, out.size() - KDEV_HEAD_BYTES, &an), 0);
  return an;
}

TEST(KernelStandInFrames, MalformedRequestsAreRefusedAndChangeNothing) {
  KernelStandIn k;
  const vku32 flush = FW_IOC_FLUSH;
  struct Case {
    const char* what;
    std::vector<vku8> body;
  } cases[] = {
      {"record cut short", std::vector<vku8>(10)},
      {"no buffer count", std::vector<vku8>(16)},
      {"too many buffers", flush_body({}, KDEV_MAX_BUFS + 1)},
      {"offset past the record", flush_body({9, KDEV_BUF_IN, 0}, 1)},
      {"two references to one field", flush_body({0, KDEV_BUF_OUT, 4, 4, KDEV_BUF_OUT, 4}, 2)},
      {"unknown flags", flush_body({0, 4, 0}, 1)},
      {"buffer over the limit", flush_body({0, KDEV_BUF_OUT, static_cast<vku32>(KDEV_MAX_BUF_BYTES + 1)}, 1)},
      {"buffer bytes missing", flush_body({0, KDEV_BUF_IN, 8, 1}, 1)},
      {"trailing bytes", flush_body({7}, 0)},
  };
  for (const Case& c : cases) {
    std::vector<vku8> f = frame(flush, c.body);
    std::vector<vku8> out = k.handle_frame(f.data(), f.size());
    ASSERT_FALSE(out.empty()) << c.what;
    KdevAnswer an = answer_of(out, flush);
    EXPECT_EQ(an.result, -1) << c.what;
    EXPECT_EQ(an.err, EINVAL) << c.what;
  }
  EXPECT_TRUE(k.requests().empty());
  EXPECT_EQ(k.malformed(), static_cast<int>(std::size(cases)));

  std::vector<vku8> good = frame(flush, flush_body({}, 0));
  EXPECT_EQ(answer_of(k.handle_frame(good.data(), good.size()), flush).result, 0);
  good[0] ^= 1;  // not a request head at all
  EXPECT_TRUE(k.handle_frame(good.data(), good.size()).empty());
}

TEST(KernelStandInFrames, RequestsOfTheWrongIdOrAnUnknownNumberAreRefused) {
  KernelStandIn k;
  KdevRequest rq;
  rq.request = FW_IOC_FLUSH;
  rq.record.assign(sizeof(tipo_cab_carga), 0);
  KdevAnswer an = k.handle(rq);
  EXPECT_EQ(an.err, EINVAL);
  rq.request = _IOW('A', 99, vku32);
  rq.record.assign(4, 0);
  an = k.handle(rq);
  EXPECT_EQ(an.err, ENOTTY);
}

int connect_to(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A broken head ends the connection; a peer stalled half-way through a frame
// does not keep stop() waiting.
TEST(KernelStandInServer, BrokenHeadsEndTheConnectionAndStopDoesNotWaitForPeers) {
  TestRoot root;
  KernelStandIn k;
  ASSERT_EQ(k.start_socket(root / "/dev/vekmar-api"), 0);
  int bad = connect_to(root / "/dev/vekmar-api");
  int stalled = connect_to(root / "/dev/vekmar-api");
  ASSERT_GE(bad, 0);
  ASSERT_GE(stalled, 0);
  const vku8 junk[KDEV_HEAD_BYTES] = {1, 2, 3};
  ASSERT_EQ(write(bad, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
  char c;
  EXPECT_EQ(read(bad, &c, 1), 0);
  ASSERT_EQ(write(stalled, junk, 4), 4);
  k.stop();
  EXPECT_LE(read(stalled, &c, 1), 0);  // the end, or a reset for the bytes left unread
  EXPECT_FALSE(std::filesystem::exists(root / "/dev/vekmar-api"));
  EXPECT_EQ(k.malformed(), 1);
  close(bad);
  close(stalled);
}

// A process of its own that runs `body` and exits with its result.
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The daemon and a test are two processes on one segment: what one tells the
// kernel the other reads, in both directions.
TEST(KernelSegment, TwoProcessesSeeTheSameKernel) {
  TestRoot root;
  KernelStandIn k;
  k.set_hz(300);  // told before start: carried into the segment
  ASSERT_EQ(k.start(root.path()), 0);
  ASSERT_TRUE(std::filesystem::is_regular_file(root / "/dev/vekmar-api"));
  k.add_tunnel(0x0A000001, 0x0A0000FE);
  const int child = in_child([] {
    if (fw_init() != 0 || fw_get_hz() != 300) return 1;
    if (fw_login_perfil(0x0A000001, 5, 9, "staff", FWCARGA_PROF_NORMAL) != 0) return 2;
    if (fw_bind_port_perfil(0x0A000001, 5, 9, "staff", 6, 8080) != 0) return 3;
    if (fw_check_crypt(fw_get_fd(), 0x0A000001, 0x0A0000FE) != 0) return 4;  // the tunnel the parent added
    if (fw_check_crypt(fw_get_fd(), 0x0A000002, 0x0A0000FE) != -1 || errno != ENOENT) return 5;
    fw_close();
    return 0;
  });
  ASSERT_EQ(child, 0);
  const std::optional<KernelProfile> p = k.profile(0x0A000001, 9);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->prof_num, 5u);
  EXPECT_EQ(p->group, "staff");
  EXPECT_EQ(p->ports, (std::vector<std::pair<int, int>>{{6, 8080}}));
  // The requests in the order the mutex took them, results included.
  const std::vector<KernelRequestSeen> seen = k.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].rq.request, FW_IOC_GET_HZ);
  EXPECT_EQ(seen[1].rq.request, FW_IOC_PERFIL);
  EXPECT_EQ(seen[4].err, ENOENT);

  // And this process, through the same device path, sees the child's login.
  ASSERT_EQ(fw_init(), 0);
  EXPECT_EQ(fw_op_perfil_all(FWCARGA_PROF_LOGOUT, 0x0A000001, 0, 9, nullptr, 0, 0, 0), 0);
  fw_close();
  EXPECT_FALSE(k.profile(0x0A000001, 9).has_value());
  k.stop();
  EXPECT_FALSE(std::filesystem::exists(root / "/dev/vekmar-api"));
}

// A process killed while it holds the segment's mutex leaves the segment
// usable: the next request takes the mutex over and is served.
TEST(KernelSegment, AHolderThatDiesLeavesTheSegmentUsable) {
  TestRoot root;
  KernelStandIn k;
  ASSERT_EQ(k.start(root.path()), 0);
  pthread_mutex_t* m = kdev_shm_mutex(k.segment());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (pthread_mutex_lock(m) != 0) _exit(1);
    const char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();  // killed here, holding it
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  ASSERT_EQ(fw_init(), 0);
  EXPECT_EQ(fw_login_perfil(0x0A000001, 5, 1, "staff", FWCARGA_PROF_NORMAL), 0);
  EXPECT_EQ(fw_op_perfil_all(FWCARGA_PROF_REFRESH, 0x0A000001, 5, 1, nullptr, 0, 0, 0), 0);
  fw_close();
  EXPECT_EQ(k.owner_deaths(), 1);
  ASSERT_TRUE(k.profile(0x0A000001, 1).has_value());
  EXPECT_EQ(k.profile(0x0A000001, 1)->refreshes, 1);
  EXPECT_EQ(k.requests().size(), 2u);
}

// A full kernel table refuses the next record with ENOSPC and keeps what it
// holds; taking one out makes room again.
TEST(KernelSegment, AFullTableRefusesWithNoSpaceAndKeepsWhatItHolds) {
  struct Case {
    const char* what;
    size_t limit;
    std::function<int(size_t)> add;  // the i-th record
    std::function<int(size_t)> take;
    std::function<size_t(KernelStandIn&)> held;
  };
  const auto ip = [](size_t i) { return htonl(static_cast<vku32>(0x0A000000 + i)); };
  const Case cases[] = {
      {"address profiles", KDEV_MAX_PROFILES,
       [&](size_t i) { return fw_login_perfil(ip(i), 5, 1, "staff", FWCARGA_PROF_NORMAL); },
       [&](size_t i) { return fw_op_perfil_all(FWCARGA_PROF_LOGOUT, ip(i), 0, 1, nullptr, 0, 0, 0); },
       [](KernelStandIn& k) { return k.profiles().size(); }},
      {"table records", KDEV_MAX_ENTRIES,
       [&](size_t i) {
         const vku32 v = static_cast<vku32>(i);
         return fw_inclui_tabela(&v, sizeof v, 38);
       },
       [](size_t) { return fw_remove_tabela(38, 0); }, [](KernelStandIn& k) { return k.table(38).size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestRoot root;
    KernelStandIn k;
    ASSERT_EQ(k.start(root.path()), 0);
    ASSERT_EQ(fw_init(), 0);
    for (size_t i = 0; i < c.limit; ++i) ASSERT_EQ(c.add(i), 0) << i;
    errno = 0;
    EXPECT_EQ(c.add(c.limit), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(c.held(k), c.limit);
    EXPECT_EQ(c.take(0), 0);
    EXPECT_EQ(c.add(c.limit), 0);
    EXPECT_EQ(c.held(k), c.limit);
    fw_close();
  }
}

// The runner program in a process of its own: the kernel API of this process
// talks to it, and SIGTERM stops it cleanly.
class Runner {
 public:
  explicit Runner(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char*> argv;
      static std::string prog = std::string(VK_BINARY_DIR) + "/platform/vk-standins";
      argv.push_back(prog.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    char buf[64] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    first_line_ = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    close(out[0]);
  }
  const std::string& first_line() const { return first_line_; }
  int stop(int sig) {
    if (sig != 0) kill(pid_, sig);
    int st = 0;
    waitpid(pid_, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

TEST(StandInRunner, ServesTheKernelFromAnotherProcessUntilTerminated) {
  TestRoot root;
  Runner r({"--root", root.path(), "kernel"});
  ASSERT_EQ(r.first_line(), "ready\n");
  ASSERT_EQ(fw_init(), 0);
  EXPECT_EQ(fw_login_perfil(0x0A000001, 5, 1, "staff", FWCARGA_PROF_NORMAL), 0);
  EXPECT_EQ(fw_op_perfil_all(FWCARGA_PROF_REFRESH, 0x0A000001, 5, 1, nullptr, 0, 0, 0), 0);
  EXPECT_EQ(fw_op_perfil_all(FWCARGA_PROF_LOGOUT, 0x0A000001, 0, 1, nullptr, 0, 0, 0), 0);
  errno = 0;
  EXPECT_EQ(fw_op_perfil_all(FWCARGA_PROF_LOGOUT, 0x0A000001, 0, 1, nullptr, 0, 0, 0), -1);
  EXPECT_EQ(errno, ENOENT);
  fw_close();
  EXPECT_EQ(r.stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(root / "/dev/vekmar-api"));
}

TEST(StandInRunner, RefusesAnUnknownStandIn) {
  TestRoot root;
  Runner r({"--root", root.path(), "no-such-daemon"});
  EXPECT_EQ(r.first_line(), "");
  EXPECT_EQ(r.stop(0), 2);
}

}  // namespace
