// fwkxd's certificate tables: what the files hold, what readers make of
// short, cut and foreign files, writers racing across processes, and the
// change reports and signal of the CA table.
#include "store/kxcert/fwkxtab.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ledger/ledgerstandin.h"
#include "store/confl/clfwadminlog.h"
#include "support/daemon_recorder.h"
#include "support/testroot.h"

namespace {

// These are paths as the firewall names them. The tests reach the real files by joining them to
// the TestRoot, as in root / kNegFile.
constexpr const char* kNegFile = "/vekmar/config/firewall/cert_neg.tab";
constexpr const char* kRevFile = "/vekmar/config/firewall/cert_rev.tab";
constexpr const char* kCaFile = "/vekmar/config/firewall/cert_ca.tab";

// GoogleTest builds a new fixture object for each test, so a table left by one test is not seen by
// the next. The .keep writes are there to create the folders for the tables and for the lock
// files.
class KxTab : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/vekmar/bin/firewall/run/.keep", "");
  }
  // The structure starts zeroed, so a failed stat gives mode 0, which cannot match the 0600 or
  // 0444 the tests expect.
  mode_t mode(const char* sys) const {
    struct stat st {};
    stat((root / sys).c_str(), &st);
    return st.st_mode & 07777;
  }
  TestRoot root;
};

// A list of `n` negotiation records marked by `tag`, linked in order.
std::vector<cert_neg_salva> neg_list(int n, char tag) {
  std::vector<cert_neg_salva> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    // Filling the whole record with the tag also marks its secret, which lets the racing test tell
    // from any one record which writer made it.
    std::memset(&v[i], tag, sizeof v[i]);
    v[i].timestamp = i;
    // The links point into the vector's own buffer. They stay valid when the vector is returned,
    // as a move keeps the buffer, but a copy would still point into the old one.
    v[i].prox = i + 1 < n ? &v[i + 1] : nullptr;
  }
  return v;
}

// The comparison stops where the link begins, because a record that was read back is linked to
// other addresses than the one written.
bool same_record(const cert_neg_salva& a, const cert_neg_salva& b) {
  return std::memcmp(&a, &b, offsetof(cert_neg_salva, prox)) == 0;
}

TEST_F(KxTab, ListsRoundTripWithLinksZeroedOnDiskAndRebuilt) {
  auto recs = neg_list(3, 'n');
  ASSERT_EQ(fw_grava_cert_neg(recs.data()), 0);
  std::string file = root.read(kNegFile);
  ASSERT_EQ(file.size(), 3 * sizeof(cert_neg_salva));
  // A record takes 928 bytes with its link in the last 8, so the link of record 1 lies at 1 * 928
  // + 920 = 1848.
  for (int i = 0; i < 3; i++) EXPECT_EQ(file.substr(i * 928 + 920, 8), std::string(8, '\0')) << i;
  EXPECT_EQ(mode(kNegFile), 0600u);
  EXPECT_EQ(mode("/vekmar/bin/firewall/run/cert_neg.lock"), 0444u);

  cert_neg_salva* got = nullptr;
  ASSERT_EQ(fw_recebe_cert_neg(&got), 0);
  int n = 0;
  for (cert_neg_salva* r = got; r != nullptr; r = r->prox, n++) EXPECT_TRUE(same_record(*r, recs[n])) << n;
  EXPECT_EQ(n, 3);
  fw_libera_cert_neg(got);

  cert_rev_salva revs[2];
  std::memset(revs, 'r', sizeof revs);
  revs[0].prox = &revs[1];
  revs[1].prox = nullptr;
  ASSERT_EQ(fw_grava_cert_rev(revs, 0, -1), 0);
  // Here a record is 300 bytes of data and an 8-byte link, 308 in all, so two of them make 616
  // bytes.
  EXPECT_EQ(root.read(kRevFile).size(), 2 * 308u);
  EXPECT_EQ(root.read(kRevFile).substr(300, 8), std::string(8, '\0'));
  cert_rev_salva* rgot = nullptr;
  ASSERT_EQ(fw_recebe_cert_rev(&rgot), 0);
  ASSERT_NE(rgot, nullptr);
  ASSERT_NE(rgot->prox, nullptr);
  EXPECT_EQ(rgot->prox->prox, nullptr);
  EXPECT_EQ(std::memcmp(rgot->prox, &revs[1], 300), 0);
  fw_libera_cert_rev(rgot);
}

