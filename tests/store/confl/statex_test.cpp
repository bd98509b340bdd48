// The generic-state client against the fwstatexd stand-in: operations,
// cluster data conversations (busy retries run on the clock seam) and file
// replication.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "conflsupport.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "statex/statexstandin.h"
#include "store/confl/clfwadminlog.h"
#include "support/testroot.h"

namespace {

class StatexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(statex.start(root.path()), 0); }
  // The clock setting outlives the fixture, so virtual pauses switched on by one test must be
  // undone before the next.
  void TearDown() override {
    statex.stop();
    vk_clock_reset();
  }
  // Waits until the stand-in has seen `n` operations.
  void await_ops(size_t n) {
    for (int i = 0; i < 300 && statex.operations().size() < n; ++i) usleep(10000);
  }
  TestRoot root;
  StatexStandIn statex;
};

TEST_F(StatexTest, OperationsAreSentAsLenPlusEightBytes) {
  fwstatex_data op{};
  op.st = FWSTATEXD_CONF_ADD_IDS_RULE;
  op.len = 40;
  // 0x5A is 'Z', which is what the received buffer is compared with.
  std::memset(op.buffer, 0x5A, 40);
  EXPECT_EQ(confl_send_conf_to_statexd(&op), 0);
  fwstatex_data flush{};
  flush.st = FWSTATEXD_CONF_FLUSH_IDS;
  EXPECT_EQ(confl_send_conf_to_statexd(&flush), 0);  // len 0: the 8 head bytes alone
  fwstatex_data big{};
  big.len = 1301;
  EXPECT_EQ(confl_send_conf_to_statexd(&big), -1);
  big.len = -1;
  EXPECT_EQ(confl_send_conf_to_statexd(&big), -1);
  EXPECT_EQ(confl_send_conf_to_statexd(nullptr), -1);
  await_ops(2);
  std::vector<fwstatex_data> seen = statex.operations();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].st, FWSTATEXD_CONF_ADD_IDS_RULE);
  EXPECT_EQ(std::string(seen[0].buffer, 40), std::string(40, 'Z'));
  EXPECT_EQ(seen[1].len, 0);
  EXPECT_EQ(statex.malformed(), 0);

  // The daemon takes operations from root only.
  fwstatex_data forged{};
  forged.st = FWSTATEXD_CONF_DEL_CON_TCP;
  // Eight bytes with len 0 are a complete operation, so refusal can rest on the sender's user
  // alone.
  ASSERT_TRUE(send_as_nobody(root / FWSTATEXD_ITEXTO_PATH, &forged, 8));
  for (int i = 0; i < 300 && statex.refused() == 0; ++i) usleep(10000);
  EXPECT_EQ(statex.refused(), 1);
  EXPECT_EQ(statex.operations().size(), 2u);

  statex.stop();
  EXPECT_EQ(confl_send_conf_to_statexd(&op), -3);
}

TEST_F(StatexTest, QueryDeliversDataAndPassesTheInformation) {
  std::vector<vku8> rows(3 * 216);
  // A counting pattern shows bytes out of place, which equal bytes would hide; the cast wraps it
  // at 256.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<vku8>(i);
  statex.set_data(FWSTATEXD_CONV_TUNNEL_CLIS, rows);
  void* buf = nullptr;
  int len = -1;
  ASSERT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_TUNNEL_CLIS, &buf, &len, nullptr, 0), 0);
  ASSERT_EQ(len, 3 * 216);
  EXPECT_EQ(std::memcmp(buf, rows.data(), rows.size()), 0);
  std::free(buf);

  // No data: an empty buffer that is still the caller's to free.
  ASSERT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_PATCH_HISTORY, &buf, &len, nullptr, 0), 0);
  EXPECT_NE(buf, nullptr);
  EXPECT_EQ(len, 0);
  std::free(buf);

  std::vector<vku8> ctx(FWSTATEXD_MAX_INFO, 0x33);
  ASSERT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_LOCAL_LOG_SIZE, &buf, &len, ctx.data(), FWSTATEXD_MAX_INFO),
            0);
  std::free(buf);
  std::vector<StatexQuery> q = statex.queries();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[2].kind, FWSTATEXD_CONV_LOCAL_LOG_SIZE);
  EXPECT_EQ(q[2].info, ctx);
}

