// The signature IDS's settings files (read back by gzip, xmllint and the
// unit's own loader), the daemons told of a save, and the download control
// and progress against a recorder daemon and a real status segment.
#include "modules/sigmatch/clfwsigmatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <string>

#include "records/filters/sigmatch_doc.h"
#include "records/libera.h"
#include "support/daemon_recorder.h"
#include "support/modfix.h"
#include "support/shmrecord.h"
#include "support/testroot.h"

namespace {

// Runs the unit's save, load and download calls in a TestRoot tree and checks what they leave
// behind: the stored files, the change log entries, the signals and the returned records. A save
// test takes an AdminLock, starts its recorders, saves one struct, then loads the file into a
// second struct and compares fields. The download tests have no settings file; they steer the
// updater by signal and read its progress from a shared segment. Recorders and segments must exist
// before the call that needs them, because without them the download calls return 1.
class Sigmatch : public ::testing::Test {
 protected:
  void SetUp() override { root.write("/vekmar/config/firewall/.keep", ""); }
  TestRoot root;
};

// A failed stat gives 0, so a missing file fails the comparison with 0640 instead of stopping the
// test. The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky
// bits.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(Sigmatch, EngineSettingsSaveNotifiesBothDaemonsAndReadBack) {
  AdminLock lock(root);
  // Both recorders must be up before the save, as the signals are sent while it runs.
  DaemonRecorder engine("fwsigmatchd"), updater("fwsigmatchd_update");
  fwsigmatch_conf conf{};
  conf.last_update = 1700000000;
  conf.n_dpi_filters = 12;
  conf.n_ids_filters = 3400;
  ASSERT_EQ(clfwsigmatch_save_conf(&conf, lock.lock()), 0);

  const std::string file = root / kSigmatchConfFile;
  expect_gz_doc(file);
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_TRUE(AdminLock::logged(CONFL_SNORT_DL_BASE_CONF));
  EXPECT_EQ(engine.take(), std::set<int>{SIGUSR1});
  EXPECT_EQ(updater.take(), std::set<int>{SIGUSR1});

  fwsigmatch_conf back{};
  ASSERT_EQ(clfwsigmatch_load_conf(&back), 0);
  EXPECT_EQ(back.last_update, 1700000000);
  EXPECT_EQ(back.n_dpi_filters, 12);
  EXPECT_EQ(back.n_ids_filters, 3400);
  // A loaded record can own a vars list, which the caller releases.
  free_snort_conf_vars(&back.vars);
}

TEST_F(Sigmatch, UserSettingsWithoutNotifyAreWrittenAndRecordedButSignalNobody) {
  AdminLock lock(root);
  DaemonRecorder engine("fwsigmatchd"), updater("fwsigmatchd_update");
  fwsigmatch_user_conf conf{};
  conf.auto_update_enabled = 1;
  conf.period = 2;
  conf.update_hour = 3;
  conf.update_minute = 45;
  // Entries 0 and 30 are set and entry 1 stays 0, so a shift by one in writing or reading the days
  // would show up below.
  conf.days[0] = 1;
  conf.days[30] = 1;
  // The last argument, 0, turns off the signals; the change log entry is still expected, so
  // recording and notifying are separate steps.
  ASSERT_EQ(clfwsigmatch_save_user_conf(&conf, lock.lock(), 0), 0);

  const std::string file = root / kSigmatchUserConfFile;
  expect_gz_doc(file);
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_TRUE(AdminLock::logged(CONFL_SNORT_DL_CONF));
  EXPECT_TRUE(engine.take().empty());
  EXPECT_TRUE(updater.take().empty());

  fwsigmatch_user_conf back{};
  ASSERT_EQ(clfwsigmatch_load_user_conf(&back), 0);
  EXPECT_EQ(back.auto_update_enabled, 1);
  EXPECT_EQ(back.period, 2);
  EXPECT_EQ(back.update_hour, 3);
  EXPECT_EQ(back.update_minute, 45);
  EXPECT_EQ(back.days[0], 1);
  EXPECT_EQ(back.days[1], 0);
  EXPECT_EQ(back.days[30], 1);
  free_snort_conf_vars(&back.vars);
}

