// The msmtp sender in a fresh root: the message text byte for byte (the
// Base64 lines checked against coreutils' base64), the grouping by domain,
// the exchanger lookup against a loopback dnsmasq and a crafted DNS peer,
// and the msmtp runs as a recording stand-in under the root sees them.
#include "store/mail/vksendmail.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mailsupport.h"
#include "runtime/sys/vkroot.h"
#include "store/params/clfwparam.h"
#include "support/testroot.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kBoundary = VK_MAIL_BOUNDARY;

// Puts a CR before each LF. The input must have bare LF ends, as a CRLF in it would turn into CR
// CR LF.
std::string crlf(const std::string& lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// ---- The message text ----

TEST(MailText, WithoutAttachmentsTheBodyFollowsTheHeadersAsItIs) {
  // An empty sender and a null one both leave out the From line. Header lines end in CRLF, while
  // the body keeps its bare LF and gets no line end added.
  struct Case {
    const char* from;
    const char* want;
  } cases[] = {
      {"fw@fw.test", "From: fw@fw.test\r\nTo: a@x.test,b@x.test\r\nSubject: Alerta\r\n\r\nlinha 1\nlinha 2"},
      {"", "To: a@x.test,b@x.test\r\nSubject: Alerta\r\n\r\nlinha 1\nlinha 2"},
      {nullptr, "To: a@x.test,b@x.test\r\nSubject: Alerta\r\n\r\nlinha 1\nlinha 2"},
  };
  for (const Case& c : cases) {
    std::string text;
    ASSERT_EQ(vksendmail_message(c.from, "a@x.test,b@x.test", "Alerta", "linha 1\nlinha 2", nullptr, &text), 0);
    EXPECT_EQ(text, c.want);
  }
}

// The zip part's lines are those of `base64 -w 72` over the same file, with
// CRLF ends, and one empty line more when the size is a multiple of 54.
TEST(MailText, ZipAttachmentsAreBase64InLinesOf72) {
  TestRoot root;
  // 54 bytes fill one line, as 54 / 3 * 4 = 72. So 108 gives two full lines, 60 gives a full line
  // and one of 8 characters, and 1000 gives 18 full lines and one of 40.
  for (size_t size : {108u, 60u, 54u, 0u, 1000u}) {
    std::string bytes;
    // 37 is odd, so the values run through all 256 bytes before repeating, and the largest file
    // contains every one.
    for (size_t i = 0; i < size; i++) bytes += static_cast<char>(i * 37 + 11);
    const std::string path = root / ("/rel" + std::to_string(size) + ".zip");
    root.write("/rel" + std::to_string(size) + ".zip", bytes);
    std::string b64;
    ASSERT_EQ(run_tool({"base64", "-w", "72", path}, &b64), 0);
    // For 0, 54 and 108 the remainder is 0 and the extra empty line is expected, even when the
    // file is empty and there is no Base64 at all.
    std::string lines = crlf(b64) + (size % 54 == 0 ? "\r\n" : "");

    VkAttachment att[] = {{AttZipFile, path.c_str(), 0}, {AttEndOfAttachments, nullptr, 0}};
    std::string text;
    ASSERT_EQ(vksendmail_message("f@x", "t@y", "S", "<p>corpo</p>", att, &text), 0);
    // The part's headers carry just the last component of the path, not the folder under the test
    // root.
    const std::string name = "rel" + std::to_string(size) + ".zip";
    EXPECT_EQ(text,
              "From: f@x\r\nTo: t@y\r\nSubject: S\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
              "boundary=\"" +
                  kBoundary + "\"\r\n\r\nThis is a multi-part message in MIME format.\r\n--" + kBoundary +
                  "\r\nContent-Type: text/html; charset=ISO-8859-1\r\nContent-Transfer-Encoding: "
                  "7bit\r\n\r\n<p>corpo</p>\r\n--" +
                  kBoundary + "\r\nContent-Type: application/x-zip-compressed; name=\"" + name +
                  "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" + name +
                  "\"\r\n\r\n" + lines + "--" + kBoundary + "--\r\n")
        << size;
  }
  // The two sizes of the examples, spelled out.
  std::string text;
  const std::string zip108 = root / "/rel108.zip";
  VkAttachment att108[] = {{AttZipFile, zip108.c_str(), 0}, {AttEndOfAttachments, nullptr, 0}};
  ASSERT_EQ(vksendmail_message("", "t@y", "S", "", att108, &text), 0);
  // The searched text is 25 characters long: 21 up to the closing quote and 4 for the two line
  // ends. start is therefore the first Base64 character.
  size_t start = text.find("filename=\"rel108.zip\"\r\n\r\n") + 25;
  EXPECT_EQ(text.substr(start + 72, 2), "\r\n");
  // The second line begins at 72 + 2 = 74 and ends 72 characters later. There its own CRLF, the
  // empty line and the closing boundary follow one another.
  EXPECT_EQ(text.substr(start + 74 + 72, 6), "\r\n\r\n--");
}

TEST(MailText, StreamAndRawPartsKeepTheirBytesAndOrder) {
  const std::string inner = "Subject: original\r\n\r\n" + std::string(1300, 'x') + "\r\nfim";
  std::unique_ptr<FILE, decltype(&std::fclose)> stream(tmpfile(), std::fclose);
  ASSERT_TRUE(stream);
  std::fwrite(inner.data(), 1, inner.size(), stream.get());
  // These 13 bytes lie beyond the length given in the attachment and must not show up in the
  // message.
  std::fwrite("tail not read", 1, 13, stream.get());
  // Writing left the position at the end, so the stream is rewound before the sender reads from
  // it.
  std::rewind(stream.get());
  const std::string raw = "Content-Type: text/plain\r\n\r\ncru";
  // A raw block brings its own part headers, so the expected text has nothing between the boundary
  // line and its bytes. The stream part gets its headers from the sender.
  VkAttachment att[] = {{AttRawContent, raw.data(), raw.size()},
                        {AttRFC822MsgStream, stream.get(), inner.size()},
                        {AttEndOfAttachments, nullptr, 0}};
  std::string text;
  ASSERT_EQ(vksendmail_message("f@x", "t@y", "S", "b", att, &text), 0);
  const std::string parts = "--" + kBoundary + "\r\n" + raw + "\r\n--" + kBoundary +
                            "\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n" + inner +
                            "\r\n--" + kBoundary + "--\r\n";
  ASSERT_GE(text.size(), parts.size());
  EXPECT_EQ(text.substr(text.size() - parts.size()), parts);

  // An array whose first entry ends it still makes a multipart message.
  VkAttachment none[] = {{AttEndOfAttachments, nullptr, 0}};
  ASSERT_EQ(vksendmail_message("f@x", "t@y", "S", "b", none, &text), 0);
  // Even with no attachments, the body becomes an HTML part between boundaries instead of plain
  // text after the headers.
  EXPECT_EQ(text.substr(text.find("This is")), "This is a multi-part message in MIME format.\r\n--" + kBoundary +
                                                   "\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
                                                   "Content-Transfer-Encoding: 7bit\r\n\r\nb\r\n--" +
                                                   kBoundary + "--\r\n");
}

TEST(MailText, UnreadableOrUnknownAttachmentsFailTheMessage) {
  std::unique_ptr<FILE, decltype(&std::fclose)> shortstream(tmpfile(), std::fclose);
  // The stream holds 3 bytes while its case below asks for 4, so reading runs out before the
  // stated length.
  std::fwrite("abc", 1, 3, shortstream.get());
  std::rewind(shortstream.get());
  struct Case {
    const char* what;
    VkAttachment att;
  } cases[] = {
      {"type 4", {AttMaxAttachType, "x", 1}},
      {"negative type", {static_cast<VkAttachmentType>(-1), "x", 1}},
      {"missing zip file", {AttZipFile, "/nonexistent/a.zip", 0}},
      {"zip path that is a folder", {AttZipFile, "/", 0}},
      {"stream ending early", {AttRFC822MsgStream, shortstream.get(), 4}},
      {"no stream", {AttRFC822MsgStream, nullptr, 4}},
      {"empty raw block", {AttRawContent, "x", 0}},
  };
  for (const Case& c : cases) {
    VkAttachment att[] = {c.att, {AttEndOfAttachments, nullptr, 0}};
    // The old text shows that a failed call clears the output and does not leave a stale or
    // half-built message.
    std::string text = "old";
    EXPECT_EQ(vksendmail_message("f@x", "t@y", "S", "b", att, &text), 1) << c.what;
    EXPECT_EQ(text, "") << c.what;
  }
}

TEST(MailGroups, RecipientsAreGroupedByDomainKeepingTheirOrder) {
  struct Case {
    const char* to;
    Strings groups;
  } cases[] = {
      {"a@x.test, b@y.test,c@x.test", {"a@x.test,c@x.test", "b@y.test"}},
      {"\tz@b.test trailing words,y@a.test", {"y@a.test", "z@b.test"}},
      {"nobody,a@x.test, also-nobody", {"nobody,also-nobody", "a@x.test"}},
      {"u@sub@x.test,v@x.test", {"u@sub@x.test,v@x.test"}},
      {"a@x.test,, ,b@x.test,", {"a@x.test,b@x.test"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(vksendmail_groups(c.to), c.groups) << c.to;
}

// ---- The exchanger lookup ----

// A DNS peer of the test's own that answers every query with one MX record
// naming `exchanger`, whatever it is.
class CraftedDns {
 public:
  explicit CraftedDns(std::string exchanger) : exchanger_(std::move(exchanger)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    // The receive timeout of 100 ms lets serve wake up and look at stop_. Without it the thread
    // would sit in recvfrom and the destructor's join would hang.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag first, then the join, which takes about a tenth of a second at
  // most when idle, and the close last because the thread uses the socket.
  ~CraftedDns() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      unsigned char q[512];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // A DNS header is 12 bytes. The same test catches the -1 of a timeout, which leads back to
      // the check of stop_.
      if (n < 12) continue;
      // The reply begins as a copy of the query, which keeps the query's ID and question as a
      // resolver expects. The answer is appended right behind, so the query must end with its
      // question.
      std::string r(reinterpret_cast<char*>(q), static_cast<size_t>(n));
      // These two bytes are the header's flags: they mark the message as a response without an
      // error.
      r[2] = '\x81';
      r[3] = '\x80';
      r[6] = 0;
      r[7] = 1;  // one answer
      r[10] = r[11] = 0;
      // The record data is the preference 10, then the whole name as one DNS label, then the
      // closing zero. For "a;reboot" that is 2 + 1 + 8 + 1 = 12 bytes. A label may hold any byte
      // but at most 63 of them, so dots would not split the name here.
      std::string rdata = std::string("\0\x0a", 2) + static_cast<char>(exchanger_.size()) + exchanger_ + '\0';
      // The answer's name is a pointer back to offset 12, where the question starts. Only the low
      // byte of the data length is filled in, so rdata must stay below 256 bytes.
      r += std::string("\xc0\x0c\x00\x0f\x00\x01\x00\x00\x00\x3c\x00", 11) + static_cast<char>(rdata.size()) + rdata;
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  std::string exchanger_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(MailExchanger, LowestPreferenceWinsAndUnsafeNamesAreRefused) {
  Background dns;
  int port = 0;
  // dnsmasq answers these in reverse order: the record of preference 20
  // comes first, so taking the first record would pick the wrong one.
  ASSERT_TRUE(
      start_dnsmasq(&dns, &port, {"--mx-host=x.test,mx10.x.test,10", "--mx-host=x.test,mx20.x.test,20"}, "x.test"));
  sockaddr_in ns = loopback(port);
  std::string host;
  EXPECT_EQ(vk_mx_lookup_at(&ns, "x.test", &host), 0);
  EXPECT_EQ(host, "mx10.x.test");
  // host still holds mx10.x.test from the lookup before, so the check below shows that a failed
  // lookup clears it.
  EXPECT_EQ(vk_mx_lookup_at(&ns, "unknown.test", &host), -1);
  EXPECT_EQ(host, "");

  // The peer does answer these, so the result is -2 for a refused name, apart from the -1 for a
  // domain without an exchanger.
  for (const char* bad : {"a;reboot", "a b", "$(id)"}) {
    CraftedDns crafted(bad);
    sockaddr_in cns = loopback(crafted.port());
    EXPECT_EQ(vk_mx_lookup_at(&cns, "evil.test", &host), -2) << bad;
    EXPECT_EQ(host, "") << bad;
  }
}

TEST(MailExchanger, HostNameRule) {
  EXPECT_TRUE(vk_mail_host_ok("mx-1.Example.test"));
  // 253 characters is the longest name taken; the list below has 254 as the first length refused.
  // The empty name, underscores and bytes outside ASCII are refused as well.
  EXPECT_TRUE(vk_mail_host_ok(std::string(253, 'a')));
  for (const std::string& bad : {std::string(), std::string(254, 'a'), std::string("a;b"), std::string("a_b"),
                                 std::string("a\nb"), std::string("a/b"), std::string("\xc3\xa9")})
    EXPECT_FALSE(vk_mail_host_ok(bad)) << bad;
}

// ---- The msmtp runs ----

class MailRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    install_msmtp_standin(root.path());
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/var/log/.keep", "");
    int port = 0;
    ASSERT_TRUE(start_dnsmasq(
        &dns, &port,
        {"--mx-host=x.test,mx10.x.test,10", "--mx-host=x.test,mx20.x.test,20", "--mx-host=y.test,mail.y.test,5"},
        "x.test"));
    // Lookups now go to the dnsmasq just started, so the x.test and y.test exchangers come from
    // the entries above.
    vksendmail_set_name_server("127.0.0.1", port);
  }
  // The name server is set through a free function and would outlast the fixture, while the
  // dnsmasq behind it stops with the fixture.
  void TearDown() override { vksendmail_set_name_server(nullptr, 0); }

  // The argument list expected for a run without authentication. It is compared whole, so the
  // order counts too, and the log path is the one under the test root.
  Strings host_args(const std::string& exchanger) {
    return {"--read-recipients", "--read-envelope-from", "--logfile=" + (root / "/var/log/msmtp.log"),
            "--host=" + exchanger};
  }
  // Stores mail settings with authentication (as the administrator does).
  void enable_auth() {
    parametro_reg rec;
    // The defaults fill the whole record first, so the few fields set below are the only ones that
    // differ from them.
    fw_par_defaults(&rec);
    std::strcpy(rec.smtp_server, "relay.test");
    rec.smtp_port = 25;
    rec.smtp_auth = smtp_auth_plain;
    std::strcpy(rec.smtp_from, "fw@fw.test");
    ASSERT_EQ(fw_envia_par(&rec, 0, 62, 0), 0);
  }

  TestRoot root;
  Background dns;
};

TEST_F(MailRuns, OneRunPerDomainThroughItsExchanger) {
  ASSERT_EQ(vksendmail("fw@fw.test", "a@x.test, b@y.test,c@x.test", "Alerta", "texto", nullptr), 0);
  // The runs are read without waiting, which relies on vksendmail coming back only after its msmtp
  // runs have ended.
  auto runs = msmtp_runs(root.path());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args, host_args("mx10.x.test"));
  EXPECT_EQ(runs[0].input, "From: fw@fw.test\r\nTo: a@x.test,c@x.test\r\nSubject: Alerta\r\n\r\ntexto");
  EXPECT_EQ(runs[1].args, host_args("mail.y.test"));
  EXPECT_EQ(runs[1].input, "From: fw@fw.test\r\nTo: b@y.test\r\nSubject: Alerta\r\n\r\ntexto");
}

TEST_F(MailRuns, AGroupThatCannotBeSentFailsAloneAndStatusesAreJoined) {
  // No "@": the empty domain is not looked up; an unknown domain has no
  // exchanger.  The others still go.
  EXPECT_EQ(vksendmail("", "nobody, a@x.test", "S", "b", nullptr), 1);
  EXPECT_EQ(vksendmail("", "a@unknown.test, b@y.test", "S", "b", nullptr), 1);
  auto runs = msmtp_runs(root.path());
  // Two calls with two groups each leave two runs, one per call, for the group that had an
  // exchanger.
  ASSERT_EQ(runs.size(), 2u);
  // Without a sender of its own or in the settings, the first recipient.
  EXPECT_EQ(runs[0].input, "From: nobody\r\nTo: a@x.test\r\nSubject: S\r\n\r\nb");
  // The sender is taken from the full recipient list, so it can be an address whose own group
  // could not be sent.
  EXPECT_EQ(runs[1].input, "From: a@unknown.test\r\nTo: b@y.test\r\nSubject: S\r\n\r\nb");

  root.write("/msmtp-status", "66\n");
  EXPECT_EQ(vksendmail("", "a@x.test", "S", "b", nullptr), 66);
  // The group without a domain adds 1 to msmtp's 66. Both remain visible in the result, as 66 | 1
  // = 67.
  EXPECT_EQ(vksendmail("", "nobody,a@x.test", "S", "b", nullptr), 67);
}

TEST_F(MailRuns, WithAuthenticationOneRunThroughTheAccount) {
  enable_auth();
  ASSERT_EQ(vksendmail(nullptr, "a@x.test, b@y.test,c@x.test", "Alerta", "texto", nullptr), 0);
  auto runs = msmtp_runs(root.path());
  // Three recipients in two domains still make one run, since the account's server takes the whole
  // message and no grouping is done.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, (Strings{"--read-recipients", "--read-envelope-from", "-a", "vekmarfw", "-C",
                                   root / "/vekmar/config/firewall/msmtp.config"}));
  // The sender comes from the settings.
  EXPECT_EQ(runs[0].input, "From: fw@fw.test\r\nTo: a@x.test, b@y.test,c@x.test\r\nSubject: Alerta\r\n\r\ntexto");
}

