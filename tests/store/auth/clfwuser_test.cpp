// The local user base users.passwd: the salted hash against md5sum, the file
// against xmllint, the lock across open files, the cache and the notices.
#include "store/auth/clfwuser.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include "authsupport.h"
#include "runtime/sys/vkpidfile.h"

namespace {

using namespace std::chrono_literals;

// Starting from a zeroed record and copying at most size - 1 bytes keeps each field terminated and
// its unused tail zero, which the memcmp of whole records further down relies on.
fw_pwd user(const char* login, const char* name, const char* group, const char* pass, const char* salt) {
  fw_pwd p{};
  std::strncpy(p.login, login, sizeof p.login - 1);
  std::strncpy(p.name, name, sizeof p.name - 1);
  std::strncpy(p.group, group, sizeof p.group - 1);
  std::strcpy(p.pass, fw_pwd_crypt(pass, salt));
  return p;
}

// The cache belongs to the process and not to the fixture, so it is cleared after each test;
// otherwise the next one would see users from a root that is gone.
class LocalUsersTest : public AccountsTest {
 protected:
  void TearDown() override {
    fw_pwd_clear_cache();
    AccountsTest::TearDown();
  }
  std::string file() const { return root / FW_PWD_FILE; }
};

TEST(FwPwdCrypt, IsTheSaltThenMd5sumOfSaltAndPassword) {
  struct Case {
    const char* senha;
    const char* salt;
  } cases[] = {{"secret", "AbCd"}, {"secret", "wxyz"}, {"", "0000"}, {"p\xe7 w0rd with spaces", "Q/.9extra"}};
  std::string first;
  for (const Case& c : cases) {
    // Only the first four characters of the salt count: Q/.9extra hashes as Q/.9 followed by the
    // password.
    std::string input = std::string(c.salt, 4) + c.senha, sum;
    ASSERT_EQ(run_tool({"md5sum"}, &sum, &input), 0);
    std::string got = fw_pwd_crypt(c.senha, c.salt);
    // md5sum prints the digest and then a file name, so the first 32 characters are taken. With
    // the 4 of the salt that makes the 36 checked next.
    EXPECT_EQ(got, std::string(c.salt, 4) + sum.substr(0, 32)) << c.salt;
    EXPECT_EQ(got.size(), 36u);
    // The stored text is its own salt.
    EXPECT_EQ(std::string(fw_pwd_crypt(c.senha, got.c_str())), got);
  }
  std::string a = fw_pwd_crypt("secret", "AbCd"), b = fw_pwd_crypt("secret", "wxyz");
  EXPECT_NE(a.substr(4), b.substr(4));
  // A salt that is too short, or a null password, gives an empty string and not a null pointer.
  EXPECT_STREQ(fw_pwd_crypt("secret", "abc"), "") << "a salt of 3 characters";
  EXPECT_STREQ(fw_pwd_crypt(nullptr, "abcd"), "");
}

TEST(FwPwdCheck, AcceptsOnlyTheRightPasswordAgainstAWellFormedHash) {
  fw_pwd p = user("ana", "Ana", "staff", "right", "s4lt");
  EXPECT_TRUE(fw_pwd_check("right", &p));
  EXPECT_FALSE(fw_pwd_check("wrong", &p));
  EXPECT_FALSE(fw_pwd_check("righ", &p));
  EXPECT_FALSE(fw_pwd_check(nullptr, &p));
  fw_pwd cut = p;
  cut.pass[35] = '\0';  // a hash one digit short never matches
  EXPECT_FALSE(fw_pwd_check("right", &cut));
  fw_pwd full = p;
  std::memset(full.pass, 'a', sizeof full.pass);  // no terminator anywhere in the field
  EXPECT_FALSE(fw_pwd_check("right", &full));
}

TEST_F(LocalUsersTest, SavedBaseIsValidXmlAndReadsBackTheSame) {
  // The second name holds characters that XML reserves, so the save must escape them and the load
  // must turn them back.
  fw_pwd in[] = {user("ana", "Ana Lima", "staff", "pw1", "aaaa"), user("Bob", "Bob & <Co>", "ops", "pw2", "bbbb")};
  ASSERT_EQ(fw_grava_fw_pwd(in, 2, 0), 0);
  EXPECT_EQ(run_tool({"xmllint", "--noout", file()}), 0);
  struct stat st;
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, 1u);  // daemon

