// The syslog forwarding file, checked with the real rsyslogd.
#include "runtime/sys/vksyslog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "standin.h"

namespace {

constexpr const char* kFile = "/etc/rsyslog.d/vekmar.conf";
constexpr const char* kFixed = "local1.*\t@127.0.0.1;RSYSLOG_ForwardFormat\n";

vksyslog_conf table(std::initializer_list<std::pair<int, const char*>> slots) {
  vksyslog_conf c{};
  // The struct starts zeroed and at most SLOT_SIZE - 1 bytes are copied, so each slot stays
  // terminated.
  for (auto [f, text] : slots) std::strncpy(c.host[f], text, VKSYSLOG_SLOT_SIZE - 1);
  return c;
}

bool same(const vksyslog_conf& a, const vksyslog_conf& b) {
  // strcmp rather than memcmp, because bytes after a terminator do not count. Both tables must
  // have terminated slots.
  for (int f = 0; f < VKSYSLOG_LOCALMAX; ++f)
    if (std::strcmp(a.host[f], b.host[f]) != 0) return false;
  return true;
}

class SyslogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((root_ / "/etc").c_str(), 0755);
    mkdir((root_ / "/etc/rsyslog.d").c_str(), 0755);
  }

  // rsyslogd's own check of the file, through a main configuration that
  // includes it as the system's does.
  int rsyslog_check() {
    // -N1 makes rsyslogd check the configuration and exit without running as a daemon.
    root_.write("/rsyslog-main.conf", "$IncludeConfig " + (root_ / kFile) + "\n");
    std::string out;
    return run_tool({"/usr/sbin/rsyslogd", "-N1", "-f", root_ / "/rsyslog-main.conf"}, &out);
  }

  TestRoot root_;
  // Declared after root_ because its constructor already writes the script there and it keeps a
  // reference to the root.
  StandIn systemctl_{root_, "/bin/systemctl"};
};

