// The event-log client against the fweventd stand-in (events, erase
// requests, the passive failover member), the parameters' actions, and the
// log queries against the fwlogqueryd stand-in, all on real sockets under a
// fresh root.
#include "store/eventlog/fwcllog.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "eventd/eventdstandin.h"
#include "fwpulsed/fwpulsedstandin.h"
#include "logqueryd/logquerydstandin.h"
#include "records/system/params.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/params/clfwparam.h"
#include "support/testroot.h"

namespace {

template <typename T>
T at(const std::vector<vku8>& b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

class EventClient : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs without its daemon.
  void SetUp() override { ASSERT_EQ(eventd.start(root.path()), 0); }
  void TearDown() override {
    // Closes the process-wide socket that init_log opened. Left open, it would reach the next
    // test, and the erase test expects to start without one.
    close_log();
    eventd.stop();
  }
  TestRoot root;
  EventdStandIn eventd;
};

// The null flags tell a null pointer from an empty text; the want fields hold what should be left
// after the cut to the field size.
struct TextCase {
  const char* what;
  std::string msg;
  bool msg_null;
  std::string msg2;
  bool msg2_null;
  std::string want_msg, want_msg2;
};

TEST_F(EventClient, EventPacketCarriesEachFieldAtItsOffsetAndZerosTheRest) {
  // Both are longer than their fields: msg has 256 bytes and msg2 has 512, each with its
  // terminator, so 255 and 511 characters survive.
  const std::string a300(300, 'a'), b600(600, 'b');
  const TextCase cases[] = {
      {"long first text, no second", a300, false, "", true, std::string(255, 'a'), ""},
      {"no first text, long second", "", true, b600, false, "", std::string(511, 'b')},
      {"both short", "login", false, "user x", false, "login", "user x"},
  };
  int sock = init_log_r();
  ASSERT_GE(sock, 0);
  for (const TextCase& c : cases)
    ASSERT_EQ(envia_novo_ev_r(sock, static_cast<char>(0xC1), 14, -3, 390, c.msg_null ? nullptr : c.msg.c_str(),
                              c.msg2_null ? nullptr : c.msg2.c_str()),
              784)
        << c.what;
  // Closing the sender loses nothing: datagrams already queued at the receiver stay readable.
  close_log_r(sock);
  ASSERT_TRUE(eventd.wait_for(3, 10000));
  std::vector<std::vector<vku8>> got = eventd.datagrams();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const TextCase& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::vector<vku8>& b = got[i];
    ASSERT_EQ(b.size(), 784u);
    // The packet as fweventd reads it, built from offsets alone.
    std::vector<vku8> want(784, 0);
    // msg runs from 9 to 264, msg2 from 265 to 776, then two 16-bit values and three single bytes
    // end the packet at 783. The numbers sit at odd offsets in host byte order, hence memcpy.
    // Comparing the whole packet also catches stray bytes after a short text or in the bytes left
    // at zero here.
    vki32 id = 155;
    vki16 pri = -3, tipo = 390;
    std::memcpy(want.data(), &id, 4);
    want[4] = 2;
    std::memcpy(want.data() + 9, c.want_msg.data(), c.want_msg.size());
    std::memcpy(want.data() + 265, c.want_msg2.data(), c.want_msg2.size());
    std::memcpy(want.data() + 777, &pri, 2);
    std::memcpy(want.data() + 779, &tipo, 2);
    want[781] = 14;
    want[782] = 2;
    want[783] = 0xC1;
    EXPECT_EQ(b, want);
  }
}