  fw_pwd* out = nullptr;
  int n = 0;
  // With no cache loaded, the array is allocated for the caller, who frees it.
  ASSERT_EQ(fw_recebe_fw_pwd(&out, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::memcmp(out, in, sizeof in), 0);
  free(out);

  fw_pwd got;
  EXPECT_EQ(fw_get_pwd(&got, "Bob"), 0);
  EXPECT_STREQ(got.name, "Bob & <Co>");
  EXPECT_TRUE(fw_pwd_check("pw2", &got));
  // An unknown login gives 2 and empties the record, so the data of the earlier lookup does not
  // linger in it.
  EXPECT_EQ(fw_get_pwd(&got, "bob"), 2) << "logins are case-sensitive";
  EXPECT_STREQ(got.login, "");
}

TEST_F(LocalUsersTest, LastOfSeveralEqualLoginsWins) {
  fw_pwd in[] = {user("ana", "first", "g", "a", "1111"), user("ana", "second", "g", "b", "2222")};
  // Both records are saved without complaint; the choice between them is made at lookup.
  ASSERT_EQ(fw_grava_fw_pwd(in, 2, 0), 0);
  fw_pwd got;
  ASSERT_EQ(fw_get_pwd(&got, "ana"), 0);
  EXPECT_STREQ(got.name, "second");
}

TEST_F(LocalUsersTest, MissingEmptyAndDamagedFiles) {
  // Both outputs start with values that cannot be right, to prove that the call resets them.
  fw_pwd* out = reinterpret_cast<fw_pwd*>(1);
  int n = 7;
  EXPECT_EQ(fw_recebe_fw_pwd(&out, &n), 0) << "missing file";
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0);

  // Saving no users writes an empty file, and that reads back as zero users where other unparsable
  // text gives -5.
  ASSERT_EQ(fw_grava_fw_pwd(nullptr, 0, 0), 0);
  EXPECT_EQ(root.read(FW_PWD_FILE), "");
  EXPECT_EQ(fw_recebe_fw_pwd(&out, &n), 0);
  EXPECT_EQ(n, 0);

  // This text is well-formed XML, but its user has nothing except a login. It fails with the same
  // -5 as the truncated document after it.
  root.write(FW_PWD_FILE, "<data><pwds><pwd><login>x</login></pwd></pwds></data>");
  EXPECT_EQ(fw_recebe_fw_pwd(&out, &n), -5);
  EXPECT_EQ(out, nullptr);
  root.write(FW_PWD_FILE, "<data><pwds");
  EXPECT_EQ(fw_recebe_fw_pwd(&out, &n), -5);
  EXPECT_EQ(fw_recebe_fw_pwd(nullptr, &n), -1);

