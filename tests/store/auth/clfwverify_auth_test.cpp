// The global authentication settings file: what the writer saves passes
// gzip and xmllint and is read back by the reader; the change is recorded
// in fwledgerd's stand-in and the eight reading daemons (real child
// processes) are told.
#include <csignal>
#include <cstring>

#include "records/engine/recmem.h"
#include "records/libera.h"
#include "store/auth/clfwverify.h"
#include "store/profiles/profsupport.h"

namespace {

using namespace proffix;

// Saves the global authentication settings through the writer, reads them back through the reader
// and checks the two agree. The tests share a fixture that gives a test root, a ledger lock and
// child processes standing for the daemons. A test first names the processes to watch, then saves,
// then compares the signals they received. The last test stores settings and asks whether an
// entity name is in use by them.
const Sigs kAuthReaders = {{"fwverifyd", {SIGHUP}},   {"fwpersonad", {SIGUSR1}}, {"fwtokend", {SIGUSR1}},
                           {"fwrelayd", {SIGUSR1}},   {"fwwebproxd", {SIGUSR2}}, {"fwrevokd", {SIGHUP}},
                           {"fwtlsproxd", {SIGUSR1}}, {"fwchatproxd", {SIGUSR2}}};

// Builds a packed list of NUL-terminated names. The block is zeroed and one byte longer than the
// input, so after the last name's own NUL comes another, an empty name that closes the list.
// Release it with rec_free.
char* name_list(const char* bytes, size_t n) {
  auto* p = static_cast<char*>(rec_calloc(n + 1, 1));
  std::memcpy(p, bytes, n);
  return p;
}

class AuthGlobalFile : public StoreTest {};

TEST_F(AuthGlobalFile, SavedSettingsAreReadBackAndTheReadersTold) {
  std::vector<const char*> names;
  // The pointers stay good because they point into kAuthReaders, which lives as long as the
  // program.
  for (const auto& [d, s] : kAuthReaders) names.push_back(d.c_str());
  watch(names);
  auth_global ag{};
  ag.flags = 3;
  std::snprintf(ag.acl_default, sizeof ag.acl_default, "%s", "guests");
  ag.auth_enabled = 1;
  // Twelve bytes are 6 + 1 for radius and 4 + 1 for ldap.
  ag.auth_list = name_list("radius\0ldap\0", 12);
  ag.securid_enabled = 1;
  std::snprintf(ag.securid_auth, sizeof ag.securid_auth, "%s", "token");
  ASSERT_EQ(fw_grava_auth_global(&ag, static_cast<int>(lock)), 0);
  rec_free(ag.auth_list);

  expect_xml(container_doc(root / kAuthGlobalFile));
  EXPECT_TRUE(logged(CONFL_AUTH));
  EXPECT_EQ(signals(), kAuthReaders);
  auth_global* back = nullptr;
  ASSERT_EQ(fw_recebe_auth_global(&back), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->flags, 3);
  EXPECT_STREQ(back->acl_default, "guests");
  ASSERT_NE(back->auth_list, nullptr);
  EXPECT_STREQ(back->auth_list, "radius");
  // Offset 7 skips the six letters of radius and its NUL.
  EXPECT_STREQ(back->auth_list + 7, "ldap");
  EXPECT_STREQ(back->securid_auth, "token");
  libera_auth_global(&back);

  // A change the ledger refuses: the file is new, nobody is told.
  ag = auth_global{};
  ag.flags = 1;
  // Result 2 means saved but not recorded, which is why flags reads back as 1 below.
  EXPECT_EQ(fw_grava_auth_global(&ag, static_cast<int>(lock) + 1), 2);
  EXPECT_EQ(signals(), Sigs{});
  ASSERT_EQ(fw_recebe_auth_global(&back), 0);
  EXPECT_EQ(back->flags, 1);
  libera_auth_global(&back);
}

TEST_F(AuthGlobalFile, AFailedWriteLeavesTheOldSettings) {
  watch({"fwverifyd"});
  auth_global ag{};
  ag.flags = 5;
  ASSERT_EQ(fw_grava_auth_global(&ag, static_cast<int>(lock)), 0);
  // Takes away the signals of the first save, so that the check after the failed one sees only its
  // own.
  signals();
  // The temporary file's place is taken by a directory that is not empty.
  root.write("/vekmar/config/firewall/auth.tmp/x", "");
  ag.flags = 9;
  // Result 1 means nothing was saved: the reader still finds 5, not 9.
  EXPECT_EQ(fw_grava_auth_global(&ag, static_cast<int>(lock)), 1);
  EXPECT_EQ(signals(), Sigs{});
  auth_global* back = nullptr;
  ASSERT_EQ(fw_recebe_auth_global(&back), 0);
  EXPECT_EQ(back->flags, 5);
  libera_auth_global(&back);
}

}  // namespace

namespace {

TEST_F(AuthGlobalFile, EntitiesReferencedOnlyByEnabledLists) {
  Entity e{};
  std::snprintf(e.name, sizeof e.name, "%s", "token");
  EXPECT_EQ(fw_check_auth_global_ents(&e), 0);  // no settings stored
  auth_global ag{};
  ag.flags = 1;
  ag.auth_list = name_list("radius\0ldap\0", 12);
  ag.auth_enabled = 1;
  ag.ca_list = name_list("rootca\0", 7);
  // The list is stored but switched off, so rootca must count as unused.
  ag.ca_enabled = 0;
  ag.securid_enabled = 1;
  std::snprintf(ag.securid_auth, sizeof ag.securid_auth, "%s", "token");
  ASSERT_EQ(fw_grava_auth_global(&ag, static_cast<int>(lock)), 0);
  rec_free(ag.auth_list);
  rec_free(ag.ca_list);
  struct Case {
    const char* name;
    int used;
  } cases[] = {{"token", 1}, {"ldap", 1}, {"rootca", 0}, {"nobody", 0}};
  // ldap is second in its packed list, so finding it means walking past the first NUL.
  for (const Case& c : cases) {
    std::snprintf(e.name, sizeof e.name, "%s", c.name);
    EXPECT_EQ(fw_check_auth_global_ents(&e), c.used) << c.name;
  }
}

}  // namespace
