// The requests to fwverifyd against its stand-in over the real socket.auth.
#include "store/auth/fwverify.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkroot.h"
#include "standin/unixserver.h"
#include "support/testroot.h"
#include "verifyd/verifydstandin.h"

namespace {

using namespace std::chrono_literals;

std::string answer_path(const std::string& name) { return std::string(FWVERIFYD_ANSWER_DIR) + "/" + name; }

class FwverifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk_clock_virtual_pauses(true);
    VerifydUser alice;
    alice.name = "alice";
    alice.secret = "s3cret";
    alice.profile = "staff";
    alice.groups = {"sales", "vpn"};
    // The user is added before the start, so it is known when the first request arrives.
    verifyd.add_user(alice);
    ASSERT_EQ(verifyd.start(root.path()), 0);
  }
  void TearDown() override {
    verifyd.stop();
    vk_clock_reset();
  }

  // Waits (real time, briefly) until the stand-in holds `n` requests.
  void wait_requests(size_t n) {
    // Polls for about one second at most (500 times 2 ms) and then fails instead of hanging.
    for (int i = 0; i < 500 && verifyd.requests().size() < n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_GE(verifyd.requests().size(), n);
  }

  // Waits until `n` held clients have read every answer and are waiting,
  // so that their deadlines are counted from before the clock moves.
  void wait_waiting(int n) {
    // Allows about five seconds, 2500 times 2 ms.
    for (int i = 0; i < 2500 && verifyd.waiting_clients() < n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_GE(verifyd.waiting_clients(), n);
    // Leaves the counted clients a moment to settle in their wait before the caller moves the
    // clock.
    std::this_thread::sleep_for(20ms);
  }

  // Builds a zeroed login request with a fixed source address. Tests for other operations start
  // from it and change op, and id_pin where needed.
  static proxy_auth_com auth_req(const char* user, const char* pass) {
    proxy_auth_com r{};
    r.op = FWVERIFY_OP_AUTH;
    r.cache = 1;
    r.flags = FWVERIFY_FLAG_SESSION;
    fwverify_set_text(r.u.req.nome, sizeof r.u.req.nome, user);
    fwverify_set_text(r.u.req.senha, sizeof r.u.req.senha, pass);
    fwverify_set_text(r.u.req.ip_src, sizeof r.u.req.ip_src, "10.0.0.7");
    return r;
  }

  TestRoot root;
  VerifydStandIn verifyd;
};

TEST_F(FwverifyTest, ListQueryGivesTheUnlinkedAnswerFileAndItsSize) {
  verifyd.set_list("ldap", "u1\nu2\n");
  long size = -1;
  // Type 1 asks for a whole list, so the user argument is not sent: the request's name is checked
  // to be empty below.
  FILE* f = fw_get_list("ldap", 1, &size, "ignored");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(size, 6);
  char buf[16] = {};
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 6u);
  EXPECT_STREQ(buf, "u1\nu2\n");
  fclose(f);
  ASSERT_EQ(verifyd.answer_files().size(), 1u);
  EXPECT_NE(access(verifyd.answer_files()[0].c_str(), F_OK), 0) << "the answer file must be gone";

  proxy_auth_com req = verifyd.requests().at(0);
  EXPECT_EQ(req.op, FWVERIFY_OP_LIST);
  EXPECT_NE(req.cache, 0);
  EXPECT_STREQ(req.u.req.auth, "ldap");
  EXPECT_STREQ(req.u.req.nome, "");
}

