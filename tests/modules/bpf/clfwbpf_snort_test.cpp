// The signature rule lines and the IDS filters made from the rule files of a
// sandbox root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>

#include "modules/bpf/clfwbpf_snort.h"
#include "records/libera.h"
#include "support/testroot.h"

namespace {

// Pairs the init and clear calls of a signature so that its strings are released even when an
// assertion leaves the test early. Copying is forbidden because two copies would clear the same
// strings.
struct Sig {
  clfwbpf_snort_signature s;
  Sig() { init_snort_signature(&s); }
  ~Sig() { clear_snort_signature(&s); }
  Sig(const Sig&) = delete;
  Sig& operator=(const Sig&) = delete;
};

// Turns a null field into a printable word, so that fields are compared by content and a null on
// both sides counts as equal.
std::string text(const char* p) { return p != nullptr ? p : "(none)"; }

// One rule line and what the parser should make of it. A null fixed_ip means that neither address
// is a literal one, as with any or a $ variable.
struct LineCase {
  const char* line;
  vku32 sid;
  int proto;
  int direction;
  int flow;
  const char* sport;
  const char* dport;
  const char* fixed_ip;
  int fixed_src;
  int revert;
};

// Shared by the line tests and the file tests. It runs from $EXTERNAL_NET to $HOME_NET, the form
// for which revert_addrs is expected to be 1.
constexpr const char* kWebRule = "alert tcp $EXTERNAL_NET any -> $HOME_NET 80 (msg:\"X\"; sid:1000; classtype:web;)";

// The rows also cover layout: the words of flow may come in either order, and blanks around a
// value, as in "sid: 10 ;", or between header fields are ignored. A flow that names no side, or no
// flow at all, is not the same row: the lines without the option expect BPF_FLOW_BOTH.
const LineCase kLines[] = {
    {kWebRule, 1000, BPFP_TCP, CLFWBPF_SNORT_DIR_UNI, BPF_FLOW_BOTH, "any", "80", nullptr, 0, 1},
    // A rule disabled with "# " is still read.
    {"# alert tcp $EXTERNAL_NET any -> $HOME_NET 80 (msg:\"X\"; sid:1000; classtype:web;)", 1000, BPFP_TCP,
     CLFWBPF_SNORT_DIR_UNI, BPF_FLOW_BOTH, "any", "80", nullptr, 0, 1},
    {"alert tcp 10.0.0.1 any <> any any (msg:\"b\"; sid:7;)", 7, BPFP_TCP, CLFWBPF_SNORT_DIR_BI, BPF_FLOW_BOTH, "any",
     "any", "10.0.0.1", 1, 0},
    // Only the first literal address is kept; a literal destination first.
    {"alert udp any 53 -> [10.0.0.0/8,192.168.0.1] any (msg:\"d\"; sid:8;)", 8, BPFP_UDP, CLFWBPF_SNORT_DIR_UNI,
     BPF_FLOW_BOTH, "53", "any", "[10.0.0.0/8,192.168.0.1]", 0, 0},
    {"alert tcp any any -> any any (msg:\"f\"; flow:established,to_client; sid:9;)", 9, BPFP_TCP, CLFWBPF_SNORT_DIR_UNI,
     BPF_FLOW_TO_CLIENT, "any", "any", nullptr, 0, 0},
    {"alert ip any any -> any any (msg:\"f\";flow: to_server,established; sid: 10 ;)", 10, BPFP_IP,
     CLFWBPF_SNORT_DIR_UNI, BPF_FLOW_TO_SERVER, "any", "any", nullptr, 0, 0},
    {"alert icmp   any  any ->  any any   ( msg:\"spaces\"; sid:11; )  ", 11, BPFP_ICMP, CLFWBPF_SNORT_DIR_UNI,
     BPF_FLOW_BOTH, "any", "any", nullptr, 0, 0},
};

struct Refused {
  const char* line;
  int code;
};

// Neighbouring rows separate codes that are easily confused. The number 4294967296 is 2 to the
// 32nd, one more than a 32-bit sid can hold. "icmp6" is refused for its length, while "sctp" has a
// possible length but is not a known protocol; likewise "-->" is too long for a direction and "=>"
// only has the wrong characters. An option needs its closing semicolon, so "sid:5)" counts as a
// bad sid.
const Refused kRefused[] = {
    {"alert tcp any any -> any any (msg:\"zero\"; sid:0;)", SNORT_BAD_SID},
    {"alert tcp any any -> any any (msg:\"none\";)", SNORT_BAD_SID},
    {"alert tcp any any -> any any (msg:\"long\"; sid:12345678901;)", SNORT_BAD_SID},
    {"alert tcp any any -> any any (msg:\"wide\"; sid:4294967296;)", SNORT_BAD_SID},
    {"alert tcp any any -> any any (msg:\"open\"; sid:5)", SNORT_BAD_SID},
    {"alert icmp6 any any -> any any (msg:\"v6\"; sid:5;)", SNORT_BAD_PROTO_LEN},
    {"alert sctp any any -> any any (msg:\"p\"; sid:5;)", SNORT_BAD_PROTO},
    {"alert tcp any any => any any (msg:\"p\"; sid:5;)", SNORT_BAD_DIR},
    {"alert tcp any any --> any any (msg:\"p\"; sid:5;)", SNORT_BAD_DIR_LEN},
    {"alert tcp any any -> any", SNORT_SHORT_HEADER},
    {"", SNORT_SHORT_HEADER},
    {"#", SNORT_SHORT_HEADER},
    {"alert tcp any any -> any any", SNORT_BAD_OPTIONS},
    {"alert tcp any any -> any any msg:\"p\"; sid:5;", SNORT_BAD_OPTIONS},
    {"alert tcp any any -> any any (msg:\"p\"; sid:5;", SNORT_BAD_OPTIONS},
    {"alert tcp any any -> any any (msg:\"p\"; sid:5; flow:to_server)", SNORT_BAD_FLOW},
};

TEST(SnortRuleLine, HeaderFieldsAndOptions) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.line);
    // A new signature for each line, so no field can be left over from the line before.
    Sig sig;
    ASSERT_EQ(parse_snort_rule(c.line, &sig.s), 0);
    EXPECT_EQ(sig.s.sid, c.sid);
    EXPECT_EQ(sig.s.proto, c.proto);
    EXPECT_EQ(sig.s.direction, c.direction);
    EXPECT_EQ(sig.s.flow, c.flow);
    EXPECT_EQ(text(sig.s.sport), c.sport);
    EXPECT_EQ(text(sig.s.dport), c.dport);
    EXPECT_EQ(text(sig.s.fixed_ip), text(c.fixed_ip));
    EXPECT_EQ(static_cast<int>(sig.s.fixed_ip_src), c.fixed_src);
    EXPECT_EQ(static_cast<int>(sig.s.revert_addrs), c.revert);
  }
}

