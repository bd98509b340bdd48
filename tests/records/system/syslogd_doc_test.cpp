// The remote syslog hosts and external agent documents; the hosts read from
// a document are checked as forwarding rules by the real rsyslogd.
#include "records/system/syslogd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/testroot.h"
#include "sysdoc_support.h"

namespace {

// Tests the documents for the remote syslog hosts and for an external agent's name and status,
// feeding the readers hand-built text as well as text from the matching writers. syslog_doc builds
// the small host documents and leaves the proxy element out when proxy is null. Hosts that survive
// a round trip go through vksyslog_format, and the resulting rules are handed to rsyslogd to
// check. After a refusal the tests also look at what is left in the caller's buffers.
std::string syslog_doc(const std::string& remote, const char* proxy) {
  std::string d = "<data><syslogd><remote_host>" + remote + "</remote_host>";
  if (proxy != nullptr)
    d += std::string("<remote_host_www_proxy_messages>") + proxy + "</remote_host_www_proxy_messages>";
  return d + "</syslogd></data>";
}

TEST(SyslogdDoc, ReaderFillsSlotsZeroOneAndTwo) {
  struct Case {
    const char* what;
    std::string doc;
    // A negative len means the size of doc; the empty input passes 0 explicitly.
    int len;
    int rc;
    // Expected text of each slot after the call, checked for refusals too: without proxy hosts the
    // result is -5, yet slots 0 and 1 are already filled and the rest are emptied. The entry "127"
    // is a marker for 127 times 'h', what remains of the 130-character list.
    const char* slots[VKSYSLOG_LOCALMAX];
  } cases[] = {
      {"two hosts for local0 and local1", syslog_doc("a;b", "p"), -1, 0, {"a;b", "a;b", "p", "", "", "", "", ""}},
      {"empty input keeps the table", "", 0, 0, {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"}},
      {"no proxy hosts: the first two slots stay",
       syslog_doc("a", nullptr),
       -1,
       -5,
       {"a", "a", "", "", "", "", "", ""}},
      {"no hosts", "<data><syslogd/></data>", -1, -5, {"", "", "", "", "", "", "", ""}},
      {"a 130-character list is cut",
       syslog_doc(std::string(130, 'h'), ""),
       -1,
       0,
       {"127", "127", "", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    vksyslog_conf conf{};
    // Every slot starts with its own text, so a slot the reader cleared differs from one it never
    // touched.
    for (int f = 0; f < VKSYSLOG_LOCALMAX; f++) std::snprintf(conf.host[f], VKSYSLOG_SLOT_SIZE, "k%d", f);
    int len = c.len < 0 ? doc_len(c.doc) : c.len;
    EXPECT_EQ(desempacota_syslogd(c.doc.c_str(), len, &conf), c.rc) << c.what;
    for (int f = 0; f < VKSYSLOG_LOCALMAX; f++) {
      if (std::strcmp(c.slots[f], "127") == 0) {
        EXPECT_EQ(std::string(conf.host[f]), std::string(127, 'h')) << c.what;
      } else {
        EXPECT_STREQ(conf.host[f], c.slots[f]) << c.what << " slot " << f;
      }
    }
  }
}

TEST(SyslogdDoc, PackedHostsRoundTripAndRsyslogAcceptsTheirRules) {
  vksyslog_conf conf{};
  std::strcpy(conf.host[VKSYSLOG_LOCAL0], "log-a.example;@10.0.0.9:1514");
  std::strcpy(conf.host[VKSYSLOG_LOCAL2], "[fd00::1]:514");
  std::strcpy(conf.host[VKSYSLOG_LOCAL5], "not-carried");
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_syslogd(&text, &len, &conf), 0);
  std::string doc = take_text(text, len);
  expect_sound_doc(doc);
  EXPECT_EQ(doc.find("not-carried"), std::string::npos);

  vksyslog_conf back{};
  ASSERT_EQ(desempacota_syslogd(doc.c_str(), doc_len(doc), &back), 0);
  std::string rules;
  ASSERT_EQ(vksyslog_format(&back, &rules), 0);
  EXPECT_EQ(rules,
            "local1.*\t@127.0.0.1;RSYSLOG_ForwardFormat\n"
            "local0.*\t@log-a.example;RSYSLOG_ForwardFormat\n"
            "local0.*\t@@10.0.0.9:1514;RSYSLOG_ForwardFormat\n"
            "local1.*\t@log-a.example;RSYSLOG_ForwardFormat\n"
            "local1.*\t@@10.0.0.9:1514;RSYSLOG_ForwardFormat\n"
            "local2.*\t@[fd00::1]:514;RSYSLOG_ForwardFormat\n");
  TestRoot root;
  root.write("/fwd.conf", rules);
  root.write("/main.conf", "$IncludeConfig " + (root / "/fwd.conf") + "\n");
  std::string out;
  // With -N1 rsyslogd only checks the configuration and exits, so nothing is forwarded.
  EXPECT_EQ(run_tool({"/usr/sbin/rsyslogd", "-N1", "-f", root / "/main.conf"}, &out), 0) << rules;

  // A host text carrying a line break, also as a character reference, is
  // read as stored, but no forwarding rule is ever written from it.
  for (const char* bad : {"a&#10;local5.* /tmp/x", "a\nlocal5.* /tmp/x", "a b"}) {
    std::string d = syslog_doc(bad, "p");
    vksyslog_conf c{};
    ASSERT_EQ(desempacota_syslogd(d.c_str(), doc_len(d), &c), 0) << bad;
    EXPECT_NE(std::string(c.host[0]), "") << bad;
    // rules still holds text from the successful call above on the first pass, so the empty string
    // expected next shows that the formatter clears its output when it refuses.
    EXPECT_EQ(vksyslog_format(&c, &rules), -3) << bad;
    EXPECT_EQ(rules, "") << bad;
  }

  EXPECT_EQ(empacota_syslogd(&text, &len, nullptr), -3);
  EXPECT_EQ(empacota_syslogd(nullptr, &len, &conf), -3);
}

TEST(AgentDocs, NameAndStatus) {
  char* text = nullptr;
  int len = 0;
  const std::string forty(40, 'n');
  ASSERT_EQ(empacota_nome_agente_ex(&text, &len, forty.c_str()), 0);
  std::string doc = take_text(text, len);
  expect_sound_doc(doc);
  char name[VK_AGENT_NAME_SIZE] = "given";
  ASSERT_EQ(desempacota_nome_agente_ex(doc.c_str(), doc_len(doc), name), 0);
  // The 40-character name comes back as its first 36 characters, over the text that was in the
  // buffer.
  EXPECT_EQ(std::string(name), forty.substr(0, 36));
  std::strcpy(name, "given");
  EXPECT_EQ(desempacota_nome_agente_ex("<data/>", 7, name), -5);
  EXPECT_STREQ(name, "given");

  // The largest 32-bit unsigned value would not survive a reader or writer that went through a
  // signed 32-bit number.
  ASSERT_EQ(empacota_status_ag_ex(&text, &len, 4294967295u), 0);
  doc = take_text(text, len);
  expect_sound_doc(doc);
  vku32 status = 0;
  ASSERT_EQ(desempacota_status_ag_ex(doc.c_str(), doc_len(doc), &status), 0);
  EXPECT_EQ(status, 4294967295u);
  // A known value before the refused read shows that a status which is no number leaves the
  // caller's variable alone.
  status = 7;
  const std::string bad = "<data><agente_ex_status>x</agente_ex_status></data>";
  EXPECT_EQ(desempacota_status_ag_ex(bad.c_str(), doc_len(bad), &status), -2);
  EXPECT_EQ(status, 7u);
  EXPECT_EQ(empacota_status_ag_ex(nullptr, &len, 1), -3);
  EXPECT_EQ(empacota_nome_agente_ex(&text, nullptr, "a"), -3);
}

}  // namespace