  // The lock file cannot be opened: its place is taken by a link.
  ASSERT_EQ(unlink((root / FW_PWD_LOCK_FILE).c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/dir/x", (root / FW_PWD_LOCK_FILE).c_str()), 0);
  // When the lock cannot be taken, reading gives -2 and saving gives 1.
  EXPECT_EQ(fw_recebe_fw_pwd(&out, &n), -2);
  fw_pwd one = user("a", "a", "a", "a", "aaaa");
  EXPECT_EQ(fw_grava_fw_pwd(&one, 1, 0), 1);
}

TEST_F(LocalUsersTest, ReadersWaitForTheLockHeldElsewhere) {
  fw_pwd one = user("ana", "Ana", "g", "pw", "aaaa");
  ASSERT_EQ(fw_grava_fw_pwd(&one, 1, 0), 0);
  // flock belongs to the open file, not to the process, so this separate descriptor blocks the
  // reader thread even within one program.
  int held = open((root / FW_PWD_LOCK_FILE).c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  auto reader = std::async(std::launch::async, [] {
    fw_pwd* out = nullptr;
    int n = 0;
    int rc = fw_recebe_fw_pwd(&out, &n);
    free(out);
    // -100 keeps a failed read from being mistaken for a user count.
    return rc == 0 ? n : -100;
  });
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
  // Closing the only descriptor releases the lock, and the reader must then finish and see the one
  // saved user.
  close(held);
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), 1);
  struct stat st;
  ASSERT_EQ(stat((root / FW_PWD_LOCK_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

TEST_F(LocalUsersTest, CacheIsHandedOutItselfUntilCleared) {
  fw_pwd in[] = {user("ana", "Ana", "g", "pw", "aaaa")};
  ASSERT_EQ(fw_grava_fw_pwd(in, 1, 0), 0);
  ASSERT_EQ(fw_pwd_init_cache(), 0);
  fw_pwd *a = nullptr, *b = nullptr;
  int na = 0, nb = 0;
  ASSERT_EQ(fw_recebe_fw_pwd(&a, &na), 0);
  ASSERT_EQ(fw_recebe_fw_pwd(&b, &nb), 0);
  // While the cache is loaded, callers receive the cached array itself and must not free it. After
  // clearing, each call allocates its own, hence the two frees below.
  EXPECT_EQ(a, b);
  EXPECT_EQ(na, 1);

  fw_pwd two[] = {in[0], user("bob", "Bob", "g", "pw", "bbbb")};
  ASSERT_EQ(fw_grava_fw_pwd(two, 2, 0), 0);
  fw_pwd got;
  EXPECT_EQ(fw_get_pwd(&got, "bob"), 2) << "the cache is not reloaded by itself";
  ASSERT_EQ(fw_pwd_update_cache(), 0);
  EXPECT_EQ(fw_get_pwd(&got, "bob"), 0);

  fw_pwd_clear_cache();
  ASSERT_EQ(fw_recebe_fw_pwd(&a, &na), 0);
  ASSERT_EQ(fw_recebe_fw_pwd(&b, &nb), 0);
  EXPECT_NE(a, b);
  free(a);
  free(b);

  ASSERT_EQ(fw_grava_fw_pwd(nullptr, 0, 0), 0);
  ASSERT_EQ(fw_pwd_init_cache(), 0);
  ASSERT_EQ(fw_recebe_fw_pwd(&a, &na), 0);
  EXPECT_EQ(a, nullptr) << "an empty base leaves the cache unloaded";
  root.write(FW_PWD_FILE, "not a document");
  // Loading the cache from a damaged file gives -6, where a direct read gives -5.
  EXPECT_EQ(fw_pwd_init_cache(), -6);
}

// A save under a lock is reported as the local user base and wakes fwverifyd
// with SIGUSR1; without fwledgerd it is still saved, and fwverifyd not told.
TEST_F(LocalUsersTest, SaveIsReportedAndTellsFwverifyd) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child plays fwverifyd and dies of SIGUSR1 by default action. The alarm ends it after 20
    // seconds if no signal comes, so waitpid cannot hang and the check on the signal number fails
    // instead.
    alarm(20);
    for (;;) pause();
  }
  root.write("/vekmar/bin/firewall/run/fwverifyd.pid", std::to_string(child) + "\n");
  fw_pwd one = user("ana", "Ana", "g", "pw", "aaaa");
  EXPECT_EQ(fw_grava_fw_pwd(&one, 1, lock), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR1);
  EXPECT_EQ(changes(), std::vector<vku32>{CONFL_LOCAL_USERS});

  ledger.stop();
  fw_pwd other = user("bob", "Bob", "g", "pw", "bbbb");
  // 2 means saved but not reported; the lookup below confirms that the new user is in the file.
  EXPECT_EQ(fw_grava_fw_pwd(&other, 1, lock), 2);
  fw_pwd got;
  EXPECT_EQ(fw_get_pwd(&got, "bob"), 0);
}

}  // namespace
