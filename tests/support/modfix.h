// Helpers of the module client tests: the change log under an
// administrator's lock from the fwledgerd stand-in, and the checks of the
// files the clients write with the programs that read them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ledger/ledgerstandin.h"
#include "store/confl/clfwadminlog.h"
#include "support/testroot.h"

// fwledgerd on the current root, with a lock granted to "admin".
class AdminLock {
 public:
  explicit AdminLock(const TestRoot& root) {
    EXPECT_EQ(ledger_.start(root.path()), 0);
    EXPECT_EQ(confl_get_lock_ex(&lock_, "admin", -1), 0);
  }
  ~AdminLock() {
    confl_release_lock_ex(lock_, -1);
    ledger_.stop();
  }
  AdminLock(const AdminLock&) = delete;
  AdminLock& operator=(const AdminLock&) = delete;

  int lock() const { return static_cast<int>(lock_); }
  // A lock fwledgerd never granted: it refuses the change report.
  int wrong() const { return static_cast<int>(lock_ + 1); }

  // True when some record of the change log names `tag`.
  static bool logged(ConfLTag tag) {
    ConfLogCtx ctx;
    if (confl_open(&ctx, CONFL_OPEN_READ) != 0) return false;
    bool seen = false;
    ConfLReg r;
    while (!seen && confl_get_next(&ctx, &r) == 0) seen = confl_set_has(r.confs, tag);
    confl_close(&ctx);
    return seen;
  }

 private:
  LedgerStandIn ledger_;
  vku32 lock_ = 0;
};

// A plain XML file, as xmllint reads it.
inline void expect_xml_file(const std::string& file) {
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", file}, &out), 0) << file;
}

// A gzip container: whole for gzip, and its payload after the 4-byte length
// a document for xmllint.
inline void expect_gz_doc(const std::string& file) {
  EXPECT_EQ(run_tool({"gzip", "-t", file}), 0) << file;
  std::string out;
  EXPECT_EQ(run_tool({"sh", "-c", "zcat \"$1\" | tail -c +5 | xmllint --noout -", "sh", file}, &out), 0) << file;
}
