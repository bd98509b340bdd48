// The default CA, checked with the openssl command: its certificate's text
// form, self-verification, and its key read under the password.
#include "store/x509/fwcadefault.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/sys/vkowner.h"
#include "store/x509/fwx509_ptr.h"
#include "support/testroot.h"

namespace {

constexpr const char* kDir = "/vekmar/ca";

struct CaTexts {
  std::string cert, key, pass;
};

CaTexts make_ca() {
  char *c = nullptr, *k = nullptr, *p = nullptr;
  size_t cl = 0, kl = 0;
  EXPECT_EQ(get_ca_certificate_key_and_pass(&c, &cl, &k, &kl, &p), 0);
  CaTexts t{std::string(c, cl), std::string(k, kl), p};
  std::free(c);
  std::free(k);
  std::free(p);
  return t;
}

X509Ptr parse(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

class CaDefault : public ::testing::Test {
 protected:
  TestRoot root;
  std::string save(const CaTexts& t) {
    std::filesystem::create_directories(root / kDir);
    EXPECT_EQ(save_ca_certificate_and_key_in_dir(t.cert.data(), t.cert.size(), t.key.data(), t.key.size(), kDir), 0);
    return root / kDir;
  }
};

TEST_F(CaDefault, OpensslReadsCertificateAndKey) {
  const CaTexts t = make_ca();
  EXPECT_EQ(t.pass, "pX4kW9rT2zQm7LbV5nHc8DyG3fJw_-");
  EXPECT_EQ(t.cert.back(), '\n');
  const std::string dir = save(t);
  const std::string cert = dir + "/.ca_default.cert", key = dir + "/.ca_default.key";

  std::string text;
  ASSERT_EQ(run_tool({"openssl", "x509", "-in", cert, "-noout", "-text"}, &text), 0);
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: sha512WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
  EXPECT_NE(text.find("O = Vekmar Firewall Default CA, OU = Security Analysis"), std::string::npos);
  // The three extensions, in their order.
  const size_t bc = text.find("X509v3 Basic Constraints: critical\n                CA:TRUE");
  const size_t ku = text.find("X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign");
  const size_t ski = text.find("X509v3 Subject Key Identifier:");
  ASSERT_NE(bc, std::string::npos) << text;
  ASSERT_NE(ku, std::string::npos) << text;
  ASSERT_NE(ski, std::string::npos) << text;
  EXPECT_LT(bc, ku);
  EXPECT_LT(ku, ski);

  std::string out;
  EXPECT_EQ(run_tool({"openssl", "verify", "-CAfile", cert, cert}, &out), 0) << out;
  EXPECT_EQ(run_tool({"openssl", "pkey", "-in", key, "-passin", "pass:" + t.pass, "-noout"}), 0);
  EXPECT_NE(run_tool({"openssl", "pkey", "-in", key, "-passin", "pass:wrong", "-noout"}), 0);
  EXPECT_NE(t.key.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  ASSERT_EQ(run_tool({"openssl", "asn1parse", "-in", key}, &out), 0);
  EXPECT_NE(out.find("aes-256-cbc"), std::string::npos) << out;

  // Validity: ten years of 365 days from ten seconds ago.
  X509Ptr x = parse(t.cert);
  ASSERT_NE(x, nullptr);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days * 86400L + secs, 10L * 31536000L + 10);
}

TEST_F(CaDefault, TwoCasDifferInKeyAndSerialAndSerialsArePositive) {
  const CaTexts a = make_ca(), b = make_ca();
  X509Ptr xa = parse(a.cert), xb = parse(b.cert);
  ASSERT_NE(xa, nullptr);
  ASSERT_NE(xb, nullptr);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())), 0);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(xa.get()), X509_get0_pubkey(xb.get())), 1);
  for (X509* x : {xa.get(), xb.get()}) EXPECT_NE(X509_get0_serialNumber(x)->type, V_ASN1_NEG_INTEGER);
}

TEST_F(CaDefault, SavedFilesReadBackWithTerminatorAndKeepTheKeyFromOthers) {
  const CaTexts t = make_ca();
  const std::string dir = save(t);
  struct stat st {};
  ASSERT_EQ(stat((dir + "/.ca_default.cert").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  uid_t daemon_uid = 0;
  ASSERT_EQ(vk_lookup_uid("daemon", &daemon_uid), 0);
  EXPECT_EQ(st.st_uid, daemon_uid);
  ASSERT_EQ(stat((dir + "/.ca_default.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, daemon_uid);

  char *c = nullptr, *k = nullptr, *p = nullptr;
  size_t cl = 0, kl = 0;
  ASSERT_EQ(get_ca_certificate_key_and_pass_from_dir(&c, &cl, &k, &kl, &p, kDir), 0);
  EXPECT_EQ(cl, t.cert.size() + 1);
  EXPECT_EQ(kl, t.key.size() + 1);
  EXPECT_EQ(std::string(c), t.cert);
  EXPECT_EQ(std::string(k), t.key);
  EXPECT_EQ(std::string(p), t.pass);
  std::free(c);
  std::free(k);
  std::free(p);

  std::filesystem::remove(dir + "/.ca_default.key");
  c = k = p = reinterpret_cast<char*>(1);
  cl = kl = 7;
  EXPECT_EQ(get_ca_certificate_key_and_pass_from_dir(&c, &cl, &k, &kl, &p, kDir), -1);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cl, 0u);
}

TEST_F(CaDefault, SaveIntoMissingDirectoryFails) {
  const CaTexts t = make_ca();
  EXPECT_EQ(save_ca_certificate_and_key_in_dir(t.cert.data(), t.cert.size(), t.key.data(), t.key.size(), "/none"), -1);
}

TEST_F(CaDefault, PasswordSettingEncryptsTheKey) {
  root.write("/vekmar/config/firewall/x509/ca_key_password", "Another-Secret-1\n", 0640);
  const CaTexts t = make_ca();
  EXPECT_EQ(t.pass, "Another-Secret-1");
  const std::string dir = save(t);
  EXPECT_EQ(
      run_tool({"openssl", "pkey", "-in", dir + "/.ca_default.key", "-passin", "pass:Another-Secret-1", "-noout"}), 0);
}

TEST(CaDefaultParts, ExtensionTextAndKeySize) {
  EvpPkeyPtr key(generate_rsa_key(1024));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
  X509Ptr x(X509_new());
  EXPECT_EQ(fw_x509_add_ext(x.get(), NID_basic_constraints, "critical,CA:TRUE"), 0);
  EXPECT_EQ(fw_x509_add_ext(x.get(), NID_key_usage, "no such usage"), -1);
  EXPECT_EQ(X509_get_ext_count(x.get()), 1);
}

}  // namespace