TEST_F(SyslogFile, WriteReadBackAndRsyslogAccepts) {
  root_.write("/var/run/syslogd.pid", "123\n");
  // A second name for the file it replaces keeps the old text: the new file
  // is renamed into place, never written over the old one.
  root_.write(kFile, "# old\n", 0644);
  mkdir((root_ / "/keep").c_str(), 0755);
  ASSERT_EQ(link((root_ / kFile).c_str(), (root_ / "/keep/old.conf").c_str()), 0);
  // A slot holds hosts separated by ";", and each becomes a line of its own. An "@" kept in the
  // slot follows the one the file always has, and "@@" is rsyslog's mark for TCP.
  vksyslog_conf conf = table({{0, "A;B"}, {2, "@10.0.0.9:1514"}, {7, "[fd00::1]:514;log-host.example_net"}});
  ASSERT_EQ(vksyslog_setconf(&conf), 0);
  EXPECT_EQ(root_.read(kFile), std::string(kFixed) +
                                   "local0.*\t@A;RSYSLOG_ForwardFormat\n"
                                   "local0.*\t@B;RSYSLOG_ForwardFormat\n"
                                   "local2.*\t@@10.0.0.9:1514;RSYSLOG_ForwardFormat\n"
                                   "local7.*\t@[fd00::1]:514;RSYSLOG_ForwardFormat\n"
                                   "local7.*\t@log-host.example_net;RSYSLOG_ForwardFormat\n");
  EXPECT_EQ(rsyslog_check(), 0);
  EXPECT_EQ(root_.read("/keep/old.conf"), "# old\n");
  struct stat st {};
  ASSERT_EQ(stat((root_ / kFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);

  EXPECT_EQ(systemctl_.calls(), (std::vector<std::vector<std::string>>{{"stop", "syslog"}, {"start", "syslog"}}));
  EXPECT_NE(access((root_ / "/var/run/syslogd.pid").c_str(), F_OK), 0);

  vksyslog_conf back;
  // Filled with junk so that slots without a line in the file must be cleared by the read.
  std::memset(&back, 'x', sizeof back);
  ASSERT_EQ(vksyslog_getconf(&back), 0);
  EXPECT_TRUE(same(back, conf));
}

TEST_F(SyslogFile, EightFullSlotsFitAndRoundTrip) {
  vksyslog_conf conf{};
  for (int f = 0; f < VKSYSLOG_LOCALMAX; ++f) {
    // The text grows from 1 by 2 up to 127 characters, which is 64 hosts. Eight such slots make
    // 512 lines of 34 bytes, far more than 2048.
    std::string s;
    while (s.size() + 2 <= 127) s += s.empty() ? "h" : ";h";
    std::strcpy(conf.host[f], s.c_str());
  }
  ASSERT_EQ(vksyslog_setconf(&conf), 0);
  EXPECT_GT(root_.read(kFile).size(), 2048U);
  EXPECT_EQ(rsyslog_check(), 0);
  vksyslog_conf back;
  ASSERT_EQ(vksyslog_getconf(&back), 0);
  EXPECT_TRUE(same(back, conf));
}

TEST_F(SyslogFile, InjectedDirectivesAreRefusedAndTheFileStays) {
  vksyslog_conf good = table({{3, "10.1.1.1"}});
  ASSERT_EQ(vksyslog_setconf(&good), 0);
  std::string before = root_.read(kFile);
  // Taken after the good write, so the comparison at the end shows that a refused table does not
  // restart the service.
  size_t restarts = systemctl_.calls().size();

  const char* bad[] = {"evil\n*.* /tmp/x",
                       "host\r",
                       "a b",
                       "h;RSYSLOG_TraditionalFileFormat\n$ModLoad imtcp",
                       "h#c",
                       "h/x",
                       "@@@h",
                       "h\t"};
  for (const char* text : bad) {
    // The table still holds a good host in slot 3; one bad slot must refuse all of it.
    // vksyslog_sethost refuses the same text and leaves its slot as it was.
    vksyslog_conf conf = good;
    std::strncpy(conf.host[5], text, VKSYSLOG_SLOT_SIZE - 1);
    EXPECT_EQ(vksyslog_setconf(&conf), -3) << text;
    char field[VKSYSLOG_SLOT_SIZE] = {};
    std::strncpy(field, text, sizeof field - 1);
    EXPECT_EQ(vksyslog_sethost(&good, 5, field), -1) << text;
  }
  EXPECT_STREQ(good.host[5], "");
  EXPECT_EQ(root_.read(kFile), before);
  EXPECT_EQ(systemctl_.calls().size(), restarts);
  EXPECT_EQ(rsyslog_check(), 0);
}

TEST_F(SyslogFile, MissingUnreadableAndUnwritable) {
  vksyslog_conf conf = table({{1, "x"}});
  // A missing file counts as an empty table, and the "x" already in conf has to be cleared.
  EXPECT_EQ(vksyslog_getconf(&conf), 0);
  EXPECT_TRUE(same(conf, vksyslog_conf{}));

  mkdir((root_ / kFile).c_str(), 0755);  // a directory cannot be read as the file
  EXPECT_EQ(vksyslog_getconf(&conf), -3);
  rmdir((root_ / kFile).c_str());
  // The directory can be removed only once it is empty, hence the order. Without it the new file
  // cannot be created, and the service must not be restarted for a failed write.
  rmdir((root_ / "/etc/rsyslog.d").c_str());
  conf = table({{1, "x"}});
  EXPECT_EQ(vksyslog_setconf(&conf), -1);
  EXPECT_FALSE(systemctl_.ran());
}

TEST(SyslogParse, RulesThatCountAndRulesPassedOver) {
  // The rule-like text sits more than 300 characters into the comment, so a reader that split long
  // lines would take it for a rule.
  std::string long_comment = "#" + std::string(300, 'c') + " local0.*\t@evil\n";
  const std::string text = std::string(kFixed) +
                           "# local0.*\t@commented\n"
                           "local9.*\t@nine\n"
                           "local-1.*\t@minus\n"
                           "local3.*\t@127.0.0.1;RSYSLOG_ForwardFormat\n"
                           "local3.*\t@127.0.0.1:1514\n"
                           "local3.*\t@12\t7.0.0.1\n"
                           "local4.*\t@tabbed\n"
                           "local4.*\tno-at-sign\n"
                           "local5.*\t@\tmid\tdle\n"
                           "local6.*\t@bad host\n"
                           "local6.*\t@@tcp-host;RSYSLOG_ForwardFormat\n" +
                           long_comment + "local2.*\t@last-line-no-newline";
  // Left uninitialised: the parser has to clear all slots itself.
  vksyslog_conf conf;
  vksyslog_parse(text, &conf);
  EXPECT_TRUE(same(conf, table({{2, "last-line-no-newline"}, {4, "tabbed"}, {5, "middle"}, {6, "@tcp-host"}})));
}

TEST(SyslogParse, HostsThatWouldOverflowTheSlotAreDropped) {
  // 60 + 1 + 67 = 128 is one more than a slot can hold, so the second host is dropped whole, not
  // cut. The third still fits, at 60 + 1 + 65 = 126.
  std::string h60(60, 'a'), h67(67, 'b'), h65(65, 'c');
  std::string text = "local0.* @" + h60 + "\nlocal0.* @" + h67 + "\nlocal0.* @" + h65 + "\n";
  vksyslog_conf conf;
  vksyslog_parse(text, &conf);
  EXPECT_EQ(std::string(conf.host[0]), h60 + ";" + h65);
  EXPECT_EQ(std::strlen(conf.host[0]), 126U);
}

TEST(SyslogSlots, FacilityBoundsAndTerminators) {
  vksyslog_conf conf{};
  char field[VKSYSLOG_SLOT_SIZE];
  std::memset(field, 'h', sizeof field);  // no terminator at all
  EXPECT_EQ(vksyslog_sethost(&conf, 7, field), 0);
  // The full field is cut to 127 characters to make room for the terminator.
  EXPECT_EQ(std::strlen(vksyslog_gethost(&conf, 7)), 127U);
  EXPECT_EQ(vksyslog_sethost(&conf, 8, field), -1);
  EXPECT_EQ(vksyslog_sethost(&conf, -1, field), -1);
  EXPECT_EQ(vksyslog_sethost(nullptr, 0, field), -1);
  EXPECT_EQ(vksyslog_gethost(&conf, 8), nullptr);
  EXPECT_EQ(vksyslog_gethost(&conf, -1), nullptr);

  // A caller's table without terminators is read no further than its slots.
  std::memset(&conf, 'h', sizeof conf);
  std::string text;
  ASSERT_EQ(vksyslog_format(&conf, &text), 0);
  // The ";" right after 127 characters shows where reading stopped, although the next slot goes on
  // with the same letter.
  EXPECT_NE(text.find("local7.*\t@" + std::string(127, 'h') + ";"), std::string::npos);

  const char* valid[] = {"h", "@h", "10.0.0.1", "@tcp:514", "[::1]:514", "Log_Host-2.example"};
  // A single host may start with one "@" but needs something after it. ";" is refused because it
  // separates hosts in a slot.
  const char* invalid[] = {"", "@", "@@", "@@tcp:514", "a b", "a;b", "a\n", "a\"", "a$b", "é"};
  for (const char* h : valid) EXPECT_EQ(vksyslog_valid_host(h), 1) << h;
  for (const char* h : invalid) EXPECT_EQ(vksyslog_valid_host(h), 0) << h;
}

}  // namespace