TEST_F(Sigmatch, RefusedChangeLogIsReturnedAfterTheFileIsSaved) {
  AdminLock lock(root);
  fwsigmatch_user_conf conf{};
  // lock.wrong() stands for a lock the change log does not accept; the save must report that and
  // leave no entry under this tag.
  EXPECT_NE(clfwsigmatch_save_user_conf(&conf, lock.wrong(), 0), 0);
  EXPECT_FALSE(AdminLock::logged(CONFL_SNORT_DL_CONF));
}

TEST_F(Sigmatch, MissingStoresReadAsZeroRecordsAndDamagedOnesFail) {
  fwsigmatch_user_conf user;
  // With every byte set to 0x5A beforehand, the zeros checked below can only come from the loader
  // writing them.
  std::memset(&user, 0x5A, sizeof user);
  user.vars = nullptr;
  ASSERT_EQ(clfwsigmatch_load_user_conf(&user), 0);
  EXPECT_EQ(user.auto_update_enabled, 0);
  EXPECT_EQ(user.period, 0);
  EXPECT_EQ(user.update_hour, 0);
  EXPECT_EQ(user.update_minute, 0);
  for (vki8 d : user.days) EXPECT_EQ(d, 0);
  EXPECT_EQ(user.vars, nullptr);

  fwsigmatch_conf conf;
  std::memset(&conf, 0x5A, sizeof conf);
  ASSERT_EQ(clfwsigmatch_load_conf(&conf), 0);
  EXPECT_EQ(conf.vars, nullptr);
  EXPECT_EQ(conf.last_update, 0);
  EXPECT_EQ(conf.n_ids_filters, 0);

  // A file that is no container of a document: an error, never a record.
  root.write(kSigmatchConfFile, "\x1f\x8b garbage");
  // The content begins with the two gzip magic bytes but no valid stream follows, so recognising
  // the signature is not enough to accept the file.
  EXPECT_NE(clfwsigmatch_load_conf(&conf), 0);
  root.write(kSigmatchUserConfFile, "plain text, no document");
  EXPECT_NE(clfwsigmatch_load_user_conf(&user), 0);
  // Both records are released after a failed load too, so a failure must leave vars in a state
  // that can be freed.
  free_snort_conf_vars(&user.vars);
  free_snort_conf_vars(&conf.vars);
}

TEST_F(Sigmatch, DownloadControlSignalsTheUpdater) {
  EXPECT_EQ(clfwsigmatch_update_sig_now(), 1);  // no pid file
  EXPECT_EQ(clfwsigmatch_cancel_update_now(), 1);
  // From here the same two calls find a daemon and return 0. Starting sends SIGUSR2 and cancelling
  // SIGHUP, and each take() comes before the next call so that the two signals cannot mix.
  DaemonRecorder updater("fwsigmatchd_update");
  EXPECT_EQ(clfwsigmatch_update_sig_now(), 0);
  EXPECT_EQ(updater.take(), std::set<int>{SIGUSR2});
  EXPECT_EQ(clfwsigmatch_cancel_update_now(), 0);
  EXPECT_EQ(updater.take(), std::set<int>{SIGHUP});
}

TEST_F(Sigmatch, DownloadProgressComesFromTheUpdatersSegment) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(clfwsigmatch_update_status(&text, &len), 1);
  EXPECT_EQ(text, nullptr);

  // The segment is tied to the path of the updater's binary under this root, which is how the
  // reader finds it.
  ShmRecord<download_update_status> seg(root / kSigmatchUpdaterBin);
  ASSERT_TRUE(seg.ok());
  // 0.25 is exact in binary, so a difference after the trip through text is a formatting error and
  // not rounding.
  seg->down_prog = 0.25;
  seg->down_status = BASE_DOWNLOAD_INSTALING;
  ASSERT_EQ(clfwsigmatch_update_status(&text, &len), 0);
  ASSERT_NE(text, nullptr);
  // The text is copied by its length before the buffer, which belongs to the caller, is freed.
  const std::string doc(text, static_cast<size_t>(len));
  std::free(text);
  std::string out;
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, &out, &doc), 0) << doc;
  download_update_status back{};
  ASSERT_EQ(desempacota_snort_download_status(doc.data(), static_cast<int>(doc.size()), &back), 0);
  EXPECT_DOUBLE_EQ(back.down_prog, 0.25);
  EXPECT_EQ(back.down_status, BASE_DOWNLOAD_INSTALING);
}

}  // namespace
