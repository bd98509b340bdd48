// The captive-portal and single-sign-on saves with the real account tools,
// in a private mount namespace over copies of the account files (the
// machine's own are never touched): the service account is created in
// group daemon by an applied save and gone after one that is not applied,
// and the real sshd accepts the AllowUsers line the single-sign-on save
// leaves.  The kernel and fwledgerd are the stand-ins, started in the
// namespace child.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "modules/captive_portal/clfwcaptive_portal.h"
#include "modules/http/clfwhttp.h"
#include "modules/modfixtures.h"
#include "modules/xsg/clfwxsg.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "support/modfix.h"
#include "support/mountns.h"

namespace {

using namespace modfix;

constexpr int kSkip = 77;
constexpr const char* kSshdConfig = "/etc/ssh/sshd_config";

std::string getent_passwd(const char* login, int* rc) {
  std::string out;
  *rc = run_tool({"/usr/bin/getent", "passwd", login}, &out);
  return out;
}

void set_wlp_switch(int on) {
  http_reg* r = static_cast<http_reg*>(rec_calloc(1, sizeof(http_reg)));
  r->wlp = static_cast<vki8>(on);
  r->autentica_http = 1;
  ASSERT_EQ(fw_grava_par_http_ex(r, 0, 0), 0);
  libera_http_reg(&r);
}

int save_portal(const AdminLock& admin) {
  fwcaptive_portal_conf c{};
  std::snprintf(c.url, sizeof c.url, "localhost");
  std::snprintf(c.password, sizeof c.password, "portal pw");
  c.timeout = 600;
  return clfwcaptive_portal_save_conf(&c, admin.lock());
}

int save_sso(const AdminLock& admin, int enable) {
  fwxsg x{};
  x.enable = enable;
  std::snprintf(x.ip, sizeof x.ip, "ssohost");
  std::snprintf(x.password, sizeof x.password, "sso pw");
  x.timeout = 900;
  return clfwxsg_save_conf(&x, admin.lock());
}

// Runs in the namespace child, the root's account tools being the real ones.
void saves_with_real_accounts(const TestRoot& root, const std::string& key) {
  KernelStandIn kernel;
  ASSERT_EQ(kernel.start(root.path()), 0);
  ASSERT_EQ(fw_init(), 0);
  AdminLock admin(root);
  save_table({host("ssohost", "127.0.0.1")});
  const std::string gid = std::to_string(getgrnam("daemon")->gr_gid);
  int rc = 0;

  set_wlp_switch(1);
  ASSERT_EQ(save_portal(admin), CLFWWLP_OK);
  std::string entry = getent_passwd("wlp", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(entry.find(":" + gid + "::/vekmar/bin/firewall:"), std::string::npos) << entry;
  set_wlp_switch(0);
  ASSERT_EQ(save_portal(admin), CLFWWLP_OK);
  entry = getent_passwd("wlp", &rc);
  EXPECT_EQ(rc, 2) << entry;

  ASSERT_EQ(save_sso(admin, 1), CLFWXSG_OK);
  entry = getent_passwd("xsg", &rc);
  EXPECT_NE(entry.find(":" + gid + "::/vekmar/bin/firewall:"), std::string::npos) << entry;
  EXPECT_NE(root.read(kSshdConfig).find("AllowUsers root xsg\n"), std::string::npos) << root.read(kSshdConfig);
  EXPECT_EQ(run_tool({"/usr/sbin/sshd", "-t", "-f", root / kSshdConfig, "-h", key}), 0);
  ASSERT_EQ(save_sso(admin, 0), CLFWXSG_OK);
  getent_passwd("xsg", &rc);
  EXPECT_EQ(rc, 2);
  fw_close();
  kernel.stop();
}

TEST(ServiceAccounts, RealToolsOnPrivateCopies) {
  TestRoot root;
  if (geteuid() != 0) GTEST_SKIP() << "the account tools and a private mount namespace need root";
  root.write("/vekmar/config/firewall/.keep", "");
  root.write("/vekmar/bin/firewall/run/.keep", "");
  std::filesystem::create_directories(root / "/usr/sbin");
  for (const char* tool : {"useradd", "userdel", "chpasswd"})
    std::filesystem::create_symlink(std::string("/usr/sbin/") + tool, root / (std::string("/usr/sbin/") + tool));
  mkdir("/run/sshd", 0755);  // sshd -t refuses to run without it
  const std::string key = root / "/hostkey";
  ASSERT_EQ(run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}), 0);
  root.write("/usr/sbin/sshd", "#!/bin/sh\nexec /usr/sbin/sshd \"$@\" -h '" + key + "'\n", 0755);
  root.write("/etc/init.d/sshd", "#!/bin/sh\nexit 0\n", 0755);
  root.write(kSshdConfig, "PermitRootLogin no\nAllowUsers root\n", 0600);

  ::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!private_system_files(root.path() + "/ns")) ::_exit(kSkip);
    saves_with_real_accounts(root, key);
    ::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "unshare(CLONE_NEWNS) or mount is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failures above come from the namespace child";
  int rc = 0;
  getent_passwd("wlp", &rc);  // the machine's account database never saw the accounts
  EXPECT_EQ(rc, 2);
  getent_passwd("xsg", &rc);
  EXPECT_EQ(rc, 2);
}

}  // namespace