TEST_F(MailRuns, LineBreaksInHeaderTextsStopTheMessageBeforeAnythingRuns) {
  struct Case {
    const char* from;
    const char* to;
    const char* subject;
  } cases[] = {
      {"fw@fw.test\r\nBcc: spy@z.test", "a@x.test", "S"},
      {"fw@fw.test", "a@x.test\nBcc: spy@z.test", "S"},
      {"fw@fw.test", "a@x.test", "S\rBcc: spy@z.test"},
      {nullptr, "a@x.test\n", "S"},
  };
  // CR, LF and both together are refused in each header text, even at the very end of the
  // recipient. The asynchronous sender reports this by its return value, so the check comes before
  // it goes to the background.
  for (const Case& c : cases) {
    EXPECT_EQ(vksendmail(c.from, c.to, c.subject, "b", nullptr), 1);
    EXPECT_EQ(vksendmail_async(c.from, c.to, c.subject, "b", nullptr), 1);
  }
  // Missing parts, and a message that cannot be built, start nothing either.
  VkAttachment bad[] = {{AttMaxAttachType, "x", 1}, {AttEndOfAttachments, nullptr, 0}};
  EXPECT_EQ(vksendmail("f", "", "S", "b", nullptr), 1);
  EXPECT_EQ(vksendmail("f", nullptr, "S", "b", nullptr), 1);
  EXPECT_EQ(vksendmail("f", "a@x.test", nullptr, "b", nullptr), 1);
  EXPECT_EQ(vksendmail_async("f", "a@x.test", "S", nullptr, nullptr), 1);
  EXPECT_EQ(vksendmail_async("f", "a@x.test", "S", "b", bad), 1);
  // One check at the end covers all the calls above, as any run would have left a folder.
  EXPECT_TRUE(msmtp_runs(root.path()).empty());
}