TEST_F(EventClient, PassiveFailoverMemberSendsOnlyClusterModules) {
  FwpulsedStandIn pulse;
  ASSERT_EQ(pulse.start(root.path()), 0);
  // Changes the status while the client runs. The later return to standalone takes effect on the
  // same open socket, so the client must not keep the first status it saw.
  pulse.update([](fwpulse_status& st) {
    st.clusterType = FWPULSE_FAILOVER;
    st.nFirewalls = 2;
    std::memset(st.hba, 0, sizeof st.hba);
  });
  ASSERT_GE(init_log(), 0);
  struct {
    int module;
    // 784 is the size of a packet sent; 0 means the event was held back, which differs from the -1
    // of a failure. The modules let through are not a range: 26 is held back between 25 and 27.
    int result;
  } cases[] = {{14, 0}, {24, 784}, {1, 0}, {25, 784}, {27, 784}, {26, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(envia_novo_ev(1, static_cast<char>(c.module), 6, 1, "m", ""), c.result) << c.module;
  // Back to a member of its own: everything goes out again.
  pulse.update([](fwpulse_status& st) { st = FwpulsedStandIn::standalone(1); });
  EXPECT_EQ(envia_novo_ev(1, 14, 6, 1, "m", ""), 784);
  ASSERT_TRUE(eventd.wait_for(4, 10000));
  std::vector<int> modules;
  for (const log_pacote& p : eventd.packets()) modules.push_back(p.u.log.modulo);
  // Three cluster events and the last one make four. The held-back 14, 1 and 26 would show up in
  // this list if they had been sent.
  EXPECT_EQ(modules, (std::vector<int>{24, 25, 27, 14}));
  pulse.stop();
}

TEST_F(EventClient, EraseRequestsCarryTheRangeAndWhat) {
  EXPECT_EQ(apaga_ev(1, 2), -1);  // the process-wide socket is not open yet
  ASSERT_GE(init_log(), 0);
  struct {
    std::function<int(int, int)> fn;
    vku8 what;
  } cases[] = {{apaga_log, 1}, {apaga_ev, 2}, {apaga_stat, 3}, {apaga_log6, 5}};
  // Each request gets its own range, so mixed-up calls would show: apaga_log sends -6 to 20001 and
  // apaga_log6 sends -2 to 20005. The cast prints the code as a number and not as a character.
  for (const auto& c : cases) EXPECT_EQ(c.fn(-7 + c.what, 20000 + c.what), 0) << int(c.what);
  ASSERT_TRUE(eventd.wait_for(4, 10000));
  std::vector<std::vector<vku8>> got = eventd.datagrams();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // An erase request is as long as an event packet: the id, the operation at 4, the range at 5
    // and 9, the kind at 13, and zeros up to 784.
    std::vector<vku8> want(784, 0);
    vki32 id = 171, first = -7 + cases[i].what, last = 20000 + cases[i].what;
    std::memcpy(want.data(), &id, 4);
    want[4] = 3;
    std::memcpy(want.data() + 5, &first, 4);
    std::memcpy(want.data() + 9, &last, 4);
    want[13] = cases[i].what;
    EXPECT_EQ(got[i], want) << i;
  }
}

// Stands outside the fixture because no daemon may be listening when it starts.
TEST(EventClientAlone, NoDaemonOrAFullSocketFailsWithoutBlocking) {
  TestRoot root;
  EXPECT_EQ(init_log_r(), -1);
  EXPECT_EQ(init_log(), -1);
  EXPECT_EQ(envia_novo_ev_r(-1, 1, 14, 6, 1, "x", "y"), -1);
  EXPECT_EQ(envia_novo_ev(1, 14, 6, 1, "x", "y"), -1);

  // A daemon that never reads: its queue fills, then a send gives -1 after
  // the wait for room instead of blocking.
  int server = -1;
  {
    // bind does not create directories, so the run directory has to be there first.
    root.write("/vekmar/bin/firewall/run/.keep", "");
    server = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_EQ(vk_root_path_buf(FWEVENTD_SOCK_PATH, a.sun_path, sizeof a.sun_path), 0);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  int sock = init_log_r();
  ASSERT_GE(sock, 0);
  // The cap ends the loop if the queue never fills; r is then still 784 and the check below fails
  // instead of the test hanging.
  int sent = 0, r = 0;
  while ((r = envia_novo_ev_r(sock, 1, 14, 6, 1, "fill", "")) == 784 && sent < 100000) ++sent;
  EXPECT_EQ(r, -1);
  EXPECT_GT(sent, 0);
  close_log_r(sock);
  ::close(server);
}

// ---- get_acao ----

void store_params(const std::function<void(parametro_reg*)>& change) {
  // Each call starts from the defaults, so a change made by an earlier call is not kept unless it
  // is made again.
  parametro_reg p;
  std::memset(&p, 0, sizeof p);
  fw_par_defaults(&p);
  change(&p);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_parametros(&text, &len, &p, PARAM_N_ACOES, 0), 0);
  // Frees the document on each way out, including a failed ASSERT below.
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  const std::string path = vk_root_path(FW_PARAM_FILE);
  ASSERT_EQ(save_gz_file(path.c_str(), (path + ".tmp").c_str(), 0640, text, len), 0);
}

TEST(GetAcao, ReadsTheStoredActionsAndFollowsEveryChange) {
  TestRoot root;
  // Makes the directory that store_params writes into, while the parameter file itself stays
  // absent for the first checks.
  root.write("/vekmar/config/firewall/.keep", "");
  // No file: the built-in defaults.
  struct {
    // Types run from 0 to 390: -1 and 391 lie outside and give 0. Inside the range the default is
    // 1, except for 319 and 320.
    int type;
    char want;
  } absent[] = {{391, 0}, {-1, 0}, {319, 0}, {320, 0}, {33, 1}, {0, 1}, {390, 1}};
  for (const auto& c : absent) EXPECT_EQ(get_acao(c.type), c.want) << c.type;

  store_params([](parametro_reg* p) {
    p->acoes[5] = 7;
    p->acoes[390] = 0x81;
  });
  EXPECT_EQ(get_acao(5), 7);
  // char may be signed, and 0x81 would then read as -127, so it is compared as an unsigned byte.
  EXPECT_EQ(static_cast<vku8>(get_acao(390)), 0x81);
  EXPECT_EQ(get_acao(6), 1);
  // Rewritten at once with a document of the same size: the change is seen.
  store_params([](parametro_reg* p) { p->acoes[5] = 9; });
  EXPECT_EQ(get_acao(5), 9);
  // The second document was built from the defaults again, so the 0x81 stored before is gone.
  EXPECT_EQ(get_acao(390), 1);

  // Unreadable parameters: 1, but 0 for the two actions whose default is 0.
  root.write(FW_PARAM_FILE, "not a gzip container");
  EXPECT_EQ(get_acao(5), 1);
  EXPECT_EQ(get_acao(319), 0);
  EXPECT_EQ(get_acao(320), 0);
  EXPECT_EQ(get_acao(391), 0);
}

// ---- Log queries ----

class LogQuery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qd.start(root.path()), 0); }
  void TearDown() override {
    for (int t = 0; t < FWLOGQUERY_N_TYPES; ++t) close_scanlog(t);
    qd.stop();
    // The timeout test moves this clock forward, and later tests must not start with that shift.
    vk_clock_reset();
  }
  // The zeroed filter has no text and no message marked. The type comes as an int so that a test
  // can also ask for one that does not exist.
  static std::unique_ptr<fwlogquery_ctx> ctx_of(int type, int skip, int how_many) {
    auto c = std::make_unique<fwlogquery_ctx>();
    std::memset(c.get(), 0, sizeof *c);
    c->type = static_cast<fwlogquery_type>(type);
    c->skip = skip;
    c->how_many = how_many;
    return c;
  }
  // Numbers the records in both timestamp and text, so a test can tell which ones came back and in
  // what order.
  static std::vector<fwlogquery_resdata> events(int n) {
    std::vector<fwlogquery_resdata> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      std::memset(&v[i], 0, sizeof v[i]);
      v[i].log.timestamp = 1000 + i;
      std::snprintf(v[i].log.u.eve.msg, sizeof v[i].log.u.eve.msg, "event %d", i);
    }
    return v;
  }
  TestRoot root;
  LogquerydStandIn qd;
};

