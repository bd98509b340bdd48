// The control client against a real charon in the test's own network
// namespace: what the client lists, unloads and reloads is checked with
// swanctl, the daemon's own tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "charon_fixture.h"
#include "ipsec/strongswan_api.h"
#include "ipsec/strongswan_config.h"
#include "ipsec_test_util.h"
#include "support/testroot.h"

namespace {

// The connection `name`: c1 with another name (and so its own secret),
// loaded but not started, so it has no SA until one is asked for.
StrongSwan::Connection named(const std::string& name) {
  StrongSwan::Connection c = c1Example();
  c.name = name;
  for (auto& child : c.children) child.start_action = IPSec::Action::None;
  return c;
}

StrongSwan::Config configOf(std::initializer_list<const char*> names) {
  StrongSwan::Config conf;
  for (const char* n : names) conf.connections.push_back(named(n));
  return conf;
}

class CharonVici : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = CharonFixture::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string netns = CharonFixture::enterOwnNetwork();
    if (!netns.empty()) GTEST_SKIP() << netns;
    ASSERT_EQ(charon.start(), "");
    // The client runs swanctl by its path under the root.
    std::filesystem::create_directories(root / "/usr/sbin");
    std::filesystem::create_symlink(CharonFixture::kSwanctl, root / "/usr/sbin/swanctl");
  }

  // Writes `conf` as the swanctl file the reloads read.
  std::string write(const StrongSwan::Config& conf) {
    const std::string file = root / "/etc/swanctl/swanctl.conf";
    std::filesystem::create_directories(root / "/etc/swanctl");
    conf.writeToFile(file.c_str());
    return file;
  }
  void load(const StrongSwan::Config& conf) {
    VkRunResult r;
    ASSERT_EQ(charon.swanctl({"--load-all", "--file", write(conf)}, &r), 0) << r.out << r.err;
  }
  std::string loadedConns() {
    VkRunResult r;
    EXPECT_EQ(charon.swanctl({"--list-conns"}, &r), 0) << r.out << r.err;
    return r.out;
  }

  TestRoot root;
  CharonFixture charon{root};
};

TEST_F(CharonVici, LoadedConnectionListedThenUnloaded) {
  load(configOf({"c1", "vfw-ipsec-client"}));
  StrongSwan::API api;
  const auto list = api.ListConns();
  ASSERT_EQ(list.size(), 1u) << "the client connection is never listed";
  EXPECT_EQ(list[0].ike_sa.name, "c1");
  EXPECT_EQ(list[0].ike_sa.values.at("state"), "CREATED");
  EXPECT_EQ(list[0].ike_sa.values.at("initiator"), "no");
  EXPECT_EQ(list[0].ike_sa.values.at("version"), "IKEv2");
  EXPECT_EQ(list[0].ike_sa.values.at("local_addrs"), "192.0.2.1");
  EXPECT_EQ(list[0].ike_sa.values.at("remote_addrs"), "198.51.100.1");
  ASSERT_EQ(list[0].children.size(), 1u);
  EXPECT_EQ(list[0].children[0].name, "net1");
  EXPECT_EQ(list[0].children[0].values.at("local-ts"), "10.0.0.0/24");

  api.lib->Unload("c1");
  const std::string after = loadedConns();
  EXPECT_EQ(after.find("c1:"), std::string::npos) << after;
  EXPECT_NE(after.find("vfw-ipsec-client:"), std::string::npos) << after;
  EXPECT_EQ(thrown([&] { api.lib->Unload("c1"); }).find("(no exception)"), std::string::npos)
      << "unloading what is not loaded is the daemon's error";
}

TEST_F(CharonVici, TerminateWithoutSasRaisesTheDaemonsText) {
  load(configOf({"c1"}));
  StrongSwan::API api;
  EXPECT_EQ(thrown([&] { api.TerminateByName("", "c1"); }), "no matching SAs to terminate found");
}

// The reload tears down what the new configuration lacks, never the two
// client connections, and loads the file again.
TEST_F(CharonVici, ReloadAgainstConfigurationTearsDownWhatIsGone) {
  load(configOf({"c1", "c2", "vfw-ipsec-client", "vfw-l2tp-client"}));
  const StrongSwan::Config next = configOf({"c1"});
  write(next);
  testing::internal::CaptureStdout();
  std::string error;
  {
    StrongSwan::API api;
    error = thrown([&] { api.ReloadSettings(next); });
  }
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, "(no exception)");
  EXPECT_EQ(said, "Conexao 'c2' nao encontrada na config, terminando.\n");
  const std::string conns = loadedConns();
  EXPECT_NE(conns.find("c1:"), std::string::npos) << conns;
  EXPECT_EQ(conns.find("c2:"), std::string::npos) << conns;
}