TEST_F(MailRuns, AnUnsafeExchangerNameIsNeverPassedOn) {
  // If the name were accepted it would end up in msmtp's --host argument. The lookup's refusal has
  // to turn into a failed group with no run.
  CraftedDns crafted("a;reboot");
  vksendmail_set_name_server("127.0.0.1", crafted.port());
  EXPECT_EQ(vksendmail("f@fw.test", "a@evil.test", "S", "b", nullptr), 1);
  EXPECT_TRUE(msmtp_runs(root.path()).empty());
}

TEST_F(MailRuns, TheAsynchronousSenderReturnsWhileMsmtpIsStillBusy) {
  const std::string fifo = root / "/msmtp-block";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(vksendmail_async("f@fw.test", "a@x.test", "S", "b", nullptr), 0);
  // We are back while the stand-in waits for the line only we can give.
  int fd = -1;
  for (int i = 0; i < 500 && fd < 0; i++) {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) usleep(10000);
  }
  ASSERT_GE(fd, 0) << "the stand-in never started";
  auto runs = msmtp_runs(root.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].done);
  ASSERT_EQ(write(fd, "go\n", 3), 3);
  close(fd);
  // The send returned long ago, so the end of the run can only be seen by polling for the done
  // mark.
  ASSERT_TRUE(wait_runs_done(root.path(), 1, 10000));
  EXPECT_EQ(msmtp_runs(root.path())[0].input, "From: f@fw.test\r\nTo: a@x.test\r\nSubject: S\r\n\r\nb");
}

