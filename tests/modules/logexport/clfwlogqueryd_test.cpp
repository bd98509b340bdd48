// The log export rules' store (read back by gzip, xmllint and the unit's
// loader, with fwlogqueryd told through a recorder), and the serial lookups
// over the filter rules and profiles read from their files on the root.
#include "modules/logexport/clfwlogqueryd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "records/core/rule_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/profiles/acl_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/profiles/clfwverify_acl.h"
#include "store/rules/clfwrule.h"
#include "support/daemon_recorder.h"
#include "support/modfix.h"
#include "support/testroot.h"

namespace {

log_eve_exp_rule* exp_rule(const char* title, log_eve_exp_type type, int hour, log_eve_exp_rule* next) {
  auto* r = static_cast<log_eve_exp_rule*>(rec_calloc(1, sizeof(log_eve_exp_rule)));
  std::snprintf(r->title, sizeof r->title, "%s", title);
  r->type = type;
  r->hour = hour;
  r->publish_method = 1;
  r->next = next;
  return r;
}

std::vector<std::string> titles(const log_eve_exp_rule* r) {
  std::vector<std::string> v;
  for (; r != nullptr; r = r->next) v.emplace_back(r->title);
  return v;
}

class LogExport : public ::testing::Test {
 protected:
  void SetUp() override { root.write("/vekmar/config/firewall/.keep", ""); }
  TestRoot root;
};

TEST_F(LogExport, RulesAreStoredReadBackAndAnEmptyListRemovesTheStore) {
  AdminLock lock(root);
  DaemonRecorder daemon("fwlogqueryd");
  log_eve_exp_rule* list = nullptr;
  ASSERT_EQ(log_eve_exp_load_rules(&list), 0);  // no store yet
  EXPECT_EQ(list, nullptr);

  list = exp_rule("daily", LOG_EVE_EXP_DAILY, 2, exp_rule("weekly", LOG_EVE_EXP_WEEKLY, 23, nullptr));
  ASSERT_EQ(log_eve_exp_save_rules(list, lock.lock()), 0);
  libera_log_eve_exp_rule(list);
  const std::string file = root / kLogExpRulesFile;
  expect_gz_doc(file);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(AdminLock::logged(CONFL_LOG_EVE_EXP_RULE));
  EXPECT_EQ(daemon.take(), std::set<int>{SIGHUP});

  log_eve_exp_rule* back = nullptr;
  ASSERT_EQ(log_eve_exp_load_rules(&back), 0);
  EXPECT_EQ(titles(back), (std::vector<std::string>{"daily", "weekly"}));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->next->hour, 23);
  libera_log_eve_exp_rule(back);

  ASSERT_EQ(log_eve_exp_save_rules(nullptr, lock.lock()), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(daemon.take(), std::set<int>{SIGHUP});
  ASSERT_EQ(log_eve_exp_load_rules(&back), 0);
  EXPECT_EQ(back, nullptr);
}

TEST_F(LogExport, FailuresKeepTheStoreAndTellNobody) {
  AdminLock lock(root);
  DaemonRecorder daemon("fwlogqueryd");
  log_eve_exp_rule* list = exp_rule("kept", LOG_EVE_EXP_MONTHLY, 1, nullptr);
  ASSERT_EQ(log_eve_exp_save_rules(list, lock.lock()), 0);
  daemon.take();
  const std::string before = root.read(kLogExpRulesFile);

  // A rule the packer refuses: nothing written, nothing told.
  list->type = static_cast<log_eve_exp_type>(7);
  EXPECT_NE(log_eve_exp_save_rules(list, lock.lock()), 0);
  EXPECT_EQ(root.read(kLogExpRulesFile), before);
  EXPECT_TRUE(daemon.take().empty());
  // A lock the ledger never granted: 2, and the daemon not told.
  list->type = LOG_EVE_EXP_DAILY;
  EXPECT_EQ(log_eve_exp_save_rules(list, lock.wrong()), 2);
  EXPECT_TRUE(daemon.take().empty());
  libera_log_eve_exp_rule(list);

  // A container cut short is the reader's error; a whole container of a
  // broken document is 1.  No list either way.
  log_eve_exp_rule* back = nullptr;
  root.write(kLogExpRulesFile, "not a container");
  EXPECT_LT(log_eve_exp_load_rules(&back), 0);
  EXPECT_EQ(back, nullptr);
  const std::string path = root / kLogExpRulesFile;
  const std::string broken = "<data><log_eve_exp_rules>";
  ASSERT_EQ(save_gz_file(path.c_str(), path.c_str(), 0600, broken.data(), static_cast<int>(broken.size())), 0);
  EXPECT_EQ(log_eve_exp_load_rules(&back), 1);
  EXPECT_EQ(back, nullptr);
}

// Filter rules with the given serials, in the rule file.
void write_rules(const std::vector<vku32>& serials) {
  const int n = static_cast<int>(serials.size());
  auto* r = static_cast<Rule*>(rec_calloc(n, sizeof(Rule)));
  for (int i = 0; i < n; i++) r[i].serial_num = serials[static_cast<size_t>(i)];
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_rule(&text, &len, r, n, 0, 1), 0);
  int count = n;
  libera_rule(&r, &count);
  const std::string path = vk_root_path(kRuleFile);
  ASSERT_EQ(save_gz_file(path.c_str(), path.c_str(), 0640, text, len), 0);
  std::free(text);
}