TEST(SnortRuleLine, RefusedLinesGiveTheirCodes) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.line);
    Sig sig;
    EXPECT_EQ(parse_snort_rule(c.line, &sig.s), c.code);
  }
}

// The plain parser leaves ref null even when the line has a reference; the other one fills it, and
// then also refuses a reference without a closing semicolon. The options are the text between the
// parentheses, without them.
TEST(SnortRuleLine, ReferenceOnlyWhenAskedAndOptionsFoundAnywhere) {
  const char* line = "alert tcp any any -> any 80 (msg:\"r\"; reference:url,example.org/a; sid:3;)";
  Sig a;
  ASSERT_EQ(parse_snort_rule(line, &a.s), 0);
  EXPECT_EQ(a.s.ref, nullptr);
  EXPECT_STREQ(a.s.options, "msg:\"r\"; reference:url,example.org/a; sid:3;");
  Sig b;
  ASSERT_EQ(parse_snort_rule_with_ref(line, &b.s), 0);
  EXPECT_STREQ(b.s.ref, "url,example.org/a");
  EXPECT_EQ(parse_snort_rule_with_ref("alert tcp any any -> any 80 (msg:\"r\"; sid:3; reference:x)", &b.s),
            SNORT_BAD_REF);
  // The parser with no checks takes a rule without sid.
  EXPECT_EQ(__parse_snort_rule("alert tcp any any -> any 80 (msg:\"r\";)", &b.s, 0), 0);

  // The search gives offsets into the options: begin is just after the field's name and end is at
  // its semicolon, so end - begin is the length of the value.
  size_t begin = 0, end = 0;
  const char* opts = "msg:\"a;b\"; classtype:web;";
  ASSERT_EQ(snort_find_options_field(opts, "classtype:", &begin, &end), 0);
  EXPECT_EQ(std::string(opts + begin, end - begin), "web");
  ASSERT_EQ(snort_find_options_field(opts, "msg:", &begin, &end), 0);
  // The value ends at the first semicolon, even one inside quotes, so "a;b" is cut to a quote and
  // the letter a.
  EXPECT_EQ(std::string(opts + begin, end - begin), "\"a");
  EXPECT_EQ(snort_find_options_field(opts, "sid:", &begin, &end), 1);
  // The field is there but no semicolon closes it, which gives 2; a field that is absent gives 1.
  EXPECT_EQ(snort_find_options_field("msg:\"x\"", "msg:", &begin, &end), 2);

  EXPECT_STREQ(clfwbpf_get_proto_string(BPFP_ICMP), "icmp");
  EXPECT_EQ(clfwbpf_get_proto_string(BPFP_N_PROTOS), nullptr);
  // The first four bytes of MD5("web"), little-endian.
  EXPECT_EQ(snort_gen_id_from_name("web", 3), 3970262821u);
}

