// The KEY=value interface files of the TCP/IP configuration library, checked
// against the shell that sources them on the appliance: what the reader
// takes as a value is what the shell assigns, and what the writer saves
// assigns exactly the value set, runs nothing and adds no other variable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libvktcpip/vkutilparse.h"
#include "store/vktcpip/vktcpipt.h"
#include "store/vktcpip/vkutil.h"
#include "support/testroot.h"

namespace {

constexpr const char* kFile = "/etc/sysconfig/network-scripts/ifcfg-tun0";

struct List {
  vkutil_list l{};
  ~List() { vkutil_free_list(&l); }
};

TEST(VkutilFile, SetValuesReachTheShellUnchanged) {
  TestRoot root;
  const std::vector<std::string> values = {
      "",  "tunbranchoffi", "10.0.0.1", "a b",         "it's",  "$HOME", "`touch x`", "\\", "\"", "a;b", "#x", "*",
      "~", "'''",           "x\ty",     "caf\xc3\xa9", "$(id)", "a\\'b", "!x",        "=",
  };
  List list;
  for (size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(vkutil_modify_tag(&list.l, ("K" + std::to_string(i)).c_str(), values[i].c_str()), 0) << i;
  const std::string file = root / kFile;
  root.write(kFile, "");
  ASSERT_EQ(vkutil_save_file(file.c_str(), &list.l), 0);

  List back;
  ASSERT_EQ(vkutil_read_file(file.c_str(), &back.l), 0);
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string key = "K" + std::to_string(i);
    EXPECT_EQ(shell_sourced_value(file, key), values[i]) << i;
    const char* v = vkutil_get_tag(&back.l, key.c_str());
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(std::string(v), values[i]) << i;
  }
  EXPECT_EQ(root.read(kFile).substr(0, 33), "K0=\nK1=tunbranchoffi\nK2=10.0.0.1\n");  // plain values bare
}

// Each line, read alone: the value the reader takes must be the shell's, and
// a line it does not take as an assignment is written back as a comment.
TEST(VkutilFile, ReaderAgreesWithTheShell) {
  TestRoot root;
  struct Case {
    const char* line;
    bool assignment;
  };
  const Case cases[] = {
      {"A=plain", true},
      {"A=", true},
      {"  A=lead", true},
      {"A='single quoted $x'", true},
      {"A=\"double \\\"q\\\" \\$x \\\\ \\n\"", true},
      {"A=mix'ed'\"parts\"\\ x", true},
      {"A=v # comment", true},
      {"A=a#b", true},
      {"A=a b", false},
      {"A=$HOME", false},
      {"A=\"$HOME\"", false},
      {"A=`id`", false},
      {"A='open", false},
      {"A=\"open", false},
      {"A=x\\", false},
      {"A=x;touch ran", false},
      {"A=x\r", false},
      {"1A=x", false},
      {"export A=x", false},
      {"touch ran", false},
  };
  const std::string file = root / kFile;
  for (const Case& c : cases) {
    root.write(kFile, std::string(c.line) + "\n");
    List list;
    ASSERT_EQ(vkutil_read_file(file.c_str(), &list.l), 0) << c.line;
    const char* v = vkutil_get_tag(&list.l, "A");
    EXPECT_EQ(v != nullptr, c.assignment) << c.line;
    if (v != nullptr) {
      EXPECT_EQ(shell_sourced_value(file, "A"), v) << c.line;
    }
    ASSERT_EQ(vkutil_save_file(file.c_str(), &list.l), 0);
    const std::string saved = root.read(kFile);
    EXPECT_EQ(saved, c.assignment ? std::string(c.line) + "\n" : "#" + std::string(c.line) + "\n") << c.line;
  }
}

// A file someone else wrote: only the key set changes (its last assignment,
// the one the shell keeps), the rest comes back as it was, and a line that
// would have swallowed what follows it no longer does.
TEST(VkutilFile, SavingChangesOnlyWhatWasSet) {
  TestRoot root;
  const std::string file = root / kFile;
  root.write(kFile,
             "# tunnel\n"
             "DEVICE=old\n"
             "\n"
             "BOOTPROTO='none'  # kept\n"
             "DEVICE=\"older\"\n"
             "NAME='open\n"
             "ONBOOT=yes");
  List list;
  ASSERT_EQ(vkutil_read_file(file.c_str(), &list.l), 0);
  EXPECT_STREQ(vkutil_get_tag(&list.l, "DEVICE"), "older");
  ASSERT_EQ(vkutil_modify_tag(&list.l, "DEVICE", "tunsite"), 0);
  ASSERT_EQ(vkutil_modify_tag(&list.l, "MTU", "1400"), 0);
  ASSERT_EQ(vkutil_save_file(file.c_str(), &list.l), 0);
  EXPECT_EQ(root.read(kFile),
            "# tunnel\n"
            "DEVICE=old\n"
            "\n"
            "BOOTPROTO='none'  # kept\n"
            "DEVICE=tunsite\n"
            "#NAME='open\n"
            "ONBOOT=yes\n"
            "MTU=1400\n");
  EXPECT_EQ(shell_sourced_value(file, "DEVICE"), "tunsite");
  EXPECT_EQ(shell_sourced_value(file, "ONBOOT"), "yes");
  EXPECT_EQ(shell_sourced_value(file, "NAME"), "unset");
}

TEST(VkutilFile, RefusalsLeaveListAndFileAlone) {
  TestRoot root;
  const std::string file = root / kFile;
  List list;
  EXPECT_EQ(vkutil_read_file(file.c_str(), &list.l), CANT_READ_FILE);  // missing
  EXPECT_EQ(list.l.first, nullptr);
  root.write(kFile, std::string("A=1\n\0B=2\n", 10));
  EXPECT_EQ(vkutil_read_file(file.c_str(), &list.l), CANT_READ_FILE);
  EXPECT_EQ(list.l.first, nullptr);

  ASSERT_EQ(vkutil_modify_tag(&list.l, "A", "1"), 0);
  for (const char* value : {"1\nB=2", "1\rB=2", "x\n"}) EXPECT_EQ(vkutil_modify_tag(&list.l, "A", value), INVALID_ARG);
  for (const char* key : {"", "1A", "A B", "A=", "A\nB", "A-B"})
    EXPECT_EQ(vkutil_modify_tag(&list.l, key, "v"), INVALID_ARG);
  EXPECT_EQ(vkutil_modify_tag(&list.l, nullptr, "v"), INVALID_ARG);
  EXPECT_EQ(vkutil_modify_tag(&list.l, "A", nullptr), INVALID_ARG);
  EXPECT_EQ(vkutil_format(&list.l), "A=1\n");

  root.write(kFile, "A=old\n");
  EXPECT_EQ(vkutil_save_file((root / "/no/such/dir/ifcfg-x").c_str(), &list.l), CANT_SAVE_FILE);
  EXPECT_EQ(vkutil_save_file(nullptr, &list.l), INVALID_ARG);
  EXPECT_EQ(root.read(kFile), "A=old\n");
}

}  // namespace