TEST_F(StatexTest, BadQueriesAreRefusedBeforeAnySocket) {
  // Non-null and 5 beforehand, so the checks prove that a refused query clears both outputs and
  // leaves no stray pointer to free.
  void* buf = reinterpret_cast<void*>(1);
  int len = 5;
  std::vector<vku8> info(FWSTATEXD_MAX_INFO + 1);
  EXPECT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_LAST, &buf, &len, nullptr, 0), -1);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0);
  // The kinds are bounded on both sides: FWSTATEXD_CONV_LAST is itself out of range, and so is -1.
  EXPECT_EQ(confl_get_data_from_cluster_ex(static_cast<StatexdConv>(-1), &buf, &len, nullptr, 0), -1);
  EXPECT_EQ(
      confl_get_data_from_cluster_ex(FWSTATEXD_CONV_LOCAL_LOG_SIZE, &buf, &len, info.data(), FWSTATEXD_MAX_INFO + 1),
      -1);
  EXPECT_TRUE(statex.queries().empty());
}

TEST_F(StatexTest, BusyDaemonIsRetriedOnTheClock) {
  // Puts the pauses on the virtual clock, so that 45 seconds of retries need not pass in real
  // time.
  vk_clock_virtual_pauses(true);
  statex.set_data(FWSTATEXD_CONV_CLUSTER_STAT, std::vector<vku8>(64, 1));
  statex.set_busy_until_ms(vk_time_ms() + 10000);
  void* buf = nullptr;
  int len = 0;
  ASSERT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_CLUSTER_STAT, &buf, &len, nullptr, 0), 0);
  EXPECT_EQ(len, 64);
  std::free(buf);
  // 150 ms per pause: busy at 0, 150, ..., 9900 ms (67 attempts), data at
  // 10050 ms.
  size_t attempts = statex.queries().size();
  EXPECT_EQ(attempts, 68u);

  // Busy for ever: given up once the pauses add up to more than 45 seconds.
  statex.set_busy_until_ms(vk_time_ms() + 3600 * 1000);
  EXPECT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_CLUSTER_STAT, &buf, &len, nullptr, 0), -22);
  EXPECT_EQ(buf, nullptr);
  // Attempts run at 0, 150, ..., 45000 ms, which makes 301. At exactly 45000 the total is not yet
  // over the limit, so one more try is made; the pause to 45150 ends it. The 68 earlier queries
  // are subtracted.
  EXPECT_EQ(statex.queries().size() - attempts, 45000u / 150 + 1);
}

TEST_F(StatexTest, StatusesAndBadAnswersGiveTheirCodes) {
  struct Case {
    const char* what;
    std::vector<vku8> raw;  // empty: answer with `status`
    FwstatexResp status;
    int want;
  };
  // Builds an answer by hand so that its head can lie: totallen is what it announces, extra is how
  // many bytes follow. head(0, 100, 10) promises 100 and ends after 10.
  auto head = [](vki32 status, vki32 totallen, size_t extra) {
    RespConvHeader h{static_cast<FwstatexResp>(status), totallen};
    std::vector<vku8> b(sizeof h + extra, 7);
    std::memcpy(b.data(), &h, sizeof h);
    return b;
  };
  Case cases[] = {
      {"not ready", {}, FWSTATEX_RESP_ERROR_NOT_READY, -21},
      {"timed out", {}, FWSTATEX_RESP_ERROR_TIMED_OUT, -28},
      {"error", {}, FWSTATEX_RESP_ERROR, -33},
      {"unknown status", head(0x7FFFFFFF, 0, 0), FWSTATEX_RESP_SUCESS, -33},
      {"negative status", head(-5, 0, 0), FWSTATEX_RESP_SUCESS, -33},
      {"negative length", head(0, -1, 0), FWSTATEX_RESP_SUCESS, -2},
      {"length over 16 MiB", head(0, (16 << 20) + 1, 0), FWSTATEX_RESP_SUCESS, -2},
      {"closed before the data", head(0, 100, 10), FWSTATEX_RESP_SUCESS, -16},
      {"short head", std::vector<vku8>(4, 0), FWSTATEX_RESP_SUCESS, -14},
  };
  for (const Case& c : cases) {
    if (c.raw.empty())
      statex.set_status(FWSTATEXD_CONV_IFSTATS, c.status);
    else
      statex.set_raw_answer(FWSTATEXD_CONV_IFSTATS, c.raw);
    // Preset to junk, because each failure must leave a null buffer and length 0 whatever went
    // wrong.
    void* buf = reinterpret_cast<void*>(1);
    int len = 9;
    EXPECT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_IFSTATS, &buf, &len, nullptr, 0), c.want) << c.what;
    EXPECT_EQ(buf, nullptr) << c.what;
    EXPECT_EQ(len, 0) << c.what;
  }
}

