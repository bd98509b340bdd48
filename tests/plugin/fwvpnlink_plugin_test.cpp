// The plug-in through its entry points, as the OpenVPN server calls them,
// against a peer bound at fwvpnlinkd's socket under a sandbox root; and the
// built shared object checked with nm and ldd.
#include "plugin/fwvpnlink_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/sys/vkroot.h"
#include "standin/dgramserver.h"
#include "support/testroot.h"

namespace {

using fwvpnlink_plugin::get_instance_name;

constexpr int kWaitMs = 20000;
const std::string kPluginSo = std::string(VK_BINARY_DIR) + "/src/plugin/fwvpnlink_plugin.so";

// fwvpnlinkd's socket: records the messages and answers credential checks
// through `on_auth` (none: no answer).
class VpnlinkdPeer {
 public:
  using OnAuth = std::function<void(const Datagram&, const fwvpnlink_msg&)>;
  explicit VpnlinkdPeer(OnAuth on_auth = nullptr) : on_auth_(std::move(on_auth)) {}
  bool start() {
    return server_.add(vk_root_path(FWVPNLINKD_SOCKET), 4096,
                       [this](const Datagram& d) {
                         fwvpnlink_msg m{};
                         std::memcpy(&m, d.bytes.data(), std::min(d.bytes.size(), sizeof m));
                         if (m.id == FWVPNLINK_AUTH_MSG && on_auth_) on_auth_(d, m);
                         std::lock_guard<std::mutex> g(lock_);
                         got_.push_back(d.bytes);
                         cv_.notify_all();
                       }) >= 0 &&
           server_.run() == 0;
  }
  void stop() { server_.stop(); }
  std::vector<std::vector<vku8>> wait_for(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return got_.size() >= n; });
    return got_;
  }
  static void answer(const Datagram& d, vku32 tag, vku8 accepted, const char* user) {
    fwvpnlink_verdict v{};
    v.tag = tag;
    v.accepted = accepted;
    std::memcpy(v.username, user, strnlen(user, sizeof v.username - 1));
    UnixDgramServer::reply(d, &v, sizeof v);
  }

 private:
  OnAuth on_auth_;
  UnixDgramServer server_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::vector<vku8>> got_;
};

std::vector<vku8> bytes(const fwvpnlink_msg& m) {
  const vku8* p = reinterpret_cast<const vku8*>(&m);
  return std::vector<vku8>(p, p + sizeof m);
}

fwvpnlink_msg from_bytes(const std::vector<vku8>& b) {
  fwvpnlink_msg m{};
  std::memcpy(&m, b.data(), std::min(b.size(), sizeof m));
  return m;
}

// The server's environment strings as the entry points take them.
class Env {
 public:
  Env(std::initializer_list<std::string> strings) : strings_(strings) {
    for (const std::string& s : strings_) ptrs_.push_back(s.c_str());
    ptrs_.push_back(nullptr);
  }
  const char** envp() { return ptrs_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<const char*> ptrs_;
};

class Plugin : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handle != nullptr) openvpn_plugin_close_v1(handle);
  }
  bool open(const char* arg = nullptr) {
    unsigned mask = 0;
    const char* argv[] = {kPluginSo.c_str(), arg, nullptr};
    handle = openvpn_plugin_open_v1(&mask, argv, Env{}.envp());
    EXPECT_EQ(mask, 427u);
    return handle != nullptr;
  }
  int call(int type, Env env) { return openvpn_plugin_func_v1(handle, type, nullptr, env.envp()); }
  // An event the peer receives, so that what came before it has come too.
  void mark() { ASSERT_EQ(call(OPENVPN_PLUGIN_UP, {"config=mark"}), 0); }

  TestRoot root;
  openvpn_plugin_handle_t handle = nullptr;
};

const std::string kLongName(80, 'u');

fwvpnlink_msg event(const char* text) {
  fwvpnlink_msg m{};
  m.id = FWVPNLINK_EVENT_MSG;
  m.u.event.id = 382;
  m.u.event.pri = 6;
  std::strcpy(m.u.event.msg1, text);
  return m;
}

