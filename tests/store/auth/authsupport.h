// Shared by the account-file tests: a sandbox root with fwledgerd's stand-in
// and a configuration lock taken, so writers record their changes.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ledger/ledgerstandin.h"
#include "store/confl/clfwadminlog.h"
#include "support/testroot.h"

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/vekmar/bin/firewall/run/.keep", "");
    root.write("/vekmar/config/firewall/.keep", "");
    ASSERT_EQ(ledger.start(root.path()), 0);
    ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  }
  void TearDown() override { ledger.stop(); }

  // The configuration areas reported so far, in order.
  std::vector<vku32> changes() const {
    std::vector<vku32> out;
    for (const HCnfPkt& p : ledger.requests())
      if (p.op == HCNFOP_CNFCHANGED) out.push_back(p.d.confNum);
    return out;
  }

  TestRoot root;
  LedgerStandIn ledger;
  vku32 lock = 0;
};
