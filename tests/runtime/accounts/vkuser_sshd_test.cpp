// SSH access through the AllowUsers lines, checked with the real sshd: the
// stand-in sshd under the root runs the real one with a throwaway host key,
// and every result is read back with `sshd -T`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "runtime/sys/vkuser.h"
#include "standin.h"

namespace {

// Runs the helpers that add and remove SSH logins on a configuration under a test root and judges
// the outcome by the exact file text, by the users the real sshd reports and by the restarts asked
// for. The fixture makes the host key and the sshd wrapper before each test body, since both the
// helpers' check and the read-back need them. A table drives single edits; the other tests cover
// repeated edits, rejected configurations and a failing restart.
constexpr const char* kConfig = "/etc/ssh/sshd_config";

class SshdAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // sshd refuses to check a configuration without its privilege-separation
    // directory; creating it is harmless.
    mkdir("/run/sshd", 0755);
    key_ = root_ / "/hostkey";
    // A fatal failure here keeps the test body from running, so a machine without ssh-keygen does
    // not report a row of misleading mismatches.
    ASSERT_EQ(run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_}), 0);
    // The wrapper passes its arguments through unchanged and appends the throwaway key, so the
    // check does not depend on the machine having host keys. With exec, the exit status is that of
    // the real sshd.
    write_script(root_, "/usr/sbin/sshd", "exec /usr/sbin/sshd \"$@\" -h '" + key_ + "'\n");
  }

  // The users the real sshd reads from the installed configuration, in order.
  std::vector<std::string> allowed() {
    std::string out;
    EXPECT_EQ(run_tool({"/usr/sbin/sshd", "-T", "-f", root_ / kConfig, "-h", key_}, &out), 0) << root_.read(kConfig);
    std::vector<std::string> users;
    std::istringstream in(out);
    // sshd -T prints keywords in lower case with one allowusers line per user. The prefix
    // "allowusers " is 11 characters long, so "allowusers bob" gives "bob".
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("allowusers ")) users.push_back(line.substr(11));
    return users;
  }

  // Must stay declared before restart_, which is constructed from it.
  TestRoot root_;
  std::string key_;
  StandIn restart_{root_, "/etc/init.d/sshd"};
};

struct EditCase {
  const char* what;
  const char* before;
  const char* login;
  bool add;
  int rc;
  const char* after;
  // Order and repeats count: a login added to two AllowUsers lines is expected twice.
  std::vector<std::string> users;
};

// clang-format off
const EditCase kEdits[] = {
    {"host-bound entry of the login goes, nothing else moves", "Port 22\nAllowUsers root wlp@10.0.0.1 bob\n", "wlp",
     false, 0, "Port 22\nAllowUsers root bob\n", {"root", "bob"}},
    {"a login that only starts like ours stays", "AllowUsers wlp.adm root\n", "wlp", false, 0,
     "AllowUsers wlp.adm root\n", {"wlp.adm", "root"}},
    {"the last name is never removed", "AllowUsers wlp\n", "wlp", false, VKUSER_EDISABLE, "AllowUsers wlp\n",
     {"wlp"}},
    {"add beside a longer name", "AllowUsers wlp.adm root\n", "wlp", true, 0, "AllowUsers wlp.adm root wlp\n",
     {"wlp.adm", "root", "wlp"}},
    {"add to every line", "AllowUsers root\nPermitRootLogin no\nAllowUsers bob", "xsg", true, 0,
     "AllowUsers root xsg\nPermitRootLogin no\nAllowUsers bob xsg", {"root", "xsg", "bob", "xsg"}},
    {"already allowed, also from one host", "AllowUsers root wlp@10.0.0.1\n", "wlp", true, 0,
     "AllowUsers root wlp@10.0.0.1\n", {"root", "wlp@10.0.0.1"}},
    {"add before a comment", "AllowUsers root # admins\n", "wlp", true, 0, "AllowUsers root wlp # admins\n",
     {"root", "wlp"}},
    {"remove every copy, drop the indent", "  AllowUsers root wlp\twlp bob\n", "wlp", false, 0,
     "AllowUsers root bob\n", {"root", "bob"}},
    {"remove keeps a comment", "AllowUsers wlp root # keep\n", "wlp", false, 0, "AllowUsers root # keep\n", {"root"}},
    {"no AllowUsers line: nothing to add", "PermitRootLogin no\n#AllowUsers root\n", "wlp", true, 0,
     "PermitRootLogin no\n#AllowUsers root\n", {}},
    {"absent login: nothing to remove", "AllowUsers wlpx root\n", "wlp", false, 0, "AllowUsers wlpx root\n",
     {"wlpx", "root"}},
    {"indented line is not extended", "Match User x\n  AllowUsers root\n", "wlp", true, 0,
     "Match User x\n  AllowUsers root\n", {}},
};
// clang-format on

