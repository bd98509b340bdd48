// The parameters file, the apply of numbered parameters and the mail client's
// file, in a fresh root with the kernel stand-in on its real socket and real
// child processes as the daemons; what is written is checked with gzip,
// xmllint and msmtp.
#include "store/params/clfwparam.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/daemon_recorder.h"
#include "kernel/kernelstandin.h"
#include "ledger/ledgerstandin.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/kernel/fwclcarg.h"
#include "support/testroot.h"

namespace {

const std::string kParams = "/vekmar/config/firewall/parametros-600.fw";
const std::string kSmtp = "/vekmar/config/firewall/msmtp.config";

using ParamPtr = std::unique_ptr<parametro_reg, decltype(&std::free)>;

// The reader hands back a heap record that the caller must free, so it goes straight into a
// pointer whose deleter is std::free. gtest's ASSERT macros need a void function, hence EXPECT
// here; a failed read yields a null pointer, which callers that dereference the result at once do
// not check.
ParamPtr read_params() {
  parametro_reg* p = nullptr;
  EXPECT_EQ(fw_recebe_par(&p), 0);
  return ParamPtr(p, std::free);
}

class Params : public ::testing::Test {
 protected:
  void SetUp() override {
    root.write("/vekmar/config/firewall/.keep", "");
    ASSERT_EQ(kernel.start(root.path()), 0) << std::strerror(errno);
    for (const char* d : {"fwpersonad", "fwresolvd", "fweventd", "fwlogqueryd", "fwsigmatchd"})
      daemons.emplace(d, std::make_unique<DaemonRecorder>(d));
  }
  void TearDown() override {
    fw_close();
    kernel.stop();
  }
  // Every daemon's signals since the last look, the silent ones left out.
  std::map<std::string, std::set<int>> signals() {
    std::map<std::string, std::set<int>> out;
    // Taking a recorder's signals also empties it, so a bare call to signals() discards what
    // earlier steps caused. Daemons with an empty set are left out, which lets a test compare with
    // Sigs{} to say that nobody heard. Repeats of one signal collapse in the set.
    for (auto& [name, d] : daemons)
      if (auto s = d->take(); !s.empty()) out[name] = s;
    return out;
  }
  std::vector<vku8> kernel_value(int num) {
    auto v = kernel.parameter(num);
    return v ? *v : std::vector<vku8>{};
  }
  bool exists(const std::string& sys) {
    struct stat st;
    return stat((root / sys).c_str(), &st) == 0;
  }

  TestRoot root;
  KernelStandIn kernel;
  std::map<std::string, std::unique_ptr<DaemonRecorder>> daemons;
};

using Sigs = std::map<std::string, std::set<int>>;
// Shared by the parameters that concern logging: the syslog switch, the event actions, the queues
// and the mail settings all expect exactly this set, two daemons by SIGHUP and one by SIGPWR.
const Sigs kLogRefresh = {{"fweventd", {SIGHUP}}, {"fwlogqueryd", {SIGHUP}}, {"fwsigmatchd", {SIGPWR}}};

TEST_F(Params, DefaultsComeBackOnEveryReadUntilASave) {
  // The second pass proves that the first read neither left a file behind nor changed what the
  // next one sees.
  for (int i = 0; i < 2; i++) {
    ParamPtr p = read_params();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->max_timestamp_tcp, 900u);
    EXPECT_EQ(p->max_timestamp_udp, 180u);
    EXPECT_EQ(p->max_timestamp_fqdn, 1800u);
    EXPECT_EQ(p->algs, 0xFFFFFFFFu);
    EXPECT_EQ(p->timeout_interface, 600);
    EXPECT_FLOAT_EQ(p->max_size_eve, 200.0f);
    for (vku16 sw : {p->suporte_ftp, p->suporte_real_audio, p->suporte_rtsp, p->suporte_pptp, p->suporte_h323,
                     p->suporte_msn, p->suporte_sip, p->suporte_dce_rpc})
      EXPECT_EQ(sw, 1);
    // Two actions, 319 and 320, start at 0 and the others at 1. The event actions row of the apply
    // table relies on the same default when it expects acoes[319] to stay 0.
    for (int m = 0; m < PARAM_N_ACOES; m++) EXPECT_EQ(p->acoes[m], (m == 319 || m == 320) ? 0 : 1) << m;
    EXPECT_EQ(p->log_remoto_ent[0], '\0');
  }
  EXPECT_FALSE(exists(kParams));
}