// The parameters' test mail goes with the settings being stored, not those
// the file held before.
TEST_F(MailRuns, TheParametersTestMailUsesTheNewSettings) {
  parametro_reg rec;
  fw_par_defaults(&rec);
  std::strcpy(rec.mail, "admin@x.test");
  std::strcpy(rec.smtp_server, "relay.test");
  rec.smtp_port = 25;
  rec.smtp_auth = smtp_auth_login;
  std::strcpy(rec.smtp_from, "fw@fw.test");
  rec.smtp_send_test_mail = 1;
  std::strcpy(rec.smtp_test_mail_subject, "Teste");
  std::strcpy(rec.smtp_test_mail_body, "Corpo do teste");
  // Storing the record is what sends the mail, because smtp_send_test_mail is set; no sender
  // function is called here.
  ASSERT_EQ(fw_envia_par(&rec, 0, 62, 0), 0);
  // The wait covers a mail that is still on its way when fw_envia_par returns.
  ASSERT_TRUE(wait_runs_done(root.path(), 1, 10000));
  auto runs = msmtp_runs(root.path());
  ASSERT_EQ(runs.size(), 1u);
  // The third argument tells the two paths apart: "-a" for the account, where a run by exchanger
  // has the log file. The root held no earlier settings, so both the account and the sender
  // address come from the record just stored.
  EXPECT_EQ(runs[0].args[2], "-a");
  EXPECT_EQ(runs[0].input, "From: fw@fw.test\r\nTo: admin@x.test\r\nSubject: Teste\r\n\r\nCorpo do teste");
}

}  // namespace