TEST_F(StatexTest, CancelReachesTheDaemon) {
  EXPECT_EQ(confl_warn_fwstatexd(), 0);
  // A return of 0 says just that the notice was sent, so its arrival is polled for.
  for (int i = 0; i < 300 && statex.cancels() == 0; ++i) usleep(10000);
  EXPECT_EQ(statex.cancels(), 1);
  statex.stop();
  EXPECT_EQ(confl_warn_fwstatexd(), -2);
  void* buf = nullptr;
  int len = 0;
  EXPECT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_WWW_SESS, &buf, &len, nullptr, 0), -11);
}

TEST(StatexImpostor, ConversationSocketOfAnotherUserIsNotTheDaemon) {
  TestRoot root;
  std::string path = root / FWSTATEXD_CONV_PATH;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    // Bound as root (the root directory is closed to others), listening as nobody.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(2);
    // On Linux the client sees the credentials the listener had when it called listen, so the user
    // is dropped between bind and listen. The group goes first, as an unprivileged process may not
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0 || listen(s, 4) != 0) _exit(3);
    char c = 'l';
    // Written after listen, so the parent cannot try to connect too early; a failed connection
    // gives -11 too, and the test would then prove nothing.
    if (write(go[1], &c, 1) != 1) _exit(4);
    // Keeps the socket listening until the parent's SIGTERM.
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(go[0], &c, 1), 1);
  void* buf = nullptr;
  int len = 0;
  EXPECT_EQ(confl_get_data_from_cluster_ex(FWSTATEXD_CONV_TUNNEL_CLIS, &buf, &len, nullptr, 0), -11);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  close(go[0]);
  close(go[1]);
}

TEST_F(StatexTest, FileReplication) {
  // The daemon's result is the return value when the caller waits, so an arbitrary 7 must come
  // back.
  statex.set_file_result(7);
  EXPECT_EQ(confl_send_file_to_cluster(FWSTATEXD_FILE_PATCH, "/var/spool/patch.pkg", 0), 7);
  std::string long_name(300, 'n');
  statex.set_file_result(0);
  // The name is cut to 255 characters plus a terminator rather than refused.
  EXPECT_EQ(confl_send_file_to_cluster(FWSTATEXD_FILE_USERNAME, long_name.c_str(), FWSTATEXD_FILE_NO_WAIT), 0);
  EXPECT_EQ(confl_send_file_to_cluster(FWSTATEXD_FILE_LAST, "x", 0), -50);
  EXPECT_EQ(confl_send_file_to_cluster(FWSTATEXD_FILE_GENERIC, nullptr, 0), -50);
  for (int i = 0; i < 300 && statex.files().size() < 2; ++i) usleep(10000);
  std::vector<GenFilePkt> seen = statex.files();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].pid, getpid());
  EXPECT_STREQ(seen[0].filename, "/var/spool/patch.pkg");
  EXPECT_EQ(std::string(seen[1].filename), std::string(255, 'n'));
  EXPECT_EQ(seen[1].opt, FWSTATEXD_FILE_NO_WAIT);
  // The reply path is removed after each request.
  char sys[100];
  std::snprintf(sys, sizeof sys, FWSTATEXD_FILE_RESP_PATTERN, static_cast<int>(getpid()));
  EXPECT_NE(access(vk_root_path(sys).c_str(), F_OK), 0);
  statex.stop();
  EXPECT_EQ(confl_send_file_to_cluster(FWSTATEXD_FILE_GENERIC, "/x", 0), -201);
}

}  // namespace