TEST_F(CharonVici, ReloadFailuresAreRaised) {
  StrongSwan::API api;
  root.write("/etc/swanctl/swanctl.conf", "connections {\n\tc1 {\n\t\tversion = 2\n");
  EXPECT_NE(thrown([&] { api.ReloadSettings(); }).find("invalid config file"), std::string::npos);
  std::filesystem::remove(root / "/usr/sbin/swanctl");
  EXPECT_NE(thrown([&] { api.ReloadCreds(); }).find("swanctl --load-creds falhou"), std::string::npos);
}

// Without the library, or without a daemon, no client object exists.
TEST(ViciConnect, MissingLibraryOrSocketRaises) {
  TestRoot root;
  root.write("/vekmar/config/ipsec/libvici_path", (root / "/no/libvici.so.0") + "\n");
  EXPECT_EQ(thrown([] { StrongSwan::API api; }).rfind("falha ao conectar-se a a libvici: ", 0), 0u);
  std::filesystem::remove(root / "/vekmar/config/ipsec/libvici_path");
  if (access(StrongSwan::vici_library_path().c_str(), R_OK) != 0)
    GTEST_SKIP() << "no " << StrongSwan::vici_library_path() << " (Debian package strongswan-swanctl)";
  EXPECT_EQ(thrown([] { StrongSwan::API api; }),
            "falha ao conectar-se a a libvici: " + std::string(std::strerror(ENOENT)));
}

}  // namespace

// The library is loaded when a client is made, never linked: the daemons and
// the test programs run where strongSwan is not installed.
TEST(ViciConnect, NothingLinksTheLibrary) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const std::string& exe : {std::string(VK_BINARY_DIR) + "/src/personad/fwpersonad", self}) {
    std::string out;
    ASSERT_EQ(run_tool({"ldd", exe}, &out), 0) << exe;
    EXPECT_NE(out.find("libc.so"), std::string::npos) << out;
    EXPECT_EQ(out.find("libvici"), std::string::npos) << exe << ":\n" << out;
  }
}

