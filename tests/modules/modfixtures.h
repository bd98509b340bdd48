// Shared pieces of the module-client tests: the kernel stand-in and the
// entity table of the rule tests, fwledgerd with an administrator's lock,
// and a look at the change log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ledger/ledgerstandin.h"
#include "store/confl/clfwadminlog.h"
#include "store/rules/rulefixtures.h"

namespace modfix {

using namespace rulefix;

inline Entity iface(const char* name, const char* device) {
  Entity e = typed(name, ENT_INTERFACE);
  std::snprintf(e.u.interf.device, sizeof e.u.interf.device, "%s", device);
  return e;
}

// A name list from names: "a\0b\0\0".
inline std::string names(std::initializer_list<const char*> v) {
  std::string s;
  for (const char* n : v) s.append(n, std::strlen(n) + 1);
  s.push_back('\0');
  return s;
}

// Whether the change log holds an entry for `tag`.
inline bool logged(ConfLTag tag) {
  ConfLogCtx ctx;
  if (confl_open(&ctx, CONFL_OPEN_READ) != 0) return false;
  ConfLReg r;
  bool seen = false;
  while (confl_get_next(&ctx, &r) == 0) seen = seen || confl_set_has(r.confs, tag);
  confl_close(&ctx);
  return seen;
}

// The records the module took into a table, in the order they were sent
// (the stand-in's own table keeps the order of positions).
template <typename T>
std::vector<T> sent(const KernelStandIn& k, int table) {
  std::vector<T> v;
  for (const KernelRequestSeen& s : k.requests_of(FW_IOC_INCLUI, table)) {
    if (s.result != 0 || s.rq.record.size() < offsetof(fwcarga_inc, data) + sizeof(T)) continue;
    T r;
    std::memcpy(&r, s.rq.record.data() + offsetof(fwcarga_inc, data), sizeof r);
    v.push_back(r);
  }
  return v;
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The kernel stand-in and fwledgerd on a fresh root, with a lock held.
class ModuleTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(ledger.start(root.path()), 0);
    ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  }
  void TearDown() override {
    confl_release_lock_ex(lock, -1);
    ledger.stop();
    KernelTest::TearDown();
  }
  int lock_num() const { return static_cast<int>(lock); }

  LedgerStandIn ledger;
  vku32 lock = 0;
};

}  // namespace modfix