// Each event row sends its message, built zero-filled: every byte that a row
// does not set is zero.
TEST_F(Plugin, EventRowsSendTheirMessage) {
  VpnlinkdPeer peer;
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(open());

  fwvpnlink_msg connected{};
  connected.id = FWVPNLINK_C_SESS_MSG;
  std::strcpy(connected.u.sess.username, "alice");
  std::strcpy(connected.u.sess.local_ip, "192.0.2.1");
  std::strcpy(connected.u.sess.vpn_ip, "10.8.0.2");
  std::strcpy(connected.u.sess.remote_ip, "198.51.100.7");
  connected.u.sess.src_port = 50000;
  connected.u.sess.dst_port = 1194;
  fwvpnlink_msg disconnected{};
  disconnected.id = FWVPNLINK_R_SESS_MSG;
  std::memcpy(disconnected.u.sess.username, kLongName.data(), 63);
  std::strcpy(disconnected.u.sess.vpn_ip, "10.8.0.2");

  struct Row {
    int type;
    Env env;
    fwvpnlink_msg want;
  } rows[] = {
      {OPENVPN_PLUGIN_UP, {"dev=tun0", "config=/etc/openvpn/site1/site1.conf"}, event("Instancia site1 iniciada")},
      {OPENVPN_PLUGIN_DOWN, {"config=site2"}, event("Instancia site2 parada")},
      {OPENVPN_PLUGIN_IPCHANGE,
       {"usernamex=bob", "username=alice", "trusted_ip=198.51.100.7"},
       event("IP: 198.51.100.7 Usuario: alice conectado")},
      {OPENVPN_PLUGIN_LEARN_ADDRESS,
       {"username=alice", "local_1=192.0.2.1", "ifconfig_pool_remote_ip=10.8.0.2", "trusted_ip=198.51.100.7",
        "trusted_port=50000", "remote_port_1=1194"},
       connected},
      {OPENVPN_PLUGIN_CLIENT_DISCONNECT, {"username=" + kLongName, "ifconfig_pool_remote_ip=10.8.0.2"}, disconnected},
  };
  size_t n = 0;
  for (Row& r : rows) {
    EXPECT_EQ(call(r.type, r.env), 0) << r.type;
    const auto got = peer.wait_for(++n);
    ASSERT_EQ(got.size(), n);
    EXPECT_EQ(got.back(), bytes(r.want)) << r.type;
  }
}

// A missing or unusable environment string fails the call and sends
// nothing; an event outside the plug-in's rows succeeds and sends nothing.
TEST_F(Plugin, CallsThatSendNothing) {
  VpnlinkdPeer peer;
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(open());
  const std::initializer_list<std::string> learn = {"username=alice", "local_1=192.0.2.1",
                                                    "ifconfig_pool_remote_ip=10.8.0.2", "trusted_ip=198.51.100.7",
                                                    "remote_port_1=1194"};
  struct Row {
    int type;
    Env env;
    int result;
  } rows[] = {
      {OPENVPN_PLUGIN_LEARN_ADDRESS, learn, 1},  // no trusted_port
      {OPENVPN_PLUGIN_LEARN_ADDRESS,
       {"username=alice", "local_1=192.0.2.1", "ifconfig_pool_remote_ip=10.8.0.2", "trusted_ip=198.51.100.7",
        "trusted_port=5x", "remote_port_1=1194"},
       1},
      {OPENVPN_PLUGIN_LEARN_ADDRESS,
       {"username=alice", "local_1=192.0.2.1", "ifconfig_pool_remote_ip=10.8.0.2", "trusted_ip=198.51.100.7",
        "trusted_port=65536", "remote_port_1=1194"},
       1},
      {OPENVPN_PLUGIN_IPCHANGE, {"usernamex=bob", "trusted_ip=198.51.100.7"}, 1},
      {OPENVPN_PLUGIN_UP, {"configx=/etc/openvpn/a.conf"}, 1},
      {OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY, {"username=alice", "password=x"}, 1},
      {OPENVPN_PLUGIN_CLIENT_DISCONNECT, {"username=alice"}, 1},
      {OPENVPN_PLUGIN_ROUTE_UP, {"config=x"}, 0},
      {OPENVPN_PLUGIN_TLS_FINAL, {"config=x"}, 0},
      {-1, {"config=x"}, 0},
      {64, {"config=x"}, 0},
  };
  for (Row& r : rows) EXPECT_EQ(call(r.type, r.env), r.result) << r.type;
  EXPECT_EQ(openvpn_plugin_func_v1(handle, OPENVPN_PLUGIN_UP, nullptr, nullptr), 1);
  mark();
  EXPECT_EQ(peer.wait_for(1), std::vector<std::vector<vku8>>{bytes(event("Instancia mark iniciada"))});
}