// ---- the loader

struct Filters {
  clfwbpf_ids_filter* f = nullptr;
  int n = 0;
  ~Filters() { libera_ids_filters(&f, &n); }
  int load() { return clfwbpf_load_ids_filters(&f, &n); }
  std::map<vku32, const clfwbpf_ids_filter*> by_id() const {
    std::map<vku32, const clfwbpf_ids_filter*> m;
    // Filters with the same id would share one place in the map, so comparing its size with n
    // shows whether the ids are distinct.
    for (int i = 0; i < n; ++i) m[f[i].id] = &f[i];
    return m;
  }
};

// The first file gives 1000, the disabled 1001 and 1002; its lines with sid 0 and with icmp6 are
// skipped without harm to the others. With 2000 and 3000 from the other two files that makes five.
// Lines may end in CR LF.
TEST(SnortRuleFiles, OneFilterPerRuleWithItsFileAsGroup) {
  TestRoot root;
  root.write("/etc/snort/rules/web.rules",
             std::string("# a comment line\n\n") + kWebRule +
                 "\n"
                 "# alert tcp any any -> any 8080 (msg:\"off\"; sid:1001; reference:url,example.org/x;)\n"
                 "alert tcp any any -> any any (msg:\"zero\"; sid:0;)\n"
                 "alert icmp6 any any -> any any (msg:\"v6\"; sid:1003;)\r\n"
                 "alert tcp any any -> any 443 (msg:\"tc\"; flow:established,to_client; sid:1002;)\r\n");
  // A file is read whatever its extension, and its last line needs no newline. Only the last
  // extension is taken off for the group name, so this one belongs to "web.rules" and not to
  // "web".
  root.write("/etc/snort/rules/web.rules.old", "alert udp any any -> any 53 (msg:\"old\"; sid:2000;)");
  // Directories are searched to any depth shown here, but the group comes from the file name
  // alone: "sub".
  root.write("/etc/snort/rules/deep/er/sub.rules", "alert ip any any -> any any (msg:\"deep\"; sid:3000;)\n");
  Filters got;
  ASSERT_EQ(got.load(), 0);
  auto m = got.by_id();
  ASSERT_EQ(got.n, 5);
  ASSERT_EQ(m.size(), 5u);

  const clfwbpf_ids_filter& x = *m.at(1000);
  EXPECT_STREQ(x.name, "\"X\"");
  EXPECT_EQ(x.proto, BPFP_TCP);
  EXPECT_EQ(x.flow, BPF_FLOW_BOTH);
  EXPECT_STREQ(x.src_port, "any");
  EXPECT_STREQ(x.dst_port, "80");
  EXPECT_EQ(x.id_group, snort_gen_id_from_name("web", 3));
  // Group and class agree only because the file and the classtype are both called web; each number
  // is made from its own name. A rule without a classtype gets class 0, as 1001 shows below.
  EXPECT_EQ(x.id_class, snort_gen_id_from_name("web", 3));
  EXPECT_EQ(x.concat, 1);
  EXPECT_EQ(x.n_ops, 0);
  EXPECT_EQ(x.ops, nullptr);

  EXPECT_STREQ(m.at(1001)->ref_url, "url,example.org/x");
  EXPECT_EQ(m.at(1001)->id_class, 0u);
  EXPECT_EQ(m.at(1002)->flow, BPF_FLOW_TO_CLIENT);
  EXPECT_STREQ(m.at(1002)->dst_port, "443");
  EXPECT_EQ(m.at(2000)->id_group, 2218482120u);  // "web.rules"
  EXPECT_EQ(m.at(2000)->proto, BPFP_UDP);
  EXPECT_EQ(m.at(3000)->id_group, 1054632074u);  // "sub"
}

