// The rule and pipe-rule files, checked with gzip and md5sum, and the
// reloads they drive, read back from the kernel stand-in.
#include "store/rules/clfwrule.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rulefixtures.h"
#include "store/rules/clfwexpand.h"

namespace {

using namespace rulefix;

class RuleFiles : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    save_table({host("a", "10.0.0.1"), host("b", "10.0.0.2"), host("m", "10.0.0.3"), group("grp", {"m", "b"}),
                pipe_ent("p1", 1)});
  }
  // Builds a new group on each call because Rules takes over the group's allocation; one spec put
  // into two rules would have its names released twice.
  static RuleSpec spec(vku32 serial) {
    RuleSpec s;
    s.src = {host("a", "10.0.0.1")};
    s.dst = {group("grp", {"m", "b"})};
    s.services = {service("http", 0, 80, 80)};
    s.serial = serial;
    s.pipe = "p1";
    s.peso = 4;
    return s;
  }
  static int mode_of(const std::string& path) {
    // The mask keeps the permission bits and drops the file type. A failed stat gives -1, which
    // equals no expected mode.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  // Pairs one read with its release, so it works as a local or as a temporary such as Read().ok.
  // The ok flag starts at -1, which tells a flag the reader did not set from a 0 or a 1.
  struct Read {
    Rule* r = nullptr;
    int n = 0;
    vku32 last = 0;
    int ok = -1;
    int rc = 0;
    Read() { rc = fw_recebe_rule(&r, &n, &last, &ok); }
    ~Read() { libera_rule(&r, &n); }
  };
};

// The uncompressed payload of a gzip container (after its length field).
std::string payload_of(const std::string& path) {
  std::string out;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
  EXPECT_EQ(run_tool({"gzip", "-dc", path}, &out), 0);
  return out.size() >= 4 ? out.substr(4) : std::string();
}

TEST_F(RuleFiles, SavedFilesReadBackWithAMatchingDigest) {
  Rules rs({spec(7), spec(9)});
  ASSERT_EQ(fw_grava_rule(rs.r, rs.n, 0, 0, 41), 0);
  const std::string conf = root / kRuleFile, sum = root / kRuleCksumFile;
  EXPECT_EQ(run_tool({"gzip", "-t", conf}), 0);
  EXPECT_EQ(run_tool({"gzip", "-t", sum}), 0);
  EXPECT_EQ(mode_of(conf), 0640);
  EXPECT_EQ(mode_of(sum), 0640);

  // The digest file holds md5sum's answer for the document text.
  const std::string doc = payload_of(conf), hash_doc = payload_of(sum);
  std::string md5;
  // Without a file name md5sum reads its standard input, which is doc here. Its answer starts with
  // 32 hex digits, and the file name part after them is cut off below.
  ASSERT_EQ(run_tool({"md5sum"}, &md5, &doc), 0);
  vku8* digest = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_hash(hash_doc.data(), static_cast<int>(hash_doc.size()), &digest, &n), 0);
  ASSERT_EQ(n, 16);
  // Two digits for each of 16 bytes plus a NUL; each snprintf overwrites the NUL of the one
  // before.
  char hex[33];
  for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  std::free(digest);
  EXPECT_EQ(md5.substr(0, 32), hex);

  Read back;
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.ok, 1);
  EXPECT_EQ(back.last, 41u);
  ASSERT_EQ(back.n, 2);
  EXPECT_EQ(back.r[1].serial_num, 9u);
  // The expanded destination went to the kernel: b and m merged.
  auto t = kernel.table(1);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].as<regra_envio>().r.numero, 7u);
  EXPECT_EQ(ref_of<fwsubnet4>(t[0], offsetof(regra, destination)), (std::vector<fwsubnet4>{{0x0A000002, 0x0A000003}}));
}

TEST_F(RuleFiles, TamperedOrMissingFilesAndTheChecksumFlag) {
  Rules rs({spec(1)});
  ASSERT_EQ(fw_grava_rule(rs.r, rs.n, 0, 0, 1), 0);
  const std::string conf = root / kRuleFile;
  std::string doc = payload_of(conf);
  const size_t at = doc.find("10.0.0.1");
  ASSERT_NE(at, std::string::npos);
  doc[at + 7] = '9';  // one byte, re-wrapped in a good container
  ASSERT_EQ(save_gz_file(conf.c_str(), (conf + ".x").c_str(), 0640, doc.data(), static_cast<int>(doc.size())), 0);
  {
    // A digest mismatch does not stop the read: rc is 0 and the altered rule is returned. Callers
    // learn of it from ok alone.
    Read r;
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.ok, 0);
    ASSERT_EQ(r.n, 1);
    EXPECT_STREQ(r.r[0].source_ents[0].u.net.ip, "10.0.0.9");
  }
  ASSERT_EQ(fw_grava_rule(rs.r, rs.n, 0, 0, 1), 0);
  // A rule file without its digest counts as a mismatch, but with both files gone the result is an
  // empty, matching set.
  std::remove((root / kRuleCksumFile).c_str());
  EXPECT_EQ(Read().ok, 0);
  std::remove(conf.c_str());
  Read none;
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.n, 0);
  EXPECT_EQ(none.ok, 1);

  root.write(kRuleFile, "\x1f\x8b garbage");
  EXPECT_NE(Read().rc, 0);
}