TEST(PluginInstanceName, IsTheConfigFileNameWithoutItsExtensions) {
  struct Row {
    std::string config, name;
  } rows[] = {
      {"/etc/openvpn/site1/site1.conf", "site1"},
      {"plain", "plain"},
      {"a.b.c", "a"},
      {"/etc/open.vpn/site", "site"},
      {"/etc/openvpn/", ""},
      {"/x/" + std::string(300, 'n') + ".conf", std::string(255, 'n')},
  };
  for (const Row& r : rows) {
    const std::string s = "config=" + r.config;
    const char* envp[] = {"configuration=no", s.c_str(), nullptr};
    const char* got = get_instance_name(envp);
    ASSERT_NE(got, nullptr) << r.config;
    EXPECT_EQ(got, r.name);
  }
  const char* none[] = {"configx=a", nullptr};
  EXPECT_EQ(get_instance_name(none), nullptr);
}

// The credential check: the message carries a tag of its own, and only the
// verdict with that tag and user name decides; anything else is waited past
// until the wait runs out, which refuses.
TEST_F(Plugin, CredentialCheckTakesOnlyItsOwnVerdict) {
  // A row whose verdict decides waits up to 20 seconds and must end long
  // before that; a row left without its verdict waits 1 second.
  struct Script {
    const char* what;
    std::function<void(const Datagram&, const fwvpnlink_msg&)> answer;
    int result;
    bool decided = true;
  } scripts[] = {
      {"accepted", [](auto& d, auto& m) { VpnlinkdPeer::answer(d, m.tag, 1, m.u.sess.username); }, 0},
      {"refused", [](auto& d, auto& m) { VpnlinkdPeer::answer(d, m.tag, 0, m.u.sess.username); }, 1},
      {"another check's acceptance, then the refusal",
       [](auto& d, auto& m) {
         VpnlinkdPeer::answer(d, m.tag + 1, 1, m.u.sess.username);
         VpnlinkdPeer::answer(d, m.tag, 0, m.u.sess.username);
       },
       1},
      {"a short datagram, then the acceptance",
       [](auto& d, auto& m) {
         UnixDgramServer::reply(d, "x", 1);
         VpnlinkdPeer::answer(d, m.tag, 1, m.u.sess.username);
       },
       0},
      {"another user's acceptance only", [](auto& d, auto& m) { VpnlinkdPeer::answer(d, m.tag, 1, "mallory"); }, 1,
       false},
      {"no verdict", [](auto&, auto&) {}, 1, false},
  };
  for (Script& s : scripts) {
    VpnlinkdPeer peer(s.answer);
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(open(s.decided ? "wait=20" : "wait=1"));
    const std::string pw(70, 'p');
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(call(OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY,
                   {"username=" + kLongName, "password=" + pw, "untrusted_ip=198.51.100.7"}),
              s.result)
        << s.what;
    if (s.decided) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10)) << s.what;
    }
    const auto got = peer.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    const fwvpnlink_msg m = from_bytes(got[0]);
    fwvpnlink_msg want{};
    want.id = FWVPNLINK_AUTH_MSG;
    want.tag = m.tag;
    std::memcpy(want.u.sess.username, kLongName.data(), 63);
    std::memcpy(want.u.sess.password, pw.data(), 63);
    std::strcpy(want.u.sess.remote_ip, "198.51.100.7");
    EXPECT_NE(m.tag, 0u);
    EXPECT_EQ(got[0], bytes(want)) << s.what;
    openvpn_plugin_close_v1(handle);
    handle = nullptr;
    peer.stop();
  }
}