TEST_F(Params, DamagedFilesGiveTheReadersCodeAndNoRecord) {
  std::string doc = "not a document <";
  // Four zero bytes are a complete length prefix announcing a document of 0 bytes, so the length
  // is accepted and it is the parse that fails, with the same -11 as for text that is not the
  // document.
  std::string len(4, '\0');
  // The codes tell the stages of a read apart: -2 for the decompression, -3 for the length, -11
  // for the document. The last three rows are not compressed at all and still get past the first
  // stage. Four 0xff bytes read as a length of -1, while 0x10 is 16, exactly the size of the text
  // that follows.
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
  } cases[] = {
      {"gzip cut short", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab", -2},
      {"negative length", std::string("\xff\xff\xff\xff", 4), -3},
      {"not the parameters document", std::string("\x10\0\0\0", 4) + doc, -11},
      {"empty document", len, -11},
  };
  for (const Case& c : cases) {
    root.write(kParams, c.bytes);
    // Starting from a non-null junk pointer shows that the reader itself clears the output when it
    // fails; a null start would hide a reader that leaves it untouched.
    parametro_reg* p = reinterpret_cast<parametro_reg*>(0x1);
    EXPECT_EQ(fw_recebe_par(&p), c.rc) << c.what;
    EXPECT_EQ(p, nullptr) << c.what;
    // An apply over an unreadable file changes nothing and says so.
    parametro_reg rec;
    fw_par_defaults(&rec);
    EXPECT_EQ(fw_envia_par(&rec, 0, 4, 0), FW_PAR_UNREADABLE) << c.what;
    EXPECT_EQ(root.read(kParams), c.bytes) << c.what;
  }
}

TEST_F(Params, SavedFileIsAGzipContainerOfTheDocumentReadByOtherDaemons) {
  parametro_reg rec;
  fw_par_defaults(&rec);
  rec.max_day_log = 30;
  // The ampersand and the angle brackets have to be escaped in the XML and restored on reading, or
  // the xmllint check or the final comparison fails.
  std::strcpy(rec.path, "/var/snmp & <co>");
  // Two applies with different numbers follow each other on one file, so the second save has to
  // keep what the first one stored; both changed fields are checked at the end.
  ASSERT_EQ(fw_envia_par(&rec, 0, 4, 0), 0);
  ASSERT_EQ(fw_envia_par(&rec, 0, 63, 0), 0);

  const std::string file = root / kParams;
  EXPECT_EQ(run_tool({"gzip", "-t", file}), 0);
  std::string payload;
  ASSERT_EQ(run_tool({"gzip", "-dc", file}, &payload), 0);
  ASSERT_GT(payload.size(), 4u);
  // Once decompressed, the file is a 4-byte signed length in the machine's byte order followed by
  // the document. The length does not count itself: a 16-byte document makes a payload of 20 bytes
  // and a prefix of 16.
  vki32 len = 0;
  std::memcpy(&len, payload.data(), 4);
  EXPECT_EQ(static_cast<size_t>(len), payload.size() - 4);
  std::string doc = payload.substr(4);
  EXPECT_EQ(run_tool({"xmllint", "--noout", "-"}, nullptr, &doc), 0);

  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Owner root may write, the daemon group may only read and others get nothing. Creating a file
  // with this owner and group means the suite has to run as root.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 1u);  // daemon
  EXPECT_FALSE(exists("/vekmar/config/firewall/parametros.temp"));

  ParamPtr p = read_params();
  EXPECT_EQ(p->max_day_log, 30);
  EXPECT_STREQ(p->path, "/var/snmp & <co>");
  EXPECT_EQ(p->max_timestamp_tcp, 900u);  // the defaults of the other fields were saved with it
}