// One profile "web" (serial 17) whose rules have serials 501 and 502, and
// one "mail" (serial 18) without rules, in the profile file.
void write_profiles() {
  auto* web = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
  std::snprintf(web->nome, sizeof web->nome, "%s", "web");
  web->prof_serial = 17;
  web->rules = static_cast<Rule*>(rec_calloc(2, sizeof(Rule)));
  web->n_rules = 2;
  web->rules[0].serial_num = 501;
  web->rules[1].serial_num = 502;
  auto* mail = static_cast<acl_def*>(rec_calloc(1, sizeof(acl_def)));
  std::snprintf(mail->nome, sizeof mail->nome, "%s", "mail");
  mail->prof_serial = 18;
  web->prox = mail;
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_acl(&text, &len, web, 18), 0);
  libera_acl2(&web);
  const std::string path = vk_root_path(kAclFile);
  ASSERT_EQ(save_gz_file(path.c_str(), path.c_str(), 0640, text, len), 0);
  std::free(text);
}

struct Cache {
  Rule* rules = nullptr;
  int count = 0;
  acl_def* profiles = nullptr;
  ~Cache() {
    libera_rule(&rules, &count);
    libera_acl(&profiles);
  }
  std::pair<std::string, int> get(vku32 prof, vku32 rule) {
    char name[ACL_NAME_SIZE];
    std::memset(name, 'x', sizeof name);
    int num = -1;
    log_get_rules(prof, rule, name, &num, rules, count, profiles);
    return {name, num};
  }
};

TEST_F(LogExport, SerialsGiveRulePositionsAndProfileNames) {
  write_rules({101, 102, 103, 104});
  write_profiles();
  Cache c;
  ASSERT_EQ(log_le_serial_conf(&c.rules, &c.count, &c.profiles), 0);
  ASSERT_EQ(c.count, 4);

  using Want = std::pair<std::string, int>;
  struct Case {
    vku32 prof, rule;
    Want want;
  } cases[] = {
      {0, 103, {"", 3}},     {0, 101, {"", 1}},      {0, 999, {"", 0}},  {17, 502, {"web", 2}},
      {17, 999, {"web", 0}}, {18, 501, {"mail", 0}}, {99, 501, {"", 0}},
  };
  for (const Case& k : cases) EXPECT_EQ(c.get(k.prof, k.rule), k.want) << k.prof << "/" << k.rule;

  // Asked again, the serial is found where the first lookup put it, not by
  // a new scan of the rules.
  c.rules[2].serial_num = 777;
  EXPECT_EQ(c.get(0, 103), (Want{"", 3}));

  // Reread after the rules changed: the old lookups are forgotten.
  write_rules({103, 101});
  ASSERT_EQ(log_le_serial_conf(&c.rules, &c.count, &c.profiles), 0);
  EXPECT_EQ(c.get(0, 103), (Want{"", 1}));
  EXPECT_EQ(c.get(0, 101), (Want{"", 2}));
  EXPECT_EQ(c.get(17, 501), (Want{"web", 1}));
}

TEST_F(LogExport, UnreadableFilesKeepTheCache) {
  write_rules({101});
  write_profiles();
  Cache c;
  ASSERT_EQ(log_le_serial_conf(&c.rules, &c.count, &c.profiles), 0);
  root.write(kAclFile, "not a document");
  EXPECT_EQ(log_le_serial_conf(&c.rules, &c.count, &c.profiles), -2);
  root.write(kRuleFile, "not a document");
  EXPECT_EQ(log_le_serial_conf(&c.rules, &c.count, &c.profiles), -1);
  EXPECT_EQ(c.count, 1);
  EXPECT_EQ(c.get(0, 101), (std::pair<std::string, int>{"", 1}));
  EXPECT_EQ(c.get(17, 502), (std::pair<std::string, int>{"web", 2}));
}

}  // namespace