// A verdict that comes after its check gave up is never taken for the next
// check of the same user.
TEST_F(Plugin, LateVerdictIsNotTakenForTheNextCheck) {
  std::mutex lock;
  std::vector<std::pair<Datagram, vku32>> checks;
  VpnlinkdPeer peer([&](const Datagram& d, const fwvpnlink_msg& m) {
    std::lock_guard<std::mutex> g(lock);
    checks.emplace_back(d, m.tag);
    // The second check: first the first check's late acceptance, then
    // silence.
    if (checks.size() == 2) VpnlinkdPeer::answer(d, checks[0].second, 1, "alice");
  });
  ASSERT_TRUE(peer.start());
  ASSERT_TRUE(open("wait=1"));
  const Env creds{"username=alice", "password=pw", "untrusted_ip=198.51.100.7"};
  EXPECT_EQ(call(OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY, creds), 1);
  EXPECT_EQ(call(OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY, creds), 1);
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_NE(checks[0].second, checks[1].second);
}

// Without fwvpnlinkd, or with an argument the plug-in does not know, there
// is no handle: the server does not start.  Once fwvpnlinkd is gone, every
// call that sends fails.
TEST_F(Plugin, OpenFailsWithoutVpnlinkdAndSendsFailWhenItGoes) {
  EXPECT_FALSE(open());
  VpnlinkdPeer peer;
  ASSERT_TRUE(peer.start());
  for (const char* bad : {"wait=0", "wait=21", "wait=", "wait=1x", "verbose"}) EXPECT_FALSE(open(bad)) << bad;
  ASSERT_TRUE(open("wait=20"));
  mark();
  ASSERT_EQ(peer.wait_for(1).size(), 1u);
  peer.stop();
  std::remove(vk_root_path(FWVPNLINKD_SOCKET).c_str());
  EXPECT_EQ(call(OPENVPN_PLUGIN_UP, {"config=x"}), 1);
  EXPECT_EQ(call(OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY, {"username=a", "password=b", "untrusted_ip=198.51.100.7"}), 1);
  fwvpnlink_msg m{};
  EXPECT_EQ(send_msg(nullptr, &m), -1);
}

// fwvpnlinkd restarted: the next call reaches the new one through a new
// connection.  One that goes while a check waits for its verdict ends the
// wait at once: the check is refused long before its 20 seconds.
TEST_F(Plugin, ReconnectsToARestartedVpnlinkdAndStopsWaitingForAGoneOne) {
  VpnlinkdPeer first;
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(open("wait=20"));
  mark();
  ASSERT_EQ(first.wait_for(1).size(), 1u);
  first.stop();
  VpnlinkdPeer second;
  ASSERT_TRUE(second.start());
  EXPECT_EQ(call(OPENVPN_PLUGIN_UP, {"config=again"}), 0);
  EXPECT_EQ(second.wait_for(1), std::vector<std::vector<vku8>>{bytes(event("Instancia again iniciada"))});

  int result = -1;
  std::thread check([&] {
    result = call(OPENVPN_PLUGIN_AUTH_USER_PASS_VERIFY, {"username=a", "password=b", "untrusted_ip=198.51.100.7"});
  });
  ASSERT_EQ(second.wait_for(2).size(), 2u);
  second.stop();
  const auto gone = std::chrono::steady_clock::now();
  check.join();
  EXPECT_EQ(result, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - gone, std::chrono::seconds(10));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    if (nl > at) out.push_back(text.substr(at, nl - at));
  return out;
}

// What the server loads: the entry points and send_msg, and the C library.
TEST(PluginSharedObject, ExportsItsEntryPointsAndNeedsTheCLibraryOnly) {
  std::string out;
  ASSERT_EQ(run_tool({"nm", "-D", "--defined-only", "--format=just-symbols", kPluginSo}, &out), 0);
  std::vector<std::string> syms = lines(out);
  std::sort(syms.begin(), syms.end());
  EXPECT_EQ(syms, (std::vector<std::string>{"openvpn_plugin_close_v1", "openvpn_plugin_func_v1",
                                            "openvpn_plugin_open_v1", "send_msg"}));
  ASSERT_EQ(run_tool({"ldd", kPluginSo}, &out), 0);
  std::vector<std::string> libs;
  for (const std::string& l : lines(out)) {
    const size_t b = l.find_first_not_of(" \t");
    libs.push_back(l.substr(b, l.find(' ', b) - b));
  }
  std::sort(libs.begin(), libs.end());
  EXPECT_EQ(libs, (std::vector<std::string>{"/lib64/ld-linux-x86-64.so.2", "libc.so.6", "linux-vdso.so.1"})) << out;
}

}  // namespace