// Each number's whole effect: what the kernel got, what was stored, which
// daemons heard of it.
TEST_F(Params, ApplyTableSendsStoresAndSignalsAsEachParameterNeeds) {
  // What goes to the kernel and what is stored are checked apart because they can differ. A TCP
  // timeout of 10 is sent as 10 but stored as 15, a UDP timeout of 3 is sent as 3 but stored as 5,
  // and a TCP timeout of 20 is the same in both places. The setters and checks are lambdas without
  // captures, so they fit plain function pointers.
  struct Case {
    const char* what;
    int num;
    void (*set)(parametro_reg*);
    bool kernel;
    // Only a prefix is compared, so a row for a large value, such as the action array, needs just
    // the bytes it cares about. Numbers are written in little-endian order: 20 is {20, 0, 0, 0}.
    std::vector<vku8> kernel_bytes;  // the value's first bytes as sent
    bool (*stored)(const parametro_reg*);
    Sigs sigs;
  } cases[] = {
      {"tcp timeout below the floor",
       1,
       [](parametro_reg* p) { p->max_timestamp_tcp = 10; },
       true,
       {10, 0, 0, 0},
       [](const parametro_reg* p) { return p->max_timestamp_tcp == 15; },
       {{"fwpersonad", {SIGWINCH}}}},
      {"tcp timeout above it",
       1,
       [](parametro_reg* p) { p->max_timestamp_tcp = 20; },
       true,
       {20, 0, 0, 0},
       [](const parametro_reg* p) { return p->max_timestamp_tcp == 20; },
       {{"fwpersonad", {SIGWINCH}}}},
      {"udp timeout below the floor",
       2,
       [](parametro_reg* p) { p->max_timestamp_udp = 3; },
       true,
       {3, 0, 0, 0},
       [](const parametro_reg* p) { return p->max_timestamp_udp == 5; },
       {{"fwpersonad", {SIGWINCH}}}},
      {"syslog switch",
       3,
       [](parametro_reg* p) { p->loga_syslog = 1; },
       false,
       {},
       [](const parametro_reg* p) { return p->loga_syslog == 1; },
       kLogRefresh},
      {"ftp support",
       5,
       [](parametro_reg* p) { p->suporte_ftp = 0; },
       true,
       {0, 0},
       [](const parametro_reg* p) { return p->suporte_ftp == 0; },
       {}},
      {"external interface",
       15,
       [](parametro_reg* p) { std::strcpy(p->interface_ext.if_name, "eth9"); },
       true,
       {'e', 't', 'h', '9', 0},
       [](const parametro_reg* p) { return std::strcmp(p->interface_ext.if_name, "eth9") == 0; },
       {}},
      {"interface timeout, stored only",
       22,
       [](parametro_reg* p) { p->timeout_interface = 1200; },
       false,
       {},
       [](const parametro_reg* p) { return p->timeout_interface == 1200; },
       {}},
      {"event actions",
       60,
       [](parametro_reg* p) { p->acoes[0] = 7; },
       true,
       {7, 1, 1},
       [](const parametro_reg* p) { return p->acoes[0] == 7 && p->acoes[319] == 0; },
       kLogRefresh},
      {"queues",
       71,
       [](parametro_reg* p) { p->num_ips_queues = 4; },
       true,
       {4, 0, 0, 0},
       [](const parametro_reg* p) { return p->num_ips_queues == 4; },
       kLogRefresh},
      {"fqdn timeout",
       73,
       [](parametro_reg* p) { p->max_timestamp_fqdn = 60; },
       false,
       {},
       [](const parametro_reg* p) { return p->max_timestamp_fqdn == 60; },
       {{"fwresolvd", {SIGUSR2}}}},
      {"dns proxy",
       74,
       [](parametro_reg* p) { p->enable_dns_proxy = 1; },
       true,
       {1, 0},
       [](const parametro_reg* p) { return p->enable_dns_proxy == 1; },
       {}},
  };
  for (const Case& c : cases) {
    parametro_reg rec;
    fw_par_defaults(&rec);
    c.set(&rec);
    kernel.clear_requests();
    EXPECT_EQ(fw_envia_par(&rec, 0, c.num, 0), 0) << c.what;
    auto sent = kernel.requests_of(FW_IOC_PARAMETRO);
    // This also catches a parameter sent twice, or one that should only be stored reaching the
    // kernel.
    ASSERT_EQ(sent.size(), c.kernel ? 1u : 0u) << c.what;
    if (c.kernel) {
      std::vector<vku8> v = kernel_value(c.num);
      ASSERT_GE(v.size(), c.kernel_bytes.size()) << c.what;
      EXPECT_EQ(std::vector<vku8>(v.begin(), v.begin() + static_cast<long>(c.kernel_bytes.size())), c.kernel_bytes)
          << c.what;
    }
    // The temporary owner lives until the end of the full expression, so the raw pointer stays
    // valid while the check runs.
    EXPECT_TRUE(c.stored(read_params().get())) << c.what;
    EXPECT_EQ(signals(), c.sigs) << c.what;
  }
}