TEST_F(RuleFiles, EmptySaveEmptiesTablesAndModoOneTouchesNoFile) {
  regra dummy{};
  // One dummy rule in each table makes the emptying visible. The include count stays at 2
  // afterwards, so the empty save sent no rule of its own.
  ASSERT_EQ(fw_envia_regra(1, 0, &dummy, 0), 0);
  ASSERT_EQ(fw_envia_regra(64, 0, &dummy, 0), 0);
  ASSERT_EQ(fw_grava_rule(nullptr, 0, 0, 0, 0), 0);
  EXPECT_TRUE(kernel.table(1).empty() && kernel.table(64).empty());
  EXPECT_EQ(kernel.requests_of(FW_IOC_INCLUI).size(), 2u);  // only the two dummies
  Read empty;
  EXPECT_EQ(empty.n, 0);
  EXPECT_EQ(empty.ok, 1);

  // The file is removed first, so that its absence after the next save proves the save did not
  // write it.
  std::remove((root / kRuleFile).c_str());
  Rules rs({spec(3)});
  ASSERT_EQ(fw_grava_rule(rs.r, rs.n, 0x10001, 0, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(root / kRuleFile));
  EXPECT_EQ(kernel.table(1).size(), 1u);
}

TEST_F(RuleFiles, KernelAbsentStillSavesAndLaterFlushFailureIsReported) {
  Rules rs({spec(3)});
  // ENODEV from the flush is taken as no kernel being there: the save returns 0 and the file is
  // written. EIO on table 65 further down is returned as 1, and no rule is left in table 1.
  kernel.fail(FW_IOC_FLUSH, 1, ENODEV);
  EXPECT_EQ(fw_grava_rule(rs.r, rs.n, 0, 0, 0), 0);
  EXPECT_TRUE(kernel.table(1).empty());
  EXPECT_EQ(Read().n, 1);
  kernel.fail(FW_IOC_FLUSH, 65, EIO);
  EXPECT_EQ(fw_grava_rule(rs.r, rs.n, 1, 0, 0), 1);
  EXPECT_TRUE(kernel.table(1).empty());
}

TEST_F(RuleFiles, EntityUse) {
  RuleSpec s = spec(1);
  s.counter = "cnt";
  Rules rs({s});
  ASSERT_EQ(fw_grava_rule(rs.r, rs.n, 0, 0, 0), 0);
  // The probes all have type ENT_HOST, even those naming a pipe, a counter or a service, so these
  // matches rest on the name. m counts as used through grp, and an empty name must not match the
  // fields a rule leaves empty.
  struct Case {
    const char* name;
    int used;
  } cases[] = {{"a", 1}, {"m", 1}, {"grp", 1}, {"p1", 1}, {"cnt", 1}, {"http", 1}, {"other", 0}, {"", 0}};
  // Saved before the expansion: the stored destination is still the group.
  for (const Case& c : cases) {
    Entity e = typed(c.name, ENT_HOST);
    EXPECT_EQ(fw_check_rule_ents(&e), c.used) << c.name;
  }
  root.write(kRuleFile, "damaged");
  Entity other = typed("other", ENT_HOST);
  EXPECT_EQ(fw_check_rule_ents(&other), 1);  // unreadable rules may use it
}

TEST_F(RuleFiles, PipeRulesRoundTripAndReload) {
  Rules rs({spec(5), spec(6)});
  ASSERT_EQ(fw_grava_pipes_rules(rs.r, rs.n, 0, 0), 0);
  const std::string path = root / kPipeRuleFile;
  EXPECT_EQ(run_tool({"gzip", "-t", path}), 0);
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_EQ(kernel.table(45).size(), 2u);
  EXPECT_TRUE(kernel.table(1).empty());
  EXPECT_EQ(kernel.table(45)[0].as<regra_envio>().r.pipe, 1000000u + 8 + 1);
  Rule* r = nullptr;
  int n = 0;
  ASSERT_EQ(fw_recebe_pipes_rules(&r, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(r[1].serial_num, 6u);
  // Also resets r and n, so the same two variables can go to the next read.
  libera_rule(&r, &n);

  // A temporary file that cannot be made leaves the old file and the kernel.
  std::filesystem::create_directories(root / kPipeRuleTemp);
  // The entry inside keeps the directory from being empty, so neither unlink nor rmdir can clear
  // the temporary name.
  std::filesystem::create_directories(root / (std::string(kPipeRuleTemp) + "/x"));
  Rules one({spec(8)});
  // The save gives up before it touches anything: the file still holds two rules and table 45
  // still has two entries.
  EXPECT_EQ(fw_grava_pipes_rules(one.r, one.n, 0, 0), -1);
  ASSERT_EQ(fw_recebe_pipes_rules(&r, &n), 0);
  EXPECT_EQ(n, 2);
  libera_rule(&r, &n);
  EXPECT_EQ(kernel.table(45).size(), 2u);
}

TEST_F(RuleFiles, PipeRuleReaderCodes) {
  Rule* r = nullptr;
  int n = 0;
  EXPECT_EQ(fw_recebe_pipes_rules(&r, &n), 0);  // missing
  root.write(kPipeRuleFile, "");
  EXPECT_EQ(fw_recebe_pipes_rules(&r, &n), 0);
  // The length is passed explicitly because the bytes contain NULs, at which a plain C string
  // would end.
  root.write(kPipeRuleFile, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  EXPECT_EQ(fw_recebe_pipes_rules(&r, &n), -4);  // cut stream
  // A directory under the file's name makes reading fail for any user, which permission bits would
  // not do for root.
  std::filesystem::remove(root / kPipeRuleFile);
  std::filesystem::create_directories(root / kPipeRuleFile);
  EXPECT_EQ(fw_recebe_pipes_rules(&r, &n), -4);  // a directory cannot be read
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(n, 0);
}

}  // namespace