TEST_F(KxTab, EmptyListWritesEmptyTable) {
  ASSERT_EQ(fw_grava_cert_neg(nullptr), 0);
  EXPECT_EQ(root.read(kNegFile), "");
  // Starting from a pointer that is not null shows that the reader itself sets the empty result.
  cert_neg_salva* got = reinterpret_cast<cert_neg_salva*>(1);
  EXPECT_EQ(fw_recebe_cert_neg(&got), 0);
  EXPECT_EQ(got, nullptr);
  // With the table removed, reading still succeeds and gives an empty list, just as for a table of
  // zero bytes.
  ASSERT_EQ(unlink((root / kNegFile).c_str()), 0);
  EXPECT_EQ(fw_recebe_cert_neg(&got), 0);
  EXPECT_EQ(got, nullptr);
}

TEST_F(KxTab, ReadersTakeWholeRecordsAndNeverFollowStoredLinks) {
  // Links filled with bytes that would crash a reader that followed them.
  std::string two(2 * 928, 'q');
  // 2 * 928 + 500 = 2356 bytes hold two whole records, and the 500 bytes after them must be
  // dropped without an error.
  std::string cut = two + std::string(500, 'q');
  struct Case {
    std::string bytes;
    int records;
  } neg_cases[] = {{"", 0}, {std::string(927, 'q'), 0}, {two, 2}, {cut, 2}};
  for (const Case& c : neg_cases) {
    root.write(kNegFile, c.bytes, 0600);
    cert_neg_salva* got = nullptr;
    ASSERT_EQ(fw_recebe_cert_neg(&got), 0);
    int n = 0;
    for (cert_neg_salva* r = got; r != nullptr; r = r->prox) n++;
    EXPECT_EQ(n, c.records) << c.bytes.size();
    fw_libera_cert_neg(got);
  }
  // CA tables are counted in whole records too: 100 bytes give none, 400 give one with a dropped
  // tail, and 716 give two.
  Case ca_cases[] = {{"", 0}, {std::string(100, 'c'), 0}, {std::string(400, 'c'), 1}, {std::string(716, 'c'), 2}};
  for (const Case& c : ca_cases) {
    root.write(kCaFile, c.bytes, 0600);
    cert_ca* got = nullptr;
    // The count starts at -1, so a reader that left it unset would fail the cases that expect 0.
    int size = -1;
    ASSERT_EQ(fw_recebe_cert_ca(&got, &size), 0);
    EXPECT_EQ(size, c.records) << c.bytes.size();
    EXPECT_EQ(got == nullptr, c.records == 0);
    if (c.records > 0) {
      EXPECT_EQ(got[c.records - 1].nome[0], 'c');
    }
    // The CA table comes back as one array released with free, while the linked lists have release
    // functions of their own.
    std::free(got);
  }
}