// Two charons in two network namespaces joined by a veth pair, each with the
// pre-shared-key connection "tun" toward the other: the client initiates,
// rekeys and terminates a real IKE SA.
class CharonPair : public ::testing::Test {
 protected:
  static StrongSwan::Config tunnel(const char* local, const char* remote, const char* local_ts, const char* remote_ts) {
    StrongSwan::Connection c = c1Example();
    c.name = "tun";
    c.local_addrs = {local};
    c.remote_addrs = {remote};
    c.local_auth[0].secret = "shared key";
    c.remote_auth[0].secret = "shared key";
    c.children[0].local_ts = {local_ts};
    c.children[0].remote_ts = {remote_ts};
    c.children[0].start_action = IPSec::Action::None;
    StrongSwan::Config conf;
    conf.connections.push_back(c);
    return conf;
  }
  static void load(const TestRoot& root, const CharonFixture& charon, const StrongSwan::Config& conf) {
    const std::string file = root / "/etc/swanctl/swanctl.conf";
    std::filesystem::create_directories(root / "/etc/swanctl");
    conf.writeToFile(file.c_str());
    VkRunResult r;
    ASSERT_EQ(charon.swanctl({"--load-all", "--file", file}, &r), 0) << r.out << r.err;
  }
  static void ip(std::vector<std::string> args, const std::string& netns = "") {
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"nsenter", "--net=" + netns};
    argv.push_back("ip");
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(run_tool(argv, &out), 0) << testing::PrintToString(argv) << out;
  }

  void SetUp() override {
    const std::string why = CharonFixture::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    if (access("/usr/bin/nsenter", X_OK) != 0) GTEST_SKIP() << "no nsenter (Debian package util-linux)";
    const std::string netns = CharonFixture::enterOwnNetwork();
    if (!netns.empty()) GTEST_SKIP() << netns;
    ASSERT_EQ(charon_a.start(), "");
    // B runs in a namespace of its own, entered by a thread that stays until
    // the pair is wired.
    std::string b_started;
    pid_t b_tid = 0;
    std::promise<void> wired;
    std::promise<void> b_ready;
    std::thread b([&, done = wired.get_future()] {
      b_started = CharonFixture::enterOwnNetwork();
      if (b_started.empty()) b_started = charon_b.start();
      b_tid = gettid();
      b_ready.set_value();
      done.wait();
    });
    b_ready.get_future().wait();
    const std::string b_netns = "/proc/" + std::to_string(b_tid) + "/ns/net";
    if (b_started.empty()) {
      ip({"link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", std::to_string(b_tid)});
      ip({"addr", "add", "192.0.2.1/24", "dev", "va"});
      ip({"link", "set", "va", "up"});
      ip({"addr", "add", "192.0.2.2/24", "dev", "vb"}, b_netns);
      ip({"link", "set", "vb", "up"}, b_netns);
    }
    wired.set_value();
    b.join();
    ASSERT_EQ(b_started, "");
    load(root_a, charon_a, tunnel("192.0.2.1", "192.0.2.2", "10.0.0.0/24", "10.1.0.0/24"));
    load(root_b, charon_b, tunnel("192.0.2.2", "192.0.2.1", "10.1.0.0/24", "10.0.0.0/24"));
    // The client speaks to A, whose root is the process's.
    setenv("VEKMAR_ROOT", root_a.path().c_str(), 1);
  }

  // The entry "tun" once `want` holds for it (60 s at most); null otherwise.
  std::optional<StrongSwan::IKE_SA> waitFor(const std::function<bool(const StrongSwan::IKE_SA&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      StrongSwan::API api;
      for (const auto& e : api.ListConns())
        if (e.ike_sa.name == "tun" && want(e)) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // Why the kernel here cannot hold ESP SAs ("" when it can).
  static std::string espUnsupported() {
    std::string out;
    const int rc = run_tool({"ip", "xfrm", "state", "add", "src", "192.0.2.1", "dst", "192.0.2.2", "proto", "esp",
                             "spi", "0x4242", "enc", "cbc(aes)", "0x00112233445566778899aabbccddeeff", "auth",
                             "hmac(sha256)", "0x00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
                            &out);
    if (rc != 0) return "the kernel refuses an ESP state (ip xfrm state add exits " + std::to_string(rc) + ")";
    run_tool({"ip", "xfrm", "state", "flush"});
    return "";
  }

  TestRoot root_a;
  TestRoot root_b;
  CharonFixture charon_a{root_a};
  CharonFixture charon_b{root_b};
};

TEST_F(CharonPair, InitiateRekeyAndTerminateARealIkeSa) {
  const std::string esp = espUnsupported();
  StrongSwan::API{}.Initiate("net1", "tun");
  const auto up = waitFor([](const StrongSwan::IKE_SA& e) { return e.ike_sa.values.at("state") == "ESTABLISHED"; });
  ASSERT_TRUE(up) << charon_a.log();
  EXPECT_EQ(up->ike_sa.values.at("version"), "IKEv2");
  EXPECT_EQ(up->ike_sa.values.at("local_addrs"), "192.0.2.1");
  EXPECT_EQ(up->ike_sa.values.at("remote_addrs"), "192.0.2.2");
  EXPECT_EQ(up->ike_sa.values.at("initiator"), "yes");
  const std::string id = up->ike_sa.values.at("uniqueid");
  if (esp.empty()) {
    const auto child = waitFor([](const StrongSwan::IKE_SA& e) {
      return !e.children.empty() && e.children[0].values.at("state") == "INSTALLED";
    });
    EXPECT_TRUE(child) << charon_a.log();
  } else {
    std::cerr << "child SA step skipped: " << esp << "\n";
  }

  // Rekeying the IKE SA by its id replaces it by one with a new id.
  StrongSwan::API{}.Rekey("", id);
  const auto rekeyed = waitFor([&](const StrongSwan::IKE_SA& e) {
    return e.ike_sa.values.at("state") == "ESTABLISHED" && e.ike_sa.values.at("uniqueid") != id;
  });
  ASSERT_TRUE(rekeyed) << charon_a.log();

  StrongSwan::API{}.TerminateById("", rekeyed->ike_sa.values.at("uniqueid"));
  const auto down = waitFor([](const StrongSwan::IKE_SA& e) { return e.ike_sa.values.count("uniqueid") == 0; });
  ASSERT_TRUE(down) << charon_a.log();
  EXPECT_EQ(down->ike_sa.values.at("state"), "CREATED");
}

// A connection whose local authentication changed is torn down before the
// files load again (a plain reload would keep its SA); unchanged, it stays.
TEST_F(CharonPair, ReloadTearsDownAChangedLocalAuthentication) {
  std::filesystem::create_directories(root_a / "/usr/sbin");
  std::filesystem::create_symlink(CharonFixture::kSwanctl, root_a / "/usr/sbin/swanctl");
  const StrongSwan::Config cur = tunnel("192.0.2.1", "192.0.2.2", "10.0.0.0/24", "10.1.0.0/24");
  auto established = [](const StrongSwan::IKE_SA& e) { return e.ike_sa.values.at("state") == "ESTABLISHED"; };
  StrongSwan::API{}.Initiate("net1", "tun");
  const auto up = waitFor(established);
  ASSERT_TRUE(up) << charon_a.log();

  StrongSwan::API{}.ReloadSettings(cur, cur);
  const auto kept = waitFor(established);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ike_sa.values.at("uniqueid"), up->ike_sa.values.at("uniqueid"));

  StrongSwan::Config next = cur;
  next.connections[0].local_auth[0] = StrongSwan::AuthRound(IPSec::Auth::PublicKey, "");
  next.writeToFile((root_a / "/etc/swanctl/swanctl.conf").c_str());
  StrongSwan::API{}.ReloadSettings(cur, next);
  const auto down = waitFor([](const StrongSwan::IKE_SA& e) { return e.ike_sa.values.count("uniqueid") == 0; });
  ASSERT_TRUE(down) << charon_a.log();
  EXPECT_EQ(down->ike_sa.values.at("state"), "CREATED");
}
