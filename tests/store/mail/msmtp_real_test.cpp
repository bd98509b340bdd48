// The real msmtp delivers what the sender hands it, to the aiosmtpd sink, by
// both paths: the authenticated account of the msmtp.config the parameters
// writer wrote, and --host with the exchanger dnsmasq names.  The test takes
// a network namespace of its own (ctest runs each test in its own process),
// so the sink may listen on port 25, where msmtp --host delivers.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "mailsupport.h"
#include "store/mail/vksendmail.h"
#include "store/params/clfwparam.h"
#include "support/testroot.h"

namespace {

// Saves the attachment of the delivered message at `eml` to `out` with
// Python's own MIME reader.
int extract_attachment(const std::string& eml, const std::string& out) {
  const std::string code =
      "import email,sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
      "parts = [p for p in m.walk() if p.get_filename() == 'report.zip']\n"
      "assert len(parts) == 1, parts\n"
      "open(sys.argv[2], 'wb').write(parts[0].get_payload(decode=True))\n";
  return run_tool({"/usr/bin/python3", "-c", code, eml, out});
}

class RealMsmtp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(run_tool({"ip", "link", "set", "lo", "up"}), 0);
    root.write("/vekmar/config/firewall/.keep", "");
    root.write("/var/log/.keep", "");
    mkdir((root / "/usr").c_str(), 0755);
    mkdir((root / "/usr/bin").c_str(), 0755);
    ASSERT_EQ(symlink("/usr/bin/msmtp", (root / "/usr/bin/msmtp").c_str()), 0);
    // A report of a few kilobytes, zipped by zip(1).
    std::string report;
    for (int i = 0; i < 400; i++) report += "linha " + std::to_string(i) + " do relatorio\n";
    root.write("/spool/report.txt", report);
    zip = root / "/spool/report.zip";
    ASSERT_EQ(run_tool({"zip", "-q", "-j", zip, root / "/spool/report.txt"}), 0);
  }
  void TearDown() override { vksendmail_set_name_server(nullptr, 0); }

  void store_settings(smtp_auth_method auth) {
    parametro_reg rec;
    fw_par_defaults(&rec);
    std::strcpy(rec.smtp_server, "127.0.0.1");
    rec.smtp_port = 25;
    rec.smtp_timeout = 10;
    rec.smtp_auth = auth;
    std::strcpy(rec.smtp_user, "fw");
    std::strcpy(rec.smtp_pwd, "s3cret");
    std::strcpy(rec.smtp_from, "fw@fw.test");
    ASSERT_EQ(fw_envia_par(&rec, 0, 62, 0), 0);
  }
  // Sends the report and checks what the sink at `dir` got.
  void send_and_check(const std::string& dir, const char* to, const std::string& rcpts) {
    VkAttachment att[] = {{AttZipFile, zip.c_str(), 0}, {AttEndOfAttachments, nullptr, 0}};
    ASSERT_EQ(vksendmail(nullptr, to, "Relatorio", "<p>segue o anexo</p>", att), 0)
        << slurp(root / "/var/log/msmtp.log");
    EXPECT_EQ(slurp(dir + "/1.rcpt"), rcpts);
    const std::string eml = dir + "/1.eml";
    EXPECT_NE(slurp(eml).find("From: fw@fw.test\r\n"), std::string::npos);
    ASSERT_EQ(extract_attachment(eml, dir + "/got.zip"), 0);
    std::string out;
    EXPECT_EQ(run_tool({"unzip", "-t", dir + "/got.zip"}, &out), 0) << out;
    EXPECT_NE(out.find("testing: report.txt"), std::string::npos) << out;
  }

  TestRoot root;
  std::string zip;
};

TEST_F(RealMsmtp, DeliversThroughTheAuthenticatedAccount) {
  Background sink;
  ASSERT_TRUE(start_sink(&sink, "127.0.0.1", 25, root / "/sink", "fw", "s3cret"));
  store_settings(smtp_auth_plain);
  send_and_check(root / "/sink", "adm@x.test, ops@y.test", "adm@x.test\nops@y.test\n");
}

TEST_F(RealMsmtp, DeliversToTheExchangerOfTheDomain) {
  Background dns, sink;
  int port = 0;
  ASSERT_TRUE(start_dnsmasq(&dns, &port, {"--mx-host=x.test,localhost,10"}, "x.test"));
  vksendmail_set_name_server("127.0.0.1", port);
  ASSERT_TRUE(start_sink(&sink, "127.0.0.1", 25, root / "/sink"));
  store_settings(smtp_auth_off);
  send_and_check(root / "/sink", "adm@x.test", "adm@x.test\n");
}

}  // namespace
