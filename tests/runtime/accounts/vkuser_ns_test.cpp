// The real account tools on copies of the account files: a child process
// enters a private mount namespace, mounts a copy of /etc (the tools rename
// their new files over /etc/passwd and friends and keep lock files beside
// them, so single-file mounts would not do) and empty /var/log and /var/mail
// over the real ones, and runs the account functions there.  The machine's
// own files are never touched.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "runtime/sys/vkuser.h"
#include "standin.h"
#include "support/mountns.h"

namespace {

constexpr int kSkip = 77;
constexpr const char* kLogin = "vktest_acct";

std::string getent(const char* db, const char* key, int* rc = nullptr) {
  std::string out;
  int code = run_tool({"/usr/bin/getent", db, key}, &out);
  if (rc != nullptr) *rc = code;
  return out;
}

// The password field of the account's shadow entry.
std::string stored_hash() {
  std::string entry = getent("shadow", kLogin);
  size_t a = entry.find(':');
  size_t b = entry.find(':', a + 1);
  return a == std::string::npos || b == std::string::npos ? std::string() : entry.substr(a + 1, b - a - 1);
}

void create_change_remove() {
  ASSERT_EQ(vkuseradd(kLogin, "first pw", "daemon", "/vekmar/bin/firewall", VKUSER_NO_HOME), 0);
  std::string gid = std::to_string(getgrnam("daemon")->gr_gid);
  std::string entry = getent("passwd", kLogin);
  EXPECT_NE(entry.find(":" + gid + "::/vekmar/bin/firewall:"), std::string::npos) << entry;
  EXPECT_FALSE(std::filesystem::exists("/vekmar/bin/firewall"));
  std::string hash = stored_hash();
  EXPECT_EQ(openssl_sha512_crypt(crypt_salt(hash), "first pw"), hash);

  EXPECT_EQ(vkuseradd(kLogin, "again", "daemon", "", VKUSER_NO_HOME), VKUSER_EUSERADD);
  EXPECT_EQ(stored_hash(), hash);

  ASSERT_EQ(vkusermod(kLogin, "second:pw"), 0);
  std::string changed = stored_hash();
  EXPECT_NE(changed, hash);
  EXPECT_EQ(openssl_sha512_crypt(crypt_salt(changed), "second:pw"), changed);
  EXPECT_EQ(vkusermod("vktest_nobody", "pw"), VKUSER_EUSERMOD);

  ASSERT_EQ(vkuserdel(kLogin, VKUSER_FORCE), 0);
  int rc = 0;
  getent("passwd", kLogin, &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(vkuserdel(kLogin, 0), VKUSER_EUSERDEL);
}

TEST(VkUserAccounts, RealToolsOnPrivateCopies) {
  TestRoot root;
  if (geteuid() != 0) GTEST_SKIP() << "the account tools and a private mount namespace need root";
  std::string dir = root.path();
  ::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("VEKMAR_ROOT");  // the real tools, on the private copies
    if (!private_system_files(dir)) ::_exit(kSkip);
    create_change_remove();
    ::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "unshare(CLONE_NEWNS) or mount is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failures above come from the namespace child";
  // The machine's account database never saw the account.
  int rc = 0;
  getent("passwd", kLogin, &rc);
  EXPECT_EQ(rc, 2);
}

}  // namespace
