// Every writer of the rule and small tables records its own area in the
// change log under the administrator's lock, and reports a lock that
// fwledgerd refuses with its own code.
#include <functional>
#include <string>
#include <vector>

#include "ledger/ledgerstandin.h"
#include "rulefixtures.h"
#include "store/confl/clfwadminlog.h"
#include "store/rules/clfwids.h"
#include "store/rules/clfwpseudo.h"
#include "store/rules/clfwrule.h"
#include "store/rules/clfwstat.h"
#include "store/rules/clfwsynflood.h"

namespace {

using namespace rulefix;

class ChangeLog : public KernelTest {};

TEST_F(ChangeLog, EachWriterRecordsItsArea) {
  save_table({host("h", "10.0.0.1")});
  LedgerStandIn ledger;
  ASSERT_EQ(ledger.start(root.path()), 0);
  vku32 lock = 0;
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  const fw_x509_group_ca pg{};
  const ids_reg ids{};
  const Stat st{};
  Entity syn = host("h", "10.0.0.1");
  struct Case {
    const char* what;
    ConfLTag tag;
    std::function<int(int)> save;
    int refused;  // the code of a change the ledger does not accept
  } cases[] = {
      {"rules", CONFL_RULE, [](int l) { return fw_grava_rule(nullptr, 0, 0, l, 0); }, 3},
      {"pipe rules", CONFL_PIPES_RULES, [](int l) { return fw_grava_pipes_rules(nullptr, 0, 0, l); }, -3},
      {"syn flood", CONFL_SYN_FLOOD, [&](int l) { return fw_grava_syn_flood(&syn, 1, 0, l); }, 3},
      {"pseudo-groups", CONFL_PSEUD_GROUPS, [&](int l) { return fw_grava_pseudo_groups(&pg, 1, l); }, 2},
      {"ids", CONFL_IDS, [&](int l) { return fw_grava_par_ids(&ids, l); }, 2},
      {"statistics", CONFL_STAT, [&](int l) { return fw_grava_stat(&st, 1, 1, l); }, 2},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.save(static_cast<int>(lock)), 0) << c.what;
    ConfLogCtx ctx;
    ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
    ConfLReg r;
    bool seen = false;
    while (confl_get_next(&ctx, &r) == 0) seen = seen || confl_set_has(r.confs, c.tag);
    confl_close(&ctx);
    EXPECT_TRUE(seen) << c.what;
    EXPECT_EQ(c.save(static_cast<int>(lock + 1)), c.refused) << c.what;
  }
  confl_release_lock_ex(lock, -1);
  ledger.stop();
}

}  // namespace
