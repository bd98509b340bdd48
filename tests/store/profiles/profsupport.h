// Shared pieces of the profile and authentication file tests: a fresh root
// with the kernel stand-in, fwledgerd holding an administrator's lock, real
// child processes as the reading daemons, and the checks of a gzip container
// with gzip and xmllint.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ledger/ledgerstandin.h"
#include "store/confl/clfwadminlog.h"
#include "store/rules/rulefixtures.h"
#include "support/daemon_recorder.h"
#include "support/testroot.h"

namespace proffix {

using Sigs = std::map<std::string, std::set<int>>;

// The document inside a gzip container, after gzip -t passed on it.
inline std::string container_doc(const std::string& file) {
  EXPECT_EQ(run_tool({"gzip", "-t", file}), 0) << file;
  std::string payload;
  EXPECT_EQ(run_tool({"gzip", "-dc", file}, &payload), 0) << file;
  if (payload.size() < 4) return "";
  vki32 len = 0;
  std::memcpy(&len, payload.data(), 4);
  EXPECT_EQ(static_cast<size_t>(len), payload.size() - 4);
  return payload.substr(4);
}

inline void expect_xml(const std::string& doc) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
}

// True when the change log holds a change of that area.
inline bool logged(ConfLTag tag) {
  ConfLogCtx ctx;
  if (confl_open(&ctx, CONFL_OPEN_READ) != 0) return false;
  ConfLReg r;
  bool seen = false;
  while (confl_get_next(&ctx, &r) == 0) seen = seen || confl_set_has(r.confs, tag);
  confl_close(&ctx);
  return seen;
}

class StoreTest : public rulefix::KernelTest {
 protected:
  void SetUp() override {
    root.write("/vekmar/config/firewall/.keep", "");
    rulefix::KernelTest::SetUp();
    ASSERT_EQ(ledger.start(root.path()), 0);
    ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  }
  void TearDown() override {
    confl_release_lock_ex(lock, -1);
    ledger.stop();
    rulefix::KernelTest::TearDown();
  }
  void watch(const std::vector<const char*>& names) {
    for (const char* d : names) daemons.emplace(d, std::make_unique<DaemonRecorder>(d));
  }
  // Every watched daemon's signals since the last look, the silent ones left out.
  Sigs signals() {
    Sigs out;
    for (auto& [name, d] : daemons)
      if (auto s = d->take(); !s.empty()) out[name] = s;
    return out;
  }

  LedgerStandIn ledger;
  vku32 lock = 0;
  std::map<std::string, std::unique_ptr<DaemonRecorder>> daemons;
};

}  // namespace proffix