TEST_F(Params, KernelRefusalStillSavesButSilencesTheDaemons) {
  parametro_reg rec;
  fw_par_defaults(&rec);
  rec.num_ips_queues = 3;
  // Number 71 normally signals all the log daemons, so their silence here comes from the refusal
  // alone. The kernel's -1 is passed on to the caller, yet the new queue count is already in the
  // file.
  kernel.fail(FW_IOC_PARAMETRO, -1, EPERM);
  EXPECT_EQ(fw_envia_par(&rec, 0, 71, 0), -1);
  EXPECT_EQ(read_params()->num_ips_queues, 3u);
  EXPECT_EQ(signals(), Sigs{});
}

// A save under the administrator's lock is recorded in the change log; one
// that fwledgerd refuses is still stored but reported, and no daemon hears.
TEST_F(Params, SavesAreRecordedUnderTheLock) {
  LedgerStandIn ledger;
  ASSERT_EQ(ledger.start(root.path()), 0);
  vku32 lock = 0;
  // The lock number obtained here is the apply's last argument. The other tests pass 0 and succeed
  // without a ledger running; a real number makes the save go through the change log.
  ASSERT_EQ(confl_get_lock_ex(&lock, "admin", -1), 0);
  parametro_reg rec;
  fw_par_defaults(&rec);
  rec.max_timestamp_tcp = 600;
  EXPECT_EQ(fw_envia_par(&rec, 0, 1, static_cast<int>(lock)), 0);
  EXPECT_EQ(signals(), (Sigs{{"fwpersonad", {SIGWINCH}}}));
  ConfLogCtx ctx;
  ASSERT_EQ(confl_open(&ctx, CONFL_OPEN_READ), 0);
  ConfLReg r;
  ASSERT_EQ(confl_get_next(&ctx, &r), 0);
  EXPECT_TRUE(confl_set_has(r.confs, CONFL_PARAMETERS));
  EXPECT_STREQ(r.userName, "admin");
  confl_close(&ctx);

  rec.max_timestamp_tcp = 700;
  // The number after the one held is not the lock, so the ledger refuses the record. The 700 is
  // stored all the same, and the return code is what tells the caller that the log has no entry
  // for it.
  EXPECT_EQ(fw_envia_par(&rec, 0, 1, static_cast<int>(lock + 1)), FW_PAR_CHANGELOG);
  EXPECT_EQ(read_params()->max_timestamp_tcp, 700u);
  EXPECT_EQ(signals(), Sigs{});
  // The lock is given back while the ledger that granted it is still running.
  confl_release_lock_ex(lock, -1);
  ledger.stop();
}

TEST_F(Params, OtherModesOnlyRefreshKernelAndLogDaemons) {
  parametro_reg rec;
  fw_par_defaults(&rec);
  rec.loga_syslog = 1;
  // A mode of 1 skips the file. The syslog switch still refreshes the log daemons, whereas the TCP
  // timeout below reaches only the kernel, and unraised since 77 is over the floor.
  EXPECT_EQ(fw_envia_par(&rec, 1, 3, 0), 0);
  EXPECT_EQ(signals(), kLogRefresh);
  rec.max_timestamp_tcp = 77;
  EXPECT_EQ(fw_envia_par(&rec, 1, 1, 0), 0);
  EXPECT_EQ(kernel_value(1).at(0), 77);
  EXPECT_EQ(signals(), Sigs{});  // fwpersonad hears of it only with a save
  EXPECT_FALSE(exists(kParams));
}