TEST_F(LogQuery, AnswersWithTheContextAndRecordsOfTheReply) {
  qd.set_records(FWLOGQUERY_EVE, events(5));
  auto ctx = ctx_of(FWLOGQUERY_EVE, 1, 3);
  std::strcpy(ctx->filter.eve.complemento, "admin");
  // msg_mod is a flat table, indexed by row times FWLOGQUERY_N_MSGS plus column; this marks column
  // 200 of row 13.
  ctx->filter.eve.msg_mod[13 * FWLOGQUERY_N_MSGS + 200] = 1;
  fwlogquery_resdata* res = nullptr;
  ASSERT_EQ(scanlog(ctx.get(), &res), 0);
  // The caller owns the array and releases it with free.
  std::unique_ptr<fwlogquery_resdata, decltype(&std::free)> hold(res, std::free);
  ASSERT_NE(res, nullptr);
  // how_many goes in as the most wanted and comes back as the number found. search_size covers all
  // five records, 5 * 784 = 3920 bytes, before skip and limit leave events 1 to 3.
  EXPECT_EQ(ctx->how_many, 3);
  EXPECT_EQ(ctx->search_size, 5u * 784u);
  for (int i = 0; i < 3; ++i) EXPECT_STREQ(res[i].log.u.eve.msg, ("event " + std::to_string(i + 1)).c_str());

  std::vector<fwlogquery_ctx> seen = qd.queries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].skip, 1);
  EXPECT_STREQ(seen[0].filter.eve.complemento, "admin");
  EXPECT_EQ(seen[0].filter.eve.msg_mod[13 * FWLOGQUERY_N_MSGS + 200], 1);
  EXPECT_EQ(qd.bad_check_words(), 0);

  // The connection stays for the next query of the type; none found is no array.
  auto none = ctx_of(FWLOGQUERY_EVE, 9, 3);
  // A pointer that is not null, so the check below proves that scanlog itself cleared it.
  res = reinterpret_cast<fwlogquery_resdata*>(1);
  EXPECT_EQ(scanlog(none.get(), &res), 0);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(none->how_many, 0);
}