// Two processes replace the table over and over while this one reads: every
// read and the end result are one writer's whole table.
TEST_F(KxTab, RacingWritersLeaveOneWholeTable) {
  // Length and tag differ together, so a mixed table shows up either as a foreign tag or as a
  // wrong count.
  const int sizes[2] = {3, 5};
  const char tags[2] = {'a', 'b'};
  pid_t kids[2];
  for (int k = 0; k < 2; k++) {
    kids[k] = fork();
    if (kids[k] == 0) {
      auto recs = neg_list(sizes[k], tags[k]);
      for (int i = 0; i < 60; i++)
        if (fw_grava_cert_neg(recs.data()) != 0) _exit(1);
      // The child leaves through _exit, so it runs none of the parent's exit handlers or
      // destructors, among them that of the shared test root.
      _exit(0);
    }
  }
  // Checks one read: the records must share the first one's tag, and their number must be that
  // writer's, 3 for 'a' and 5 for 'b'. An empty list passes only while the writers may not have
  // stored anything yet.
  auto check = [&](bool final_read) {
    cert_neg_salva* got = nullptr;
    if (fw_recebe_cert_neg(&got) != 0) return false;
    bool ok = true;
    int n = 0;
    char tag = got != nullptr ? got->secret[0] : 0;
    for (cert_neg_salva* r = got; r != nullptr; r = r->prox, n++) ok = ok && r->secret[0] == tag;
    fw_libera_cert_neg(got);
    if (n == 0) return !final_read;
    return ok && n == sizes[tag == 'b'];
  };
  for (int i = 0; i < 60; i++) ASSERT_TRUE(check(false)) << i;
  // Both writers must have ended before the last read, which then sees a table that no longer
  // changes.
  for (pid_t kid : kids) {
    int status = 0;
    waitpid(kid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(check(true));
  EXPECT_FALSE(access((root / "/vekmar/config/firewall/cert_neg.tmp").c_str(), F_OK) == 0);
}

TEST_F(KxTab, WriteFailureKeepsThePreviousTable) {
  cert_ca one[1];
  std::memset(one, 'o', sizeof one);
  ASSERT_EQ(fw_grava_cert_ca(one, 1, 0), 0);
  // A directory where the temporary file goes: it cannot be made.
  root.write("/vekmar/config/firewall/cert_ca.tmp/x", "");
  EXPECT_EQ(fw_grava_cert_ca(nullptr, 0, 0), 1);
  // The refused write was of an empty table, so a file that still has one record's size is the
  // earlier one.
  EXPECT_EQ(root.read(kCaFile).size(), sizeof one);
}

TEST_F(KxTab, CaTableIsReportedAndSignalled) {
  DaemonRecorder kxd("fwkxd");
  cert_ca cas[2];
  std::memset(cas, 'k', sizeof cas);
  // Without an administrator's lock nothing is recorded, and fwkxd still
  // rereads the table.
  ASSERT_EQ(fw_grava_cert_ca(cas, 2, 0), 0);
  // Taking the signals also clears them, which is why the check after the refused change can
  // expect an empty set.
  EXPECT_EQ(kxd.take(), std::set<int>{SIGUSR1});
  EXPECT_EQ(root.read(kCaFile), std::string(reinterpret_cast<char*>(cas), sizeof cas));
  // A change that cannot be recorded is not signalled.
  EXPECT_EQ(fw_grava_cert_ca(cas, 1, 9), 2);
  EXPECT_TRUE(kxd.take().empty());
  EXPECT_EQ(fw_grava_cert_rev(nullptr, 9, -1), 2);

  // From here on a ledger is running and a real lock is held, so the same writes can be recorded.
  LedgerStandIn ledger;
  ASSERT_EQ(ledger.start(root.path()), 0);
  vku32 lock = 0;
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  EXPECT_EQ(fw_grava_cert_ca(cas, 2, lock), 0);
  EXPECT_EQ(fw_grava_cert_rev(nullptr, lock, -1), 0);
  EXPECT_EQ(kxd.take(), std::set<int>{SIGUSR1});
  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  ConfLReg r;
  bool ca = false, rev = false;
  // The two changes may lie in different ledger records, so the flags are gathered over the whole
  // ledger before they are checked.
  while (confl_get_next(&ctx, &r) == 0) {
    ca = ca || confl_set_has(r.confs, CONFL_CERT_CA);
    rev = rev || confl_set_has(r.confs, CONFL_CERT_REV);
  }
  confl_close(&ctx);
  EXPECT_TRUE(ca);
  EXPECT_TRUE(rev);
  confl_release_lock_ex(lock, -1);
  ledger.stop();
}

}  // namespace