TEST_F(Params, NumbersWithoutAnEntryDoNothing) {
  parametro_reg rec;
  fw_par_defaults(&rec);
  // Saving first gives the loop real bytes to compare with, so even a rewrite with different
  // content would show.
  ASSERT_EQ(fw_envia_par(&rec, 0, 4, 0), 0);
  const std::string before = root.read(kParams);
  // The numbers lie below the range, in gaps between known ones and above it, so a lookup that
  // checks only the bounds would not pass.
  for (int num : {-1, 6, 11, 25, 32, 61, 67, 75, 1000}) {
    EXPECT_EQ(fw_envia_par(&rec, 0, num, 0), FW_PAR_UNKNOWN) << num;
    EXPECT_EQ(root.read(kParams), before) << num;
  }
  // No request is expected from the saving apply above either, since number 4 is stored without
  // going to the kernel.
  EXPECT_TRUE(kernel.requests_of(FW_IOC_PARAMETRO).empty());
  signals();
}

TEST_F(Params, RemoteAdministrationAddressesGoToTheirKernelTable) {
  parametro_reg rec;
  fw_par_defaults(&rec);
  std::strcpy(rec.ip_remote_ctrl_2, "10.0.0.2");
  // Text that does not parse as an address does not make the apply fail; it becomes 0 in the
  // kernel table, just like the first address, which was left empty.
  std::strcpy(rec.ip_remote_ctrl_3, "not an address");
  ASSERT_EQ(fw_envia_par(&rec, 0, 31, 0), 0);
  auto t = kernel.table(37);
  ASSERT_EQ(t.size(), 1u);
  auto ips = t[0].as<std::array<vku32, 3>>();
  EXPECT_EQ(ips[0], 0u);
  EXPECT_EQ(ips[1], htonl(0x0A000002));
  EXPECT_EQ(ips[2], 0u);
  EXPECT_STREQ(read_params()->ip_remote_ctrl_2, "10.0.0.2");
}

// A valid record that the mail tests share and then alter. The password holds blanks, quotes and a
// hash, characters that a careless writer would lose, and the timeout of 0 has to come out as
// "timeout off".
parametro_reg mail_settings() {
  parametro_reg rec;
  fw_par_defaults(&rec);
  std::strcpy(rec.mail, "admin@example.org");
  std::strcpy(rec.smtp_server, "smtp.example.org");
  rec.smtp_port = 587;
  std::strcpy(rec.smtp_user, "fw");
  std::strcpy(rec.smtp_pwd, "s3cret \"quoted\" #x");
  std::strcpy(rec.smtp_from, "fw@example.org");
  rec.smtp_timeout = 0;
  rec.smtp_auth = smtp_auth_cram_md5;
  rec.smtp_start_tls = 1;
  return rec;
}

