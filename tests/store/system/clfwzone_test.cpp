// The zone list from Debian's own zone.tab, the /etc/localtime link checked
// with date(1) through the C library's zone reader, and the ramdisk file,
// each in a fresh root; fwpulsed is a child process that records signals.
#include "store/system/clfwzone.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "store/system/clfwramdisk.h"
#include "support/daemon_recorder.h"
#include "support/testroot.h"

namespace {

const std::string kTab = "/usr/share/zoneinfo/zone.tab";

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Zones {
  fw_zones* recs = nullptr;
  int count = -1;
  int rc = 0;
  Zones() { rc = fw_list_zones(&recs, &count); }
  ~Zones() { std::free(recs); }
};

TEST(ZoneList, DebiansTableGivesOneRecordPerZoneLine) {
  TestRoot root;
  const std::string tab = slurp(kTab);
  ASSERT_FALSE(tab.empty());
  root.write(kTab, tab);
  int lines = 0;
  std::stringstream ss(tab);
  for (std::string l; std::getline(ss, l);)
    if (!l.starts_with("#")) lines++;
  Zones z;
  ASSERT_EQ(z.rc, 0);
  ASSERT_EQ(z.count, lines);
  bool tokyo = false;
  for (int i = 0; i < z.count; i++) {
    EXPECT_EQ(std::strlen(z.recs[i].code), 2u);
    if (std::string(z.recs[i].name) == "Asia/Tokyo") {
      tokyo = true;
      EXPECT_STREQ(z.recs[i].code, "JP");
      EXPECT_STREQ(z.recs[i].coord, "+353916+1394441");
    }
  }
  EXPECT_TRUE(tokyo);
}

TEST(ZoneList, BadTablesGiveTheirCodeAndNoRecords) {
  std::string many;
  for (int i = 0; i < 151; i++) many += "BR\t-2332-04637\tAmerica/Zone" + std::to_string(i) + "\n";
  const std::string good = "# comment\nPT\t+3843-00908\tEurope/Lisbon\tPortugal (mainland)\n";
  struct Case {
    const char* what;
    std::string text;
    int rc;
    int count;
  } cases[] = {
      {"two blocks", many, 0, 151},
      {"comments only", "# nothing\n#\n", 0, 0},
      {"no final line end", "PT\t+3843-00908\tEurope/Lisbon", 0, 1},
      {"three-character code", good + "BRA\t-2332-04637\tAmerica/Sao_Paulo\n", -4, 0},
      {"one-character code", good + "B\t-2332-04637\tAmerica/Sao_Paulo\n", -4, 0},
      {"empty line", good + "\n", -4, 0},
      {"name without a slash", good + "BR\t-2332-04637\tUTC\n", -5, 0},
      {"two columns", good + "BR\t-2332-04637\n", -5, 0},
      {"name too long for its field", good + "BR\t-2332-04637\tA/" + std::string(62, 'b') + "\n", -5, 0},
      {"coordinate too long", good + "BR\t" + std::string(16, '1') + "\tA/b\n", -5, 0},
      {"line over 1023 characters", good + "BR\t-2332\tA/b\t" + std::string(1100, 'c') + "\n", -3, 0},
      {"embedded zero", good + std::string("BR\t-2332\tA/\0b\n", 14), -3, 0},
  };
  for (const Case& c : cases) {
    TestRoot root;
    root.write(kTab, c.text);
    Zones z;
    EXPECT_EQ(z.rc, c.rc) << c.what;
    EXPECT_EQ(z.count, c.count) << c.what;
    if (c.rc != 0 || c.count == 0) {
      EXPECT_EQ(z.recs, nullptr) << c.what;
    }
  }
  TestRoot empty;
  Zones none;
  EXPECT_EQ(none.rc, -1);
  EXPECT_EQ(none.recs, nullptr);
}

class ZoneLink : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* z : {"Asia/Tokyo", "Europe/Lisbon"})
      root.write(std::string("/usr/share/zoneinfo/") + z, slurp(std::string("/usr/share/zoneinfo/") + z));
    root.write("/etc/.keep", "");
  }
  std::string zone() {
    char* name = reinterpret_cast<char*>(0x1);
    int len = -1;
    EXPECT_EQ(fw_get_zone(&name, &len), 0);
    std::unique_ptr<char, decltype(&std::free)> hold(name, std::free);
    EXPECT_EQ(len, name != nullptr ? 128 : 0);
    return name != nullptr ? name : "";
  }
  std::string offset_at_epoch() {
    std::string out;
    run_tool({"/usr/bin/env", "TZ=:" + (root / "/etc/localtime"), "date", "-d", "@0", "+%z"}, &out);
    return out;
  }
  std::string link_target() {
    char buf[PATH_MAX];
    ssize_t n = readlink((root / "/etc/localtime").c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

  TestRoot root;
  DaemonRecorder pulse{"fwpulsed"};
};

TEST_F(ZoneLink, SettingAZoneLinksItAndTellsTheHeartbeatDaemon) {
  EXPECT_EQ(zone(), "");
  ASSERT_EQ(fw_set_zone("Asia/Tokyo", 0), 0);
  EXPECT_EQ(offset_at_epoch(), "+0900\n");
  EXPECT_EQ(zone(), "Asia/Tokyo");
  EXPECT_EQ(pulse.take(), std::set<int>{SIGUSR2});

  ASSERT_EQ(fw_set_zone("Europe/Lisbon", 0), 0);
  EXPECT_EQ(offset_at_epoch(), "+0100\n");
  EXPECT_EQ(zone(), "Europe/Lisbon");

  ASSERT_EQ(fw_set_zone(nullptr, 0), 0);
  EXPECT_EQ(link_target(), "");
  EXPECT_EQ(zone(), "");
}

TEST_F(ZoneLink, RefusedZonesKeepTheOldLink) {
  ASSERT_EQ(fw_set_zone("Asia/Tokyo", 0), 0);
  pulse.take();
  const std::string before = link_target();
  for (const std::string& bad :
       {std::string("Asia/Nowhere"), std::string("Asia"), std::string("/etc/passwd"),
        std::string("../../../etc/passwd"), std::string("Asia/../Asia/Tokyo"), std::string(240, 'a') + "/Tokyo"}) {
    EXPECT_EQ(fw_set_zone(bad.c_str(), 0), -1) << bad;
    EXPECT_EQ(link_target(), before) << bad;
  }
  EXPECT_TRUE(pulse.take().empty());
  // Linked, but the change log is not there to record it.
  EXPECT_EQ(fw_set_zone("Europe/Lisbon", 7), -3);
}

// The links "localtime.new.<pid>.<n>" of saves killed between making the
// new link and renaming it: the next save removes those whose process is
// gone, and leaves a running process's link and anything not made so.
TEST_F(ZoneLink, ASaveSweepsTheLinksOfKilledSaves) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  pid_t alive = fork();
  if (alive == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(alive, 0);
  const std::string zone_file = root / "/usr/share/zoneinfo/Asia/Tokyo";
  const std::string etc = root / "/etc/";
  auto link_at = [&](const std::string& name) { ASSERT_EQ(symlink(zone_file.c_str(), (etc + name).c_str()), 0); };
  const std::string dead_pid = std::to_string(dead), alive_pid = std::to_string(alive);
  link_at("localtime.new." + dead_pid + ".0");
  link_at("localtime.new." + dead_pid + ".17");
  link_at("localtime.new." + alive_pid + ".0");
  link_at("localtime.new." + dead_pid);             // not a name a save makes
  link_at("localtime.new." + dead_pid + ".0.bak");  // nor this
  root.write("/etc/localtime.new." + dead_pid + ".1", "a file, not a link");

  ASSERT_EQ(fw_set_zone("Europe/Lisbon", 0), 0);
  EXPECT_EQ(zone(), "Europe/Lisbon");
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(etc))
    if (e.path().filename().string().starts_with("localtime.new.")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"localtime.new." + alive_pid + ".0", "localtime.new." + dead_pid,
                                         "localtime.new." + dead_pid + ".0.bak", "localtime.new." + dead_pid + ".1"}));
  kill(alive, SIGKILL);
  waitpid(alive, nullptr, 0);
}