TEST_F(FwverifyTest, RequestFieldsByTypeAndAuthenticator) {
  // Longer than the 64-byte field, so 63 letters and a terminator must arrive.
  const std::string long_name(100, 'n');
  // Type 1 gives the list operation and type 0 the one for a user. Requests for the local base go
  // without the cache flag, those for other authenticators with it. A null user is sent as an
  // empty name.
  struct Case {
    const char* auth;
    int type;
    const char* user;
    vku8 op;
    bool cache;
    std::string nome;
  } cases[] = {
      {FWVERIFY_LOCAL_BASE, 1, nullptr, FWVERIFY_OP_LIST, false, ""},
      {FWVERIFY_LOCAL_BASE, 0, "alice", FWVERIFY_OP_LIST_USER, false, "alice"},
      {"radius", 0, nullptr, FWVERIFY_OP_LIST_USER, true, ""},
      {"radius", 0, long_name.c_str(), FWVERIFY_OP_LIST_USER, true, long_name.substr(0, 63)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    char* data = nullptr;
    EXPECT_EQ(fwverify_get_info(c.auth, c.type, c.user, &data), 0) << i;
    free(data);
    // One call sends one request, so request i belongs to case i.
    proxy_auth_com req = verifyd.requests().at(i);
    EXPECT_EQ(req.op, c.op) << i;
    EXPECT_EQ(req.cache != 0, c.cache) << i;
    EXPECT_EQ(std::string(req.u.req.nome, strnlen(req.u.req.nome, 64)), c.nome) << i;
    EXPECT_EQ(req.u.req.nome[63], '\0') << i;
  }
}

TEST_F(FwverifyTest, GetInfoCopiesTheDataTerminatedAndGivesNoneForAnEmptyAnswer) {
  // The text has no final newline or NUL. Its 11 bytes (5 + 1 + 5) are the size reported, and the
  // terminator checked below is added on top of them.
  verifyd.set_list("ldap", "grp-a\ngrp-b");
  char* data = nullptr;
  long size = 0;
  ASSERT_EQ(fwverify_get_info("ldap", 1, nullptr, &data, &size), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 11);
  EXPECT_STREQ(data, "grp-a\ngrp-b");
  free(data);

  verifyd.set_list("empty", "");
  // The starting value shows that an empty answer sets the pointer to null while the call still
  // returns 0.
  data = reinterpret_cast<char*>(1);
  EXPECT_EQ(fwverify_get_info("empty", 1, nullptr, &data), 0);
  EXPECT_EQ(data, nullptr);
}

TEST_F(FwverifyTest, NotReadyThenAcceptedSucceedsAndUnlinksTheAnswerFile) {
  // Both "not ready" answers must be read past on the same request before the final status counts.
  verifyd.script({{FWVERIFY_ST_NOT_READY, 0}, {FWVERIFY_ST_NOT_READY, 100000}, {FWVERIFY_ST_OK, 170000}});
  char* data = nullptr;
  ASSERT_EQ(fwverify_get_info("local", 1, nullptr, &data), 0);
  EXPECT_STREQ(data, "alice\n");
  free(data);
  ASSERT_EQ(verifyd.answer_files().size(), 1u);
  EXPECT_NE(access(verifyd.answer_files()[0].c_str(), F_OK), 0);
}

TEST_F(FwverifyTest, RefusingStatusesGiveNone) {
  // Status values without a name, such as 7 and 255, must be treated as a refusal too.
  for (vku8 st :
       {vku8{FWVERIFY_ST_REFUSED}, vku8{FWVERIFY_ST_NOT_REGISTERED}, vku8{FWVERIFY_ST_FAILURE}, vku8{7}, vku8{255}}) {
    verifyd.script({{FWVERIFY_ST_NOT_READY, 0}, {st, 0}});
    // A nonzero start shows that the size is cleared when there is no list.
    long size = 5;
    EXPECT_EQ(fw_get_list("local", 1, &size, nullptr), nullptr) << int(st);
    EXPECT_EQ(size, 0);
  }
}

// A silent daemon is waited for 180 seconds of the system clock, counted
// again after every "not ready".
TEST_F(FwverifyTest, SilentDaemonGivesNoneAfter180Seconds) {
  // After one "not ready" the client is held without a final answer.
  verifyd.script({{FWVERIFY_ST_NOT_READY, 0}, {0, 0, sizeof(proxy_auth_com), true}});
  // The call blocks until its limit passes, so it runs in its own thread while this one moves the
  // clock.
  auto list = std::async(std::launch::async, [] {
    long size = 0;
    return fw_get_list("local", 1, &size, nullptr);
  });
  wait_waiting(1);
  // 179 seconds are just inside the limit and the next 2 bring the total to 181, just past it. The
  // short real wait between them would catch a client that gives up early.
  vk_clock_advance(179);
  EXPECT_EQ(list.wait_for(400ms), std::future_status::timeout) << "gave up before 180 seconds";
  vk_clock_advance(2);
  ASSERT_EQ(list.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(list.get(), nullptr);

  verifyd.set_silent(true);
  auto info = std::async(std::launch::async, [] {
    char* data = reinterpret_cast<char*>(1);
    int r = fwverify_get_info("local", 1, nullptr, &data);
    return std::make_pair(r, data);
  });
  // The first call's client is still counted, so the second brings the number to two.
  wait_waiting(2);
  vk_clock_advance(181);
  ASSERT_EQ(info.wait_for(5s), std::future_status::ready);
  auto [r, data] = info.get();
  // A timeout returns -1, which tells it from an empty answer: that gives null data too, but
  // returns 0.
  EXPECT_EQ(r, -1);
  EXPECT_EQ(data, nullptr);
}

// Only a regular file owned by root, with one name, directly in the answer
// directory is opened; anything else is refused and left where it is.
TEST_F(FwverifyTest, AnswerFilesOtherThanPlainRootFilesAreRefused) {
  const std::string dir = root / FWVERIFYD_ANSWER_DIR;
  root.write("/etc/secret", "top secret\n", 0600);
  ASSERT_EQ(symlink((root / "/etc/secret").c_str(), (dir + "/link").c_str()), 0);
  // This is a regular file owned by root, and only its link count of two gives it away.
  ASSERT_EQ(link((root / "/etc/secret").c_str(), (dir + "/hard").c_str()), 0);
  root.write(answer_path("notroot"), "x\n", 0600);
  // Changing the owner needs root rights, so the test must run as root.
  ASSERT_EQ(chown((dir + "/notroot").c_str(), 65534, 65534), 0);
  // Opening a fifo for reading normally blocks until a writer comes, so the client has to refuse
  // it without getting stuck.
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  // A plain root file that fails only because it is one level too deep.
  root.write(answer_path("sub/deep"), "x\n", 0600);
  // The path that goes up and back into the same directory is refused as well: the name after the
  // directory must be a single component. The directory itself and its parent are tried as the
  // empty name and "..".
  struct Case {
    std::string path;
    const char* left;  // a file that must still be there afterwards
  } cases[] = {
      {answer_path("link"), "link"},
      {answer_path("hard"), "hard"},
      {answer_path("notroot"), "notroot"},
      {answer_path("fifo"), "fifo"},
      {answer_path("sub"), "sub"},
      {answer_path("sub/deep"), "sub/deep"},
      {answer_path("../fwverifyd/link"), "link"},
      {"/etc/secret", nullptr},
      {answer_path(""), nullptr},
      {answer_path(".."), nullptr},
  };
  for (const Case& c : cases) {
    verifyd.set_list_path(c.path);
    long size = 0;
    FILE* f = fw_get_list("local", 1, &size, nullptr);
    EXPECT_EQ(f, nullptr) << c.path;
    if (f != nullptr) fclose(f);
    if (c.left != nullptr) {
      // lstat looks at the link itself, so a removed link is noticed even though its target
      // remains.
      struct stat st;
      EXPECT_EQ(lstat((dir + "/" + c.left).c_str(), &st), 0) << c.path;
    }
  }
  EXPECT_EQ(root.read("/etc/secret"), "top secret\n");
}

TEST_F(FwverifyTest, AnswerNameMustBeTerminatedWithinItsField) {
  proxy_auth_resp_get get{};
  // The directory and as many letters as the field has bytes are longer than the field, so the
  // copy fills it and leaves no NUL.
  std::string p = answer_path(std::string(sizeof get.resp_file, 'a'));
  std::memcpy(get.resp_file, p.data(), sizeof get.resp_file);
  // Starts with text to show that the output is emptied on failure.
  char base[128] = "junk";
  EXPECT_EQ(fwverify_answer_name(&get, base, sizeof base), -1);
  EXPECT_STREQ(base, "");
}

TEST_F(FwverifyTest, ExchangeAnswersFromTheUserTable) {
  VerifydUser tok;
  tok.name = "bob";
  tok.kind = VerifydKind::SecurID;
  tok.secret = "123456";
  tok.needs_new_pin = true;
  verifyd.add_user(tok);
  VerifydUser sk;
  sk.name = "carol";
  sk.kind = VerifydKind::SKey;
  sk.secret = "ROME DEAN LOFT ARK BUS CUE";
  sk.skey_challenge = "otp-md5 42 abc";
  verifyd.add_user(sk);

  proxy_auth_com ans;
  proxy_auth_com req = auth_req("alice", "s3cret");
  ASSERT_EQ(fwverify_exchange(&req, &ans, 60), 0);
  EXPECT_EQ(ans.status, FWVERIFY_ST_OK);
  EXPECT_STREQ(ans.u.resp_auth.perfil, "staff");
  EXPECT_STREQ(ans.u.resp_auth.groups, "sales");
  // Groups are packed with a NUL after each: sales takes 5 + 1 bytes, so vpn starts at 6.
  EXPECT_STREQ(ans.u.resp_auth.groups + 6, "vpn");

  struct Case {
    const char* user;
    const char* pass;
    vku8 status;
  } cases[] = {{"alice", "wrong", FWVERIFY_ST_REFUSED},
               {"nobody", "x", FWVERIFY_ST_NOT_REGISTERED},
               {"bob", "123456", FWVERIFY_ST_NEW_PIN},
               {"carol", "ROME DEAN LOFT ARK BUS CUE", FWVERIFY_ST_OK}};
  // fwverify_exchange returns 0 whenever an answer arrives, a refusal included; the verdict is in
  // status. The right password of bob gives "new PIN" because his entry asks for one.
  for (const Case& c : cases) {
    req = auth_req(c.user, c.pass);
    ASSERT_EQ(fwverify_exchange(&req, &ans, 60), 0) << c.user;
    EXPECT_EQ(ans.status, c.status) << c.user;
  }
  // The new PIN goes with the exchange identifier the daemon gave.
  req = auth_req("bob", "123456");
  // Logs in again to get an identifier from the latest exchange.
  ASSERT_EQ(fwverify_exchange(&req, &ans, 60), 0);
  ASSERT_EQ(ans.status, FWVERIFY_ST_NEW_PIN);
  const vku32 id = ans.u.resp_new_pin.id_pin;
  req = auth_req("bob", "9876");
  req.op = FWVERIFY_OP_NEW_PIN;
  // A wrong identifier is refused but does not end the exchange, since the right one is still
  // accepted afterwards.
  req.u.req.id_pin = id + 1;
  ASSERT_EQ(fwverify_exchange(&req, &ans, 60), 0);
  EXPECT_EQ(ans.status, FWVERIFY_ST_REFUSED);
  req.u.req.id_pin = id;
  ASSERT_EQ(fwverify_exchange(&req, &ans, 60), 0);
  EXPECT_EQ(ans.status, FWVERIFY_ST_OK);

  req = auth_req("carol", "");
  req.op = FWVERIFY_OP_SKEY_CHALLENGE;
  ASSERT_EQ(fwverify_exchange(&req, &ans, 60), 0);
  EXPECT_EQ(ans.status, FWVERIFY_ST_OK);
  EXPECT_STREQ(ans.u.resp_skey.challenge, "otp-md5 42 abc");

  req = auth_req("alice", "");
  req.op = FWVERIFY_OP_EXPIRE;
  EXPECT_EQ(fwverify_send_only(&req), 0);
  // Nothing is returned to wait for, so the test polls. Ten is the sum so far: one login, four
  // cases, one login for the PIN, two PIN requests, one challenge and this one.
  wait_requests(10);
  EXPECT_EQ(verifyd.requests().back().op, FWVERIFY_OP_EXPIRE);
  EXPECT_STREQ(verifyd.requests().back().u.req.ip_src, "10.0.0.7");
}

TEST_F(FwverifyTest, ExchangeFailuresAreToldApart) {
  proxy_auth_com req = auth_req("alice", "s3cret");
  proxy_auth_com ans;
  // The answer is cut to 100 bytes, fewer than a whole proxy_auth_com.
  verifyd.script({{FWVERIFY_ST_OK, 0, 100}});
  EXPECT_EQ(fwverify_exchange(&req, &ans, 60), FWVERIFY_ERR_SHORT);
  // An accepted login has status 0 as well, so callers must check the return code before the
  // status.
  EXPECT_EQ(ans.status, 0);

  verifyd.set_silent(true);
  auto ex = std::async(std::launch::async, [&] {
    proxy_auth_com a;
    return fwverify_exchange(&req, &a, 60);
  });
  wait_waiting(1);
  // One second past the limit of 60 given to the call.
  vk_clock_advance(61);
  ASSERT_EQ(ex.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ex.get(), FWVERIFY_ERR_TIMEOUT);

  verifyd.stop();
  // With the daemon stopped there is nobody to connect to, which has its own code, apart from a
  // timeout or a short answer.
  EXPECT_EQ(fwverify_exchange(&req, &ans, 60), FWVERIFY_ERR_CONNECT);
  EXPECT_EQ(fwverify_send_only(&req), FWVERIFY_ERR_CONNECT);
  long size = 3;
  EXPECT_EQ(fw_get_list("local", 1, &size, nullptr), nullptr);
  EXPECT_EQ(size, 0);
}

// fwverifyd stops accepting: its listen queue is full, where a blocking
// connect would wait for ever.  The caller gives up when the wait's limit
// passes on the clock, or at once when its stop descriptor turns readable,
// which also ends the wait for an answer that does not come.
TEST_F(FwverifyTest, ADaemonThatStopsAcceptingOrAnsweringFreesTheCallerAtTheLimitOrTheStop) {
  proxy_auth_com req = auth_req("alice", "s3cret");
  verifyd.stop();
  StalledListener stalled;
  ASSERT_EQ(stalled.start(vk_root_path(FWVERIFYD_SOCK_PATH)), 0);
  auto ex = std::async(std::launch::async, [&] {
    proxy_auth_com a;
    return fwverify_exchange(&req, &a, 60);
  });
  EXPECT_EQ(ex.wait_for(300ms), std::future_status::timeout) << "gave up before the limit";
  std::future_status st = std::future_status::timeout;
  // The stalled listener cannot tell when the client has begun to count its limit, and a clock
  // moved too early would not end the wait. So the clock is advanced repeatedly, with half a
  // second of real time after each step, about ten seconds in total.
  for (int i = 0; i < 20 && st != std::future_status::ready; ++i) {
    vk_clock_advance(61);
    st = ex.wait_for(500ms);
  }
  ASSERT_EQ(st, std::future_status::ready);
  // The limit passed while still connecting, so the code is the one for the connection and not
  // FWVERIFY_ERR_TIMEOUT.
  EXPECT_EQ(ex.get(), FWVERIFY_ERR_CONNECT);

  // An eventfd starts at zero and is not readable until something is written to it.
  const int stop = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  auto connecting = std::async(std::launch::async, [&] { return fwverify_connect_send(&req, 60, stop); });
  EXPECT_EQ(connecting.wait_for(300ms), std::future_status::timeout);
  const vku64 one = 1;
  // A write to an eventfd takes eight bytes. The descriptor then stays readable until it is read,
  // and the second wait below depends on that, as nothing is written again.
  ASSERT_EQ(write(stop, &one, sizeof one), 8);
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(connecting.get(), FWVERIFY_ERR_STOPPED);

  // Accepting again but silent: the answer's wait ends at the stop too.
  stalled.stop();
  verifyd.set_silent(true);
  ASSERT_EQ(verifyd.start(root.path()), 0);
  // The stop descriptor is left out here: it is already readable and would end the connect before
  // there is a socket to wait on.
  const int s = fwverify_connect_send(&req, 60);
  ASSERT_GE(s, 0);
  proxy_auth_com ans;
  EXPECT_EQ(fwverify_read_answer(s, 60, true, &ans, stop), FWVERIFY_ERR_STOPPED);
  // The socket belongs to the caller, which closes it after a failed read too.
  close(s);
  close(stop);
}

TEST(VerifydStandInFile, LoadsPasswordSecurIDAndSKeyUsers) {
  TestRoot root;
  // Fields are separated by spaces, so the S/Key words are joined with dashes in the file and sent
  // with spaces in the request.
  root.write(VERIFYD_USERS_FILE,
             "# users\n"
             "password dave pw1 local prof g1,g2\n"
             "securid erin 111222\n"
             "skey frank ROME-DEAN-LOFT-ARK-BUS-CUE ldap\n");
  VerifydStandIn v;
  ASSERT_EQ(v.start(root.path()), 0);
  struct Case {
    const char* user;
    const char* pass;
    vku8 status;
  } cases[] = {{"dave", "pw1", 0}, {"erin", "111222", 0}, {"frank", "ROME DEAN LOFT ARK BUS CUE", 0}, {"dave", "x", 1}};
  for (const Case& c : cases) {
    proxy_auth_com req{}, ans;
    fwverify_set_text(req.u.req.nome, sizeof req.u.req.nome, c.user);
    fwverify_set_text(req.u.req.senha, sizeof req.u.req.senha, c.pass);
    ASSERT_EQ(fwverify_exchange(&req, &ans, 60), 0) << c.user;
    EXPECT_EQ(ans.status, c.status) << c.user;
  }
  v.stop();

  // The first line is valid and the second has an unknown kind. One bad line makes start() fail,
  // and load_users gives its number, counted from 1.
  root.write(VERIFYD_USERS_FILE, "password ok pw\nticket x y\n");
  VerifydStandIn bad;
  EXPECT_EQ(bad.start(root.path()), -1);
  int line = 0;
  EXPECT_EQ(bad.load_users(root / VERIFYD_USERS_FILE, &line), -1);
  EXPECT_EQ(line, 2);
}

}  // namespace