TEST_F(LogQuery, TwoStepsOnTheConnectionOfTheType) {
  qd.set_records(FWLOGQUERY_STAT, events(2));
  auto ctx = ctx_of(FWLOGQUERY_STAT, 0, 10);
  int sock = scanlog_start(ctx.get(), FWLOGQUERY_STAT);
  ASSERT_GE(sock, 0);
  fwlogquery_resdata* res = nullptr;
  // Takes the type and not the socket: the reply is read from the connection kept for that type.
  // Ten records were asked for and two exist, so how_many drops to 2.
  ASSERT_EQ(scanlog_read(&res, ctx.get(), FWLOGQUERY_STAT), 0);
  std::free(res);
  EXPECT_EQ(ctx->how_many, 2);
  close_scanlog(FWLOGQUERY_STAT);
}

struct BadReply {
  const char* what;
  std::function<std::vector<vku8>()> bytes;
  int rc;
};

// Count and check word come separately, so a case can pair a count with the word of another, or
// give a bad count its own correct word and test the range check alone.
std::vector<vku8> header(vki32 how_many, vki32 id) {
  std::vector<vku8> b(sizeof(fwlogqueryd_pkt), 0);
  auto* p = reinterpret_cast<fwlogqueryd_pkt*>(b.data());
  p->id = id;
  p->ctx.type = FWLOGQUERY_EVE;
  p->ctx.how_many = how_many;
  return b;
}

TEST_F(LogQuery, BadRepliesCloseTheConnectionAndLeaveNoRecords) {
  const BadReply cases[] = {
      {"check word of another count", [] { return header(3, fwlogquery_check_word(2)); }, -2},
      {"negative count with its own check word", [] { return header(-1, fwlogquery_check_word(-1)); }, -2},
      {"count past what a reply may hold",
       [] { return header(FWLOGQUERY_MAX_RESULTS + 1, fwlogquery_check_word(FWLOGQUERY_MAX_RESULTS + 1)); }, -2},
      {"header cut short", [] { return std::vector<vku8>(100, 0); }, -2 - 30},
      {"fewer records than the count",
       [] {
         std::vector<vku8> b = header(3, fwlogquery_check_word(3));
         // Adds one record's worth of bytes where the header promises three, so the header passes
         // and the reading of the records fails.
         b.resize(b.size() + 784, 0x41);
         return b;
       },
       -4},
  };
  for (const BadReply& c : cases) {
    SCOPED_TRACE(c.what);
    qd.set_raw_reply(c.bytes());
    auto ctx = ctx_of(FWLOGQUERY_EVE, 0, 3);
    fwlogquery_resdata* res = nullptr;
    EXPECT_EQ(scanlog(ctx.get(), &res), c.rc);
    EXPECT_EQ(res, nullptr);
    // Three were asked for; a failure must not leave that number behind, or a caller would take it
    // for records found.
    EXPECT_EQ(ctx->how_many, 0);
  }
  // Each failure closed the connection: every query came on a new one.
  EXPECT_EQ(qd.queries().size(), std::size(cases));
}

TEST_F(LogQuery, NoReplyWithinTheTimeOrNoDaemon) {
  qd.set_silent(true);
  auto ctx = ctx_of(FWLOGQUERY_LOG, 0, 3);
  fwlogquery_resdata* res = nullptr;
  std::atomic<bool> done{false};
  // Moves the system's clock past the limit until the query gives up.
  std::thread mover([&] {
    // Advances again and again because a single step could come before the query notes its
    // starting time, and would then not count as waiting.
    while (!done) {
      vk_clock_advance(301);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  int rc = scanlog(ctx.get(), &res);
  // Must come before the join, as the mover runs until it sees this flag.
  done = true;
  mover.join();
  // -12 is a daemon that took the query but did not answer in time; -11, below, is no connection
  // at all.
  EXPECT_EQ(rc, -12);
  EXPECT_EQ(ctx->how_many, 0);

  qd.stop();
  auto again = ctx_of(FWLOGQUERY_LOG, 0, 3);
  EXPECT_EQ(scanlog(again.get(), &res), -11);
  EXPECT_EQ(again->how_many, 0);
  EXPECT_EQ(init_scanlog(FWLOGQUERY_LOG), 1);
  auto bad_type = ctx_of(7, 0, 3);
  EXPECT_EQ(scanlog(bad_type.get(), &res), -11);
  EXPECT_EQ(init_scanlog(4), 1);
}

}  // namespace
