// The control client against a real charon in the test's own network
// namespace: what the client lists, unloads and reloads is checked with
// swanctl, the daemon's own tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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
