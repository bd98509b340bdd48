// The RSA key store: reading the key file, replacing a short or damaged one
// with a new 0600 file, the lock file, and the raw RSA block checked against
// the openssl program (pkeyutl with no padding on a key built from the file).
#include "personad/clfwpersona.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/testroot.h"
#include "testkey.h"

namespace fs = std::filesystem;

namespace {

std::string hex_be(const vku8* le, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = n; i-- > 0;) {
    s += d[le[i] >> 4];
    s += d[le[i] & 15];
  }
  return s;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string bytes_of(const fwpersonad_cert& cert, const vku8* priv) {
  std::string s(reinterpret_cast<const char*>(&cert), sizeof cert);
  s.append(reinterpret_cast<const char*>(priv), FWPERSONAD_RSA_BYTES);
  return s;
}

class KeyStore : public ::testing::Test {
 protected:
  void SetUp() override { test_key(&cert, priv); }
  std::string key_path() const { return root / PROF_CERT_FILE; }

  TestRoot root;
  fwpersonad_cert cert;
  vku8 priv[FWPERSONAD_RSA_BYTES];
};

TEST_F(KeyStore, ASoundFileIsReadAsItIsAndTwiceAlike) {
  install_test_key(root);
  for (int i = 0; i < 2; ++i) {
    fwpersonad_cert got;
    vku8 d[FWPERSONAD_RSA_BYTES];
    ASSERT_EQ(fw_recebe_prof_cert(&got, d), PROF_CERT_READ);
    EXPECT_EQ(std::memcmp(&got, &cert, sizeof got), 0);
    EXPECT_EQ(std::memcmp(d, priv, sizeof d), 0);
  }
  EXPECT_EQ(mode_of(root / PROF_CERT_LOCK), 0444u);
  EXPECT_FALSE(fs::exists(key_path() + PROF_CERT_SET_ASIDE_SUFFIX));
}

TEST_F(KeyStore, AShortFileIsReplacedByANewPrivateKeyFile) {
  install_test_key(root);
  const std::string old = root.read(PROF_CERT_FILE).substr(0, 399);
  root.write(PROF_CERT_FILE, old, 0644);

  fwpersonad_cert got;
  vku8 d[FWPERSONAD_RSA_BYTES];
  ASSERT_EQ(fw_recebe_prof_cert(&got, d), PROF_CERT_CREATED);
  EXPECT_EQ(fs::file_size(key_path()), 400u);
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(root.read(PROF_CERT_FILE), bytes_of(got, d));
  EXPECT_NE(std::memcmp(got.modulo_rsa, cert.modulo_rsa, 128), 0);
  EXPECT_EQ(fw_check_prof_cert(got, d), 0);
  // What was there is kept aside, private, and never read again.
  EXPECT_EQ(root.read(std::string(PROF_CERT_FILE) + PROF_CERT_SET_ASIDE_SUFFIX), old);
  EXPECT_EQ(mode_of(key_path() + PROF_CERT_SET_ASIDE_SUFFIX), 0600u);

  // The next start reads the new file.
  fwpersonad_cert again;
  vku8 d2[FWPERSONAD_RSA_BYTES];
  ASSERT_EQ(fw_recebe_prof_cert(&again, d2), PROF_CERT_READ);
  EXPECT_EQ(std::memcmp(&again, &got, sizeof got), 0);
}

TEST_F(KeyStore, WithoutAFileANewPairIsMadeAndSavedWherePossible) {
  struct Case {
    const char* what;
    bool config_dir_is_a_file;
    int result;
  } cases[] = {
      {"no key file yet", false, PROF_CERT_CREATED},
      {"the key file's directory cannot hold it", true, PROF_CERT_UNSAVED},
  };
  for (const Case& c : cases) {
    TestRoot r;
    std::filesystem::create_directories(r / "/vekmar/bin/firewall/run");
    if (c.config_dir_is_a_file)
      r.write("/vekmar/config/firewall", "", 0644);
    else
      std::filesystem::create_directories(r / "/vekmar/config/firewall");
    fwpersonad_cert got;
    vku8 d[FWPERSONAD_RSA_BYTES];
    ASSERT_EQ(fw_recebe_prof_cert(&got, d), c.result) << c.what;
    EXPECT_EQ(fw_check_prof_cert(got, d), 0) << c.what;  // usable for this run either way
    EXPECT_FALSE(fs::exists(r / (std::string(PROF_CERT_FILE) + PROF_CERT_SET_ASIDE_SUFFIX))) << c.what;
    if (c.result == PROF_CERT_CREATED) {
      EXPECT_EQ(mode_of(r / PROF_CERT_FILE), 0600u);
      EXPECT_EQ(r.read(PROF_CERT_FILE), bytes_of(got, d));
    }
  }
}

TEST_F(KeyStore, KeysThatCannotWorkAreRefused) {
  struct Case {
    const char* what;
    size_t at;  // byte of the 400 to change
    vku8 x;
    bool redigest;  // fix the record's digest afterwards
  } cases[] = {
      {"digest", 256, 0x01, false},
      {"modulus under the digest", 130, 0x01, false},
      {"private exponent (no digest covers it)", 272 + 17, 0x04, false},
      {"e not 65537", 2, 0x01, true},
      {"modulus even", 128, 0x01, true},
      {"modulus under 1024 bits", 255, 0xFF, true},
  };
  const std::string good = bytes_of(cert, priv);
  for (const Case& c : cases) {
    std::string b = good;
    b[c.at] = static_cast<char>(b[c.at] ^ c.x);
    fwpersonad_cert rec;
    std::memcpy(&rec, b.data(), sizeof rec);
    if (c.redigest) {
      fwpersonad_sign_cert(&rec);
      std::memcpy(b.data(), &rec, sizeof rec);
    }
    fwpersonad_cert got;
    vku8 d[FWPERSONAD_RSA_BYTES];
    std::memset(&got, 0x77, sizeof got);
    EXPECT_EQ(fw_parse_prof_cert(b.data(), b.size(), &got, d), -1) << c.what;
    EXPECT_TRUE(std::all_of(d, d + sizeof d, [](vku8 v) { return v == 0; })) << c.what;
    EXPECT_EQ(got.modulo_rsa[0], 0) << c.what;
  }
  fwpersonad_cert got;
  vku8 d[FWPERSONAD_RSA_BYTES];
  EXPECT_EQ(fw_parse_prof_cert(good.data(), 399, &got, d), -1);
  EXPECT_EQ(fw_parse_prof_cert((good + "trailing").data(), 408, &got, d), 0);
}

TEST_F(KeyStore, WithoutTheLockNothingIsFilled) {
  // The run directory is a file: the lock file can be neither opened nor made.
  root.write("/vekmar/bin/firewall/run", "", 0644);
  root.write(PROF_CERT_FILE, bytes_of(cert, priv), 0600);
  fwpersonad_cert got;
  vku8 d[FWPERSONAD_RSA_BYTES];
  std::memset(&got, 0x77, sizeof got);
  std::memset(d, 0x77, sizeof d);
  EXPECT_EQ(fw_recebe_prof_cert(&got, d), PROF_CERT_NO_LOCK);
  EXPECT_EQ(got.rsa_publica[0], 0);
  EXPECT_EQ(d[0], 0);
}

// The workstation's half with the openssl program: the public part of the
// file as a key, a block reversed to big-endian and encrypted without
// padding, reversed back; the daemon's decryption gives the block again.
TEST_F(KeyStore, RawBlocksFromOpensslAreRecovered) {
  const std::string dir = root.path();
  {
    std::ofstream conf(dir + "/pub.cnf");
    conf << "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,SEQUENCE:rsa\n"
         << "[alg]\noid=OID:rsaEncryption\nparams=NULL\n"
         << "[rsa]\nn=INTEGER:0x" << hex_be(cert.modulo_rsa, 128) << "\ne=INTEGER:0x" << hex_be(cert.rsa_publica, 128)
         << "\n";
  }
  std::string out;
  ASSERT_EQ(run_tool({"openssl", "asn1parse", "-genconf", dir + "/pub.cnf", "-out", dir + "/pub.der", "-noout"}), 0);
  ProfRsaKeyPtr key = prof_rsa_key(cert, priv);
  ASSERT_TRUE(key);

  for (unsigned seed : {1u, 2u, 3u}) {
    fwpersonad_req m{};
    m.ip_src = seed;
    for (int i = 0; i < 16; ++i) m.chave[i] = static_cast<vku8>(seed * 31 + i);
    std::snprintf(m.nome, sizeof m.nome, "user%u/DOMAIN", seed);
    std::snprintf(m.senha, sizeof m.senha, "secret-%u", seed);
    m.tipo_auth = 0;
    const vku8* le = reinterpret_cast<const vku8*>(&m);
    std::string be(le, le + 128);
    std::reverse(be.begin(), be.end());
    std::string c;
    ASSERT_EQ(run_tool({"openssl", "pkeyutl", "-encrypt", "-pubin", "-keyform", "DER", "-inkey", dir + "/pub.der",
                        "-pkeyopt", "rsa_padding_mode:none"},
                       &c, &be),
              0);
    ASSERT_EQ(c.size(), 128u);
    vku8 block[128];
    std::reverse_copy(c.begin(), c.end(), block);
    ASSERT_EQ(prof_rsa_decrypt(*key, block), 0);
    EXPECT_EQ(std::memcmp(block, &m, 128), 0) << seed;
  }

  // A number not below n is no client's block.
  vku8 big[128];
  std::memcpy(big, cert.modulo_rsa, 128);
  EXPECT_EQ(prof_rsa_decrypt(*key, big), -1);
  EXPECT_TRUE(std::all_of(big, big + 128, [](vku8 v) { return v == 0; }));
}

}  // namespace
