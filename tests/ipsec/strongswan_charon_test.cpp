// The swanctl file the configuration writes, loaded by a real charon through
// swanctl: what charon lists is what the file meant.  swanctl exits 0 even on
// a file it cannot parse (every connection is then unloaded), so the checks
// read the listings.
#include <gtest/gtest.h>

#include <string>

#include "charon_fixture.h"
#include "ipsec/strongswan_config.h"
#include "ipsec_test_util.h"
#include "support/testroot.h"

namespace {

class CharonLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = CharonFixture::unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string netns = CharonFixture::enterOwnNetwork();
    if (!netns.empty()) GTEST_SKIP() << netns;
    ASSERT_EQ(charon.start(), "");
  }

  // Loads `file` and returns what swanctl printed.
  std::string load(const std::string& file) {
    VkRunResult r;
    EXPECT_EQ(charon.swanctl({"--load-all", "--file", file}, &r), 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("invalid config"), std::string::npos) << r.err;
    return r.out + r.err;
  }
  std::string list(const std::string& what) {
    VkRunResult r;
    EXPECT_EQ(charon.swanctl({what}, &r), 0) << r.out << r.err;
    return r.out;
  }

  TestRoot root;
  CharonFixture charon{root};
};

TEST_F(CharonLoad, WrittenConnectionPoolAndSecretLoad) {
  StrongSwan::Config conf;
  conf.connections.push_back(c1Example());
  StrongSwan::Pool p1;
  p1.name = "p1";
  p1.addrs = {"10.10.0.0/24"};
  p1.dns = {"10.10.0.1"};
  conf.connections[0].pools.push_back(p1);
  const std::string file = root / "/etc/swanctl/swanctl.conf";
  std::filesystem::create_directories(root / "/etc/swanctl");
  conf.writeToFile(file.c_str());

  const std::string loaded = load(file);
  EXPECT_NE(loaded.find("loaded ike secret 'ike-c1'"), std::string::npos) << loaded;
  EXPECT_NE(loaded.find("loaded pool 'p1'"), std::string::npos) << loaded;
  EXPECT_NE(loaded.find("loaded connection 'c1'"), std::string::npos) << loaded;

  const std::string conns = list("--list-conns");
  for (const char* want : {"c1: IKEv2", "192.0.2.1", "198.51.100.1", "local pre-shared key authentication",
                           "remote pre-shared key authentication", "net1: TUNNEL", "10.0.0.0/24", "10.1.0.0/24"})
    EXPECT_NE(conns.find(want), std::string::npos) << want << " not in:\n" << conns;
  const std::string pools = list("--list-pools");
  EXPECT_NE(pools.find("p1"), std::string::npos) << pools;
  EXPECT_NE(pools.find("10.10.0."), std::string::npos) << pools;
}

// The fault the listing check exists for: a file swanctl cannot parse still
// exits 0, and charon then holds no connection.
TEST_F(CharonLoad, UnparsableFileLeavesNoConnection) {
  root.write("/etc/swanctl/swanctl.conf", "connections {\n\tc1 {\n\t\tversion = 2\n");
  VkRunResult r;
  charon.swanctl({"--load-all", "--file", root / "/etc/swanctl/swanctl.conf"}, &r);
  EXPECT_NE(r.err.find("invalid config"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(list("--list-conns").find("c1:"), std::string::npos);
}

}  // namespace
