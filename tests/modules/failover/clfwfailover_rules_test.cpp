// The link-failover rules: their XML file (read back by xmllint and by the
// loader), fwuplinkd told through its pid file, and the loader's results.
#include "modules/failover/clfwfailover_rules.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "records/libera.h"
#include "support/daemon_recorder.h"
#include "support/modfix.h"
#include "support/testroot.h"

namespace {

namespace fs = std::filesystem;

class Failover : public ::testing::Test {
 protected:
  // The .keep files exist to create their directories inside the test root; the rules file is
  // saved into the first one.
  void SetUp() override {
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/vekmar/bin/firewall/run/.keep", "");
  }
  // Declared before the recorder, so the root is set up first and is torn down after the recorder
  // is gone.
  TestRoot root;
  DaemonRecorder uplink{"fwuplinkd"};
};

TEST_F(Failover, RulesAreSavedThenToldToTheLinkMonitor) {
  AdminLock admin(root);
  // The rules point at these local arrays, so they must not be handed to libera_failover_rule;
  // that call is kept for arrays the loader made.
  vki32 vpn[] = {3, 4}, nat[] = {9};
  // Zeroed first, so the counts and pointers not set below are 0 and null: the first rule has no
  // nat list and the second no vpn list.
  failover_rule rules[2] = {};
  rules[0].enable = 1;
  std::strcpy(rules[0].link_name, "uplink-b");
  rules[0].num_vpn = 2;
  rules[0].vpn_id = vpn;
  rules[0].action = 1;
  std::strcpy(rules[1].link_name, "uplink-c");
  rules[1].num_nat = 1;
  rules[1].nat_id = nat;
  rules[1].action = 2;
  ASSERT_EQ(clfwfailover_rules_save_conf(rules, 2, admin.lock()), CLFWFAILOVER_OK);
  expect_xml_file(root / kFailoverRulesFile);
  EXPECT_TRUE(AdminLock::logged(CONFL_FAILOVER_RULES));
  // take() hands over the signals that came in since it was last called, so the check after the
  // refused save starts from nothing.
  EXPECT_EQ(uplink.take(), std::set<int>{SIGUSR2});

  failover_rule* back = nullptr;
  int n = 0;
  ASSERT_EQ(clfwfailover_rules_load_conf(&back, &n), CLFWFAILOVER_OK);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(back[0].link_name, "uplink-b");
  ASSERT_EQ(back[0].num_vpn, 2);
  // The second element is compared because it shows that the list came back past its first entry.
  EXPECT_EQ(back[0].vpn_id[1], 4);
  EXPECT_EQ(back[1].nat_id[0], 9);
  EXPECT_EQ(back[1].action, 2);
  libera_failover_rule(back, n, 1);

  // A refused change log: the rules stay saved, fwuplinkd is not told.
  EXPECT_EQ(clfwfailover_rules_save_conf(rules, 1, admin.wrong()), CLFWFAILOVER_CHANGELOG);
  // The entry in the change log comes between the file and the signal, so a refusal there leaves
  // fwuplinkd running on the rules it already had.
  EXPECT_TRUE(uplink.take().empty());
  ASSERT_EQ(clfwfailover_rules_load_conf(&back, &n), CLFWFAILOVER_OK);
  // One rule instead of two: the refused save did replace the earlier file.
  EXPECT_EQ(n, 1);
  libera_failover_rule(back, n, 1);

  // No rules at all is a document too.
  ASSERT_EQ(clfwfailover_rules_save_conf(nullptr, 0, 0), CLFWFAILOVER_OK);
  expect_xml_file(root / kFailoverRulesFile);
  ASSERT_EQ(clfwfailover_rules_load_conf(&back, &n), CLFWFAILOVER_OK);
  EXPECT_EQ(n, 0);
  libera_failover_rule(back, n, 1);
  // A count of 3 without an array fails while the document is being built, which has a code of its
  // own, apart from the file errors.
  EXPECT_EQ(clfwfailover_rules_save_conf(nullptr, 3, 0), CLFWFAILOVER_PACK);
}

TEST_F(Failover, LoaderResults) {
  // Both a missing and an empty file mean that there are no rules, while text that does not unpack
  // is an error. In the last case nRules promises 2 rules and none follow, which must not yield
  // two blank ones.
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    int rc;
  } cases[] = {
      {"no file", nullptr, CLFWFAILOVER_OK},
      {"empty file", "", CLFWFAILOVER_OK},
      {"not a document", "<data><failover_rules>", CLFWFAILOVER_UNPACK},
      {"a count beyond the rules", "<data><failover_rules><nRules>2</nRules></failover_rules></data>",
       CLFWFAILOVER_UNPACK},
  };
  for (const Case& k : cases) {
    if (k.content != nullptr)
      root.write(kFailoverRulesFile, k.content);
    else
      fs::remove(root / kFailoverRulesFile);
    failover_rule* rules = reinterpret_cast<failover_rule*>(this);  // must be cleared
    // Starts at -1 so that the check for 0 proves the loader sets the count on its failures too.
    int n = -1;
    EXPECT_EQ(clfwfailover_rules_load_conf(&rules, &n), k.rc) << k.what;
    EXPECT_EQ(rules, nullptr) << k.what;
    EXPECT_EQ(n, 0) << k.what;
  }
  fs::remove(root / kFailoverRulesFile);
  // A directory in the file's place can be neither read as rules nor replaced by a file, so it
  // serves the loader's and the saver's error alike, even when the tests run as root.
  fs::create_directory(root / kFailoverRulesFile);
  failover_rule* rules = nullptr;
  int n = 0;
  EXPECT_EQ(clfwfailover_rules_load_conf(&rules, &n), CLFWFAILOVER_READ);
  // A file that cannot be replaced: 3, and nobody told.
  EXPECT_EQ(clfwfailover_rules_save_conf(nullptr, 0, 0), CLFWFAILOVER_CREATE);
  EXPECT_TRUE(uplink.take().empty());
}

}  // namespace