TEST_F(ZoneLink, OnlyALinkIntoTheZoneDatabaseNamesAZone) {
  struct Case {
    const char* what;
    std::string target;  // empty: a regular file
  } cases[] = {
      {"regular file", ""},
      {"outside the database", root / "/etc/.keep"},
      {"dangling", root / "/usr/share/zoneinfo/Asia/Gone"},
      {"the database itself", root / "/usr/share/zoneinfo"},
  };
  const std::string link = root / "/etc/localtime";
  for (const Case& c : cases) {
    unlink(link.c_str());
    if (c.target.empty())
      root.write("/etc/localtime", slurp("/usr/share/zoneinfo/Asia/Tokyo"));
    else
      ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    EXPECT_EQ(zone(), "") << c.what;
  }
  // Through a relative link and a link in the database, the resolved name.
  unlink(link.c_str());
  ASSERT_EQ(symlink((root / "/usr/share/zoneinfo/Asia/Tokyo").c_str(), (root / "/usr/share/zoneinfo/Japan").c_str()),
            0);
  ASSERT_EQ(symlink("../usr/share/zoneinfo/Japan", link.c_str()), 0);
  EXPECT_EQ(zone(), "Asia/Tokyo");
}

TEST(Ramdisk, SizeIsStoredInKilobytesAndReadInMegabytes) {
  TestRoot root;
  root.write("/vekmar/config/etc/.keep", "");
  EXPECT_EQ(fw_recebe_ramdisk(), 32);
  ASSERT_EQ(fw_grava_ramdisk(64, 0), 0);
  EXPECT_EQ(root.read(FW_RAMDISK_FILE), "RAMDISK_SIZE=65536\n");
  EXPECT_EQ(fw_recebe_ramdisk(), 64);

  for (int bad : {-1, INT_MIN, INT_MAX / 1024 + 1, INT_MAX}) EXPECT_EQ(fw_grava_ramdisk(bad, 0), -1) << bad;
  EXPECT_EQ(root.read(FW_RAMDISK_FILE), "RAMDISK_SIZE=65536\n");
  EXPECT_EQ(fw_grava_ramdisk(128, 9), -2);  // written; no change log to record it
  EXPECT_EQ(fw_recebe_ramdisk(), 128);
}

TEST(Ramdisk, ReadingTakesTheFirstDigitsAfterTheSign) {
  struct Case {
    std::string text;
    int mb;
  } cases[] = {
      {"RAMDISK_SIZE=2048 and more\nRAMDISK_SIZE=9999\n", 2},
      {"RAMDISK_SIZE=1023\n", 0},
      {"X=4096", 4},
      {"RAMDISK_SIZE=\n", -1},
      {"RAMDISK_SIZE=\t 2048\n", 2},
      {"RAMDISK_SIZE=-2048\n", -1},
      {"RAMDISK_SIZE 2048\n", -1},
      {"\nRAMDISK_SIZE=2048\n", -1},
      {"RAMDISK_SIZE=99999999999999999999\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    TestRoot root;
    root.write(FW_RAMDISK_FILE, c.text);
    EXPECT_EQ(fw_recebe_ramdisk(), c.mb) << c.text;
  }
  TestRoot root;
  EXPECT_EQ(fw_grava_ramdisk(64, 0), -1);               // no folder to write in
  root.write(FW_RAMDISK_FILE + std::string("/x"), "");  // a folder where the file goes
  EXPECT_EQ(fw_recebe_ramdisk(), -1);
}

}  // namespace
