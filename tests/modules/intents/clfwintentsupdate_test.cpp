// The internal-entities updater's client: its signal to fwobjsyncd, the
// progress read from a real status segment and checked with xmllint, the
// information file and the internal entities read from files on the root.
#include "modules/intents/clfwintentsupdate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "records/core/entity_doc.h"
#include "records/libera.h"
#include "runtime/sys/vkplatform.h"
#include "support/daemon_recorder.h"
#include "support/recfixtures.h"
#include "support/shmrecord.h"
#include "support/testroot.h"

namespace {

using FwInternalEnts::UpdateProgress;

class IntEnts : public ::testing::Test {
 protected:
  void SetUp() override { root.write("/vekmar/config/firewall/.keep", ""); }
  TestRoot root;
};

TEST_F(IntEnts, ForcedUpdateSignalsTheUpdater) {
  // The three results are checked in order of readiness: a missing pid file is 1, while a pid file
  // without a number counts as success and signals nobody. Only then does the recorder take the
  // daemon's place and see SIGUSR1.
  EXPECT_EQ(clfwintentsupdate_force_req_now(), 1);  // no pid file
  root.write("/vekmar/bin/firewall/run/fwobjsyncd.pid", "none\n");
  EXPECT_EQ(clfwintentsupdate_force_req_now(), 0);
  DaemonRecorder updater("fwobjsyncd");
  EXPECT_EQ(clfwintentsupdate_force_req_now(), 0);
  EXPECT_EQ(updater.take(), std::set<int>{SIGUSR1});
}

TEST_F(IntEnts, StatusIsTheSegmentsProgressAsXml) {
  // The outputs start as a false pointer and length, so null and 0 after the failed call prove
  // that the call cleared them itself.
  char* text = reinterpret_cast<char*>(1);
  size_t len = 7;
  EXPECT_EQ(clfwintentsupdate_get_status(&text, &len), -1);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0u);

  ShmRecord<UpdateProgress> seg(get_full_bin_path(VK_PRODUCT_FIREWALL, "fwobjsyncd"));
  ASSERT_TRUE(seg.ok());
  for (auto st : {FwInternalEnts::AlreadyUpdated, FwInternalEnts::ErrorUpdating}) {
    seg->status = st;
    ASSERT_EQ(clfwintentsupdate_get_status(&text, &len), 0);
    ASSERT_NE(text, nullptr);
    const std::string doc(text, len);
    // The length leaves out the terminating zero, and equality with strlen also shows that no zero
    // byte sits inside the document.
    EXPECT_EQ(std::strlen(text), len);
    std::free(text);
    std::string out;
    EXPECT_EQ(run_tool({"xmllint", "--xpath", "string(/data/UpdateProgress/status)", "-"}, &out, &doc), 0) << doc;
    // The status travels as its enum number, not as a name; xmllint ends its output with the
    // newline.
    EXPECT_EQ(out, std::to_string(static_cast<int>(st)) + "\n") << doc;
  }
}

TEST_F(IntEnts, InformationFileRoundTrip) {
  char* buf = reinterpret_cast<char*>(1);
  size_t len = 7;
  EXPECT_EQ(clfwintentsupdate_load_update_info(&buf, &len), 0);  // none yet
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0u);

  // The length is given because of the zero byte inside: 11 + 15 + 1 + 4 = 31. Without it the
  // string would end before "tail" and the test would not cover binary content.
  const std::string info("version=42\nlast=2026-12-01\0tail", 31);
  ASSERT_EQ(clfwintentsupdate_save_update_info(info.data(), info.size()), 0);
  struct stat st {};
  ASSERT_EQ(stat((root / kIntEntsInfoFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(clfwintentsupdate_load_update_info(&buf, &len), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, info.size() + 1);  // the terminating zero counts
  EXPECT_EQ(std::string(buf, len - 1), info);
  EXPECT_EQ(buf[len - 1], '\0');
  std::free(buf);

  // Something there that is no file cannot be read: an error.
  ASSERT_EQ(std::remove((root / kIntEntsInfoFile).c_str()), 0);
  // A directory takes the file's place. Unlike a missing file, which gave 0, this gives -1.
  ASSERT_EQ(mkdir((root / kIntEntsInfoFile).c_str(), 0755), 0);
  EXPECT_EQ(clfwintentsupdate_load_update_info(&buf, &len), -1);
  EXPECT_EQ(buf, nullptr);
}

TEST_F(IntEnts, InternalEntitiesAreReadFromTheirDocument) {
  Entity* ents = reinterpret_cast<Entity*>(1);
  vki32 count = 9;
  EXPECT_EQ(clfwintentsupdate_load_int_ents(&ents, &count), -1);
  EXPECT_EQ(ents, nullptr);
  EXPECT_EQ(count, 0);

  Entity hosts[2] = {make_host("search_a", "10.0.0.1"), make_host("search_b", "10.0.0.2")};
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_entidade_ex(&text, &len, hosts, 2, 1), 0);
  root.write(kIntEntsFile, std::string(text, static_cast<size_t>(len)));
  std::free(text);
  ASSERT_EQ(clfwintentsupdate_load_int_ents(&ents, &count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(ents[0].name, "search_a");
  EXPECT_STREQ(ents[1].u.net.ip, "10.0.0.2");
  // The loaded list is the caller's to release; the count is passed by address, hence the copy.
  int n = count;
  libera_entidade(&ents, &n);

  // The XML is cut off after its opening tags: -3, distinct from the -1 for a missing document.
  root.write(kIntEntsFile, "<data><Entities>");
  EXPECT_EQ(clfwintentsupdate_load_int_ents(&ents, &count), -3);
  EXPECT_EQ(ents, nullptr);
  EXPECT_EQ(count, 0);
}

}  // namespace