TEST_F(Params, MailSettingsWriteAClientFileThatMsmtpAccepts) {
  parametro_reg rec = mail_settings();
  rec.smtp_send_test_mail = 1;
  std::strcpy(rec.smtp_test_mail_subject, "test");
  ASSERT_EQ(fw_envia_par(&rec, 0, 62, 0), 0);
  EXPECT_EQ(signals(), kLogRefresh);

  const std::string file = root / kSmtp;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Only the owner may read this file, unlike the parameters file, because the SMTP password is
  // part of the settings.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_gid, 1u);
  const std::string text = root.read(kSmtp);
  // One search for the whole block checks the order of the lines too: the host and login settings
  // must follow their account line to belong to it.
  EXPECT_NE(text.find("account vekmarfw\nhost smtp.example.org\nport 587\ntimeout off\nauth cram-md5\nuser fw\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("tls off\ntls_starttls on\n"), std::string::npos) << text;
  std::string out;
  // With --pretend msmtp parses the file and prints the settings it would use without sending
  // mail, so the checks that follow see the program's own view of the values.
  ASSERT_EQ(run_tool({"msmtp", "--pretend", "-C", file, "-a", "vekmarfw", "x@test"}, &out), 0) << text;
  EXPECT_NE(out.find("auth = CRAM-MD5"), std::string::npos) << out;
  EXPECT_NE(out.find("tls_certcheck = on"), std::string::npos) << out;
  EXPECT_NE(out.find("from = fw@example.org"), std::string::npos) << out;

  ParamPtr p = read_params();
  EXPECT_EQ(p->smtp_send_test_mail, 0);  // the request is used up
  EXPECT_STREQ(p->smtp_pwd, "s3cret \"quoted\" #x");
  EXPECT_STREQ(p->mail, "admin@example.org");
}

// msmtp strips one pair of enclosing quotes and the blanks around a value.
TEST_F(Params, ValuesReachMsmtpAsWritten) {
  for (const char* from :
       {"Fire \"Wall\" \\ #1 <fw@example.org>", "\"quoted\" <fw@example.org>", " fw@example.org ", "\"", ""}) {
    parametro_reg rec = mail_settings();
    std::strcpy(rec.smtp_from, from);
    // The writer is called directly, so only the mail client's file is produced and neither the
    // kernel nor the daemons play a part.
    ASSERT_EQ(fw_grava_smtp_config(&rec), 0) << from;
    std::string out;
    ASSERT_EQ(run_tool({"msmtp", "--pretend", "-C", root / kSmtp, "-a", "vekmarfw", "x@test"}, &out), 0) << from;
    // The newlines on both sides make this match a whole line. Without them a lone quote or a
    // value that had lost its trailing blank could match part of something else.
    EXPECT_NE(out.find(std::string("\nfrom = ") + from + "\n"), std::string::npos) << from << "\n" << out;
  }
}

TEST_F(Params, ControlCharactersInMailSettingsAreRefusedAndNothingChanges) {
  parametro_reg good = mail_settings();
  // A good save comes first so that both files have content to keep, and its signals are then
  // discarded so that the last check sees only those of the refused applies.
  ASSERT_EQ(fw_envia_par(&good, 0, 62, 0), 0);
  const std::string smtp_before = root.read(kSmtp);
  const std::string params_before = root.read(kParams);
  signals();
  // msmtp reads one command per line, so a line break inside a value would start another command.
  // Other control characters are refused as well, and so is smtp_auth_max, which does not stand
  // for a method. The refusal has to come before either file is touched.
  struct Case {
    const char* what;
    void (*spoil)(parametro_reg*);
  } cases[] = {
      {"newline in the host", [](parametro_reg* p) { std::strcpy(p->smtp_server, "h\npasswordeval rm -rf /"); }},
      {"carriage return in the user", [](parametro_reg* p) { std::strcpy(p->smtp_user, "u\rx"); }},
      {"tab in the password", [](parametro_reg* p) { std::strcpy(p->smtp_pwd, "a\tb"); }},
      {"delete in the sender", [](parametro_reg* p) { std::strcpy(p->smtp_from, "a\x7f"); }},
      {"unknown method", [](parametro_reg* p) { p->smtp_auth = smtp_auth_max; }},
  };
  for (const Case& c : cases) {
    parametro_reg rec = mail_settings();
    c.spoil(&rec);
    EXPECT_EQ(fw_envia_par(&rec, 0, 62, 0), FW_PAR_SMTP_FAILED) << c.what;
    EXPECT_EQ(root.read(kSmtp), smtp_before) << c.what;
    EXPECT_EQ(root.read(kParams), params_before) << c.what;
  }
  EXPECT_EQ(signals(), Sigs{});
}

TEST_F(Params, RemoteLogAgentInUse) {
  parametro_reg rec;
  fw_par_defaults(&rec);
  std::strcpy(rec.log_remoto_ent, "syslog-host");
  Entity agent{};
  std::strcpy(agent.name, "syslog-host");
  agent.type = ENT_AGENT_13;
  // No file exists yet, so the stored name is the empty default and the agent is not in use.
  EXPECT_EQ(fw_check_par_ents(&agent), 0);  // not stored yet
  ASSERT_EQ(fw_envia_par(&rec, 0, 30, 0), 0);
  EXPECT_EQ(fw_check_par_ents(&agent), 1);
  Entity other = agent;
  other.type = ENT_HOST;
  EXPECT_EQ(fw_check_par_ents(&other), 0);
  // The type matches again but the name is only the beginning of the stored one, which shows that
  // whole names are compared.
  std::strcpy(other.name, "syslog");
  other.type = ENT_AGENT_13;
  EXPECT_EQ(fw_check_par_ents(&other), 0);
  signals();
}

}  // namespace