TEST_F(SshdAccess, EditTableCheckedWithRealSshd) {
  for (const auto& c : kEdits) {
    SCOPED_TRACE(c.what);
    root_.write(kConfig, c.before, 0600);
    // The call log grows over the whole table, so each row is measured against what was there
    // before its own call.
    std::string expected_calls = root_.read("/etc/init.d/sshd.calls");
    int rc = c.add ? vkuser_enable_ssh(c.login) : vkuser_disable_ssh(c.login);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(root_.read(kConfig), c.after);
    EXPECT_EQ(allowed(), c.users);
    // Success means one restart even if the text did not change, as in the row where the login is
    // already allowed. The refused row must add nothing to the log.
    if (rc == 0) expected_calls += "restart\n--\n";
    EXPECT_EQ(root_.read("/etc/init.d/sshd.calls"), expected_calls);

    std::string text;
    // The same row is put through the text edit alone, without file or sshd. It reports a refusal
    // as -1, whatever code the calling helper makes of it, and text is then empty.
    EXPECT_EQ(vkuser_allowusers_edit(c.before, c.login, c.add, &text), c.rc == 0 ? 0 : -1);
    EXPECT_EQ(text, c.rc == 0 ? c.after : "");
  }
}

TEST_F(SshdAccess, EnableTwiceThenDisable) {
  root_.write(kConfig, "AllowUsers root\n", 0640);
  // Group 4 and mode 0640 differ from what the other tests use, so the stat below shows whether
  // replacing the file kept both.
  ASSERT_EQ(chown((root_ / kConfig).c_str(), 0, 4), 0);
  EXPECT_EQ(vkuser_enable_ssh("wlp"), 0);
  EXPECT_EQ(vkuser_enable_ssh("wlp"), 0);
  EXPECT_EQ(allowed(), (std::vector<std::string>{"root", "wlp"}));
  EXPECT_EQ(vkuser_disable_ssh("wlp"), 0);
  EXPECT_EQ(allowed(), (std::vector<std::string>{"root"}));
  // Two enables and one disable: the second enable changes nothing but still restarts.
  EXPECT_EQ(restart_.calls().size(), 3U);
  struct stat st {};
  ASSERT_EQ(stat((root_ / kConfig).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  EXPECT_EQ(st.st_gid, 4U);
}

TEST_F(SshdAccess, RefusedCheckLeavesFileAndSshdAlone) {
  // A configuration that sshd already rejects cannot be made worse: the
  // edited text fails the check and is never installed.
  root_.write(kConfig, "AllowUsers root\nNoSuchOption yes\n", 0600);
  EXPECT_EQ(vkuser_enable_ssh("wlp"), VKUSER_EENABLE);
  // Here wlp is present and root would remain, so the removal itself is possible and the refusal
  // can only come from the check.
  root_.write(kConfig, "AllowUsers root wlp\nNoSuchOption yes\n", 0600);
  EXPECT_EQ(vkuser_disable_ssh("wlp"), VKUSER_EDISABLE);
  EXPECT_EQ(root_.read(kConfig), "AllowUsers root wlp\nNoSuchOption yes\n");
  EXPECT_FALSE(restart_.ran());

  // With no configuration at all, each helper returns the same code as for a rejected one and
  // creates no file.
  std::remove((root_ / kConfig).c_str());
  EXPECT_EQ(vkuser_enable_ssh("wlp"), VKUSER_EENABLE);
  EXPECT_EQ(vkuser_disable_ssh("wlp"), VKUSER_EDISABLE);
  EXPECT_FALSE(restart_.ran());
  // No temporary file is left beside the configuration.
  std::string listing;
  // The -A option lists dot files too, so a hidden leftover would show.
  run_tool({"ls", "-A", root_ / "/etc/ssh"}, &listing);
  EXPECT_EQ(listing, "");
}

TEST_F(SshdAccess, FailedRestartKeepsTheEdit) {
  // Takes the place of the fixture's script at the same path, now with exit status 1.
  StandIn failing(root_, "/etc/init.d/sshd", 1);
  root_.write(kConfig, "AllowUsers root\n", 0600);
  // The separate code tells the caller that the edit is installed and only the restart is missing.
  EXPECT_EQ(vkuser_enable_ssh("wlp"), VKUSER_ERESTART);
  EXPECT_EQ(root_.read(kConfig), "AllowUsers root wlp\n");
  EXPECT_EQ(vkuser_notify_sshd(), VKUSER_ERESTART);
}

}  // namespace