// In b.rules the rule without a msg is the second of three, and neither the one before it nor the
// one after it is kept. The sid in c.rules has no semicolon after it, and that file gives nothing
// either. Only the two filters of a.rules remain.
TEST(SnortRuleFiles, ARuleWithoutMessageVoidsOnlyItsOwnFile) {
  TestRoot root;
  root.write("/etc/snort/rules/a.rules",
             "alert tcp any any -> any 1 (msg:\"kept\"; sid:1;)\n"
             "alert tcp any any -> any 2 (msg:\"kept too\"; sid:2;)\n");
  root.write("/etc/snort/rules/b.rules",
             "alert tcp any any -> any 3 (msg:\"before\"; sid:3;)\n"
             "alert tcp any any -> any 4 (sid:4;)\n"
             "alert tcp any any -> any 5 (msg:\"after\"; sid:5;)\n");
  root.write("/etc/snort/rules/c.rules", "alert tcp any any -> any 6 (msg:\"cut; sid:6)\n");
  Filters got;
  ASSERT_EQ(got.load(), 0);
  auto m = got.by_id();
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.count(1) && m.count(2));
}

// A message of 300 characters is cut to 127 and a port of 50 to 31, and the filter is still kept.
// The line with 9000 characters of content is dropped whole, and reading goes on properly with the
// next line, as sid 3 shows.
TEST(SnortRuleFiles, LongTextsAreCutAndLongLinesSkipped) {
  TestRoot root;
  const std::string msg(300, 'm'), port(50, '1');
  root.write("/etc/snort/rules/long.rules", "alert tcp any " + port + " -> any any (msg:" + msg + "; sid:1;)\n" +
                                                "alert tcp any any -> any any (msg:\"x\"; sid:2; content:\"" +
                                                std::string(9000, 'a') + "\";)\n" +
                                                "alert tcp any any -> any any (msg:\"after\"; sid:3;)\n");
  Filters got;
  ASSERT_EQ(got.load(), 0);
  auto m = got.by_id();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(std::string(m.at(1)->name), msg.substr(0, 127));
  EXPECT_EQ(std::string(m.at(1)->src_port), port.substr(0, 31));
  EXPECT_TRUE(m.count(3));
}

// Checking the last of the 450 entries shows that the earlier growth of the array kept both the
// order and the contents.
TEST(SnortRuleFiles, ManyRulesGrowTheArrayAndAFifoIsNotRead) {
  TestRoot root;
  std::string rules;
  for (int i = 1; i <= 450; ++i)
    rules += "alert tcp any any -> any any (msg:\"r" + std::to_string(i) + "\"; sid:" + std::to_string(i) + ";)\n";
  root.write("/etc/snort/rules/many.rules", rules);
  // Opening a FIFO for reading normally blocks until someone writes to it, so a loader that
  // treated it as a rule file would hang here.
  ASSERT_EQ(mkfifo((root / "/etc/snort/rules/pipe.rules").c_str(), 0600), 0);
  Filters got;
  ASSERT_EQ(got.load(), 0);
  ASSERT_EQ(got.n, 450);
  EXPECT_EQ(got.f[449].id, 450u);
  EXPECT_STREQ(got.f[449].name, "\"r450\"");
}

TEST(SnortRuleFiles, NoRuleDirectoryIsAFailure) {
  TestRoot root;
  Filters got;
  EXPECT_EQ(got.load(), CLFWBPF_SNORT_NO_DIR);
  EXPECT_EQ(got.f, nullptr);
  // An existing directory without rules is a success with no filters; only a missing one is a
  // failure.
  root.write("/etc/snort/rules/.keep", "");
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(got.n, 0);
}

}  // namespace
