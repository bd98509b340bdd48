// Configuration-password encryption, checked in both directions with the
// openssl program, and its key setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto_test_util.h"
#include "runtime/crypto/cfgcryptpwd.h"
#include "runtime/text/vkbase64.h"
#include "support/testroot.h"

using namespace cryptotest;

namespace {

const std::string kDefaultKey = "c7e05b1f93d84a6e20fb71c58d3e96a4b02f6d15e8c74a39d1b60e2f85ac7d09";

std::string encrypt(const std::string& password, int* rc = nullptr) {
  char pwd[CFG_PWD_BLOCK] = {};
  std::memcpy(pwd, password.data(), std::min<size_t>(password.size(), sizeof pwd));
  char text[CFG_PWD_TEXT_LEN + 1] = {};
  int r = cfg_crypt_pwd(1, pwd, text);
  if (rc != nullptr)
    *rc = r;
  else
    EXPECT_EQ(r, 0);
  return text;
}

int decrypt(const std::string& text, std::string* password) {
  char pwd[CFG_PWD_BLOCK];
  std::memset(pwd, '#', sizeof pwd);
  char buf[CFG_PWD_TEXT_LEN + 2] = {};
  std::memcpy(buf, text.data(), std::min(text.size(), sizeof buf - 1));
  int rc = cfg_crypt_pwd(0, pwd, buf);
  *password = rc == 0 ? std::string(pwd) : std::string(pwd, sizeof pwd);
  return rc;
}

Bytes base64_bytes(const std::string& text) {
  unsigned char* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(VkBase64Decode(text.c_str(), &out, &n), 1);
  Bytes b(out, out + n);
  std::free(out);
  return b;
}

std::string base64_text(const Bytes& b) {
  char* t = nullptr;
  EXPECT_EQ(VkBase64Encode(b.data(), b.size(), &t), 1);
  std::string s(t);
  std::free(t);
  return s;
}

Bytes openssl_aes(bool decrypt, const std::string& key_hex, const Bytes& iv, const Bytes& data) {
  std::vector<std::string> argv = {"openssl", "enc", "-aes-256-cbc", "-nopad", "-K", key_hex, "-iv", hex(iv)};
  if (decrypt) argv.push_back("-d");
  std::string out, in = as_string(data);
  EXPECT_EQ(run_tool(argv, &out, &in), 0);
  return as_bytes(out);
}

Bytes padded(const std::string& password) {
  Bytes b = as_bytes(password);
  b.resize(CFG_PWD_BLOCK, 0);
  return b;
}

// A text as the writer makes it, built with openssl from a chosen IV.
std::string openssl_text(const std::string& key_hex, const Bytes& iv, const std::string& password) {
  Bytes made = iv;
  Bytes enc = openssl_aes(false, key_hex, iv, padded(password));
  made.insert(made.end(), enc.begin(), enc.end());
  return base64_text(made);
}

// Our text decrypts with openssl to the padded password, and a text built
// with openssl decrypts with ours.
void check_against_openssl(const std::string& key_hex) {
  std::mt19937 rng(1129);
  for (const std::string& pwd : {std::string(""), std::string("s3cret"), std::string(127, 'p')}) {
    SCOPED_TRACE(pwd.size());
    std::string text = encrypt(pwd);
    ASSERT_EQ(text.size(), 192u);
    Bytes bin = base64_bytes(text);
    ASSERT_EQ(bin.size(), 144u);
    Bytes iv(bin.begin(), bin.begin() + 16), ct(bin.begin() + 16, bin.end());
    EXPECT_EQ(openssl_aes(true, key_hex, iv, ct), padded(pwd));

    std::string back;
    ASSERT_EQ(decrypt(openssl_text(key_hex, random_bytes(rng, 16), pwd), &back), 0);
    EXPECT_EQ(back, pwd);
  }
}

}  // namespace

TEST(CfgCryptPwd, DefaultKeyAgreesWithOpenssl) {
  TestRoot root;
  check_against_openssl(kDefaultKey);
}

TEST(CfgCryptPwd, ConfiguredKeyAgreesWithOpenssl) {
  TestRoot root;
  const std::string key = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
  root.write(CFG_PWD_KEY_PATH, key + "\n", 0600);
  check_against_openssl(key);
}

TEST(CfgCryptPwd, RoundTripsWithFreshIvs) {
  TestRoot root;
  std::string a = encrypt("password"), b = encrypt("password"), back;
  EXPECT_NE(a, b);
  EXPECT_NE(a.substr(0, 20), b.substr(0, 20));
  ASSERT_EQ(decrypt(a, &back), 0);
  EXPECT_EQ(back, "password");
  ASSERT_EQ(decrypt(b, &back), 0);
  EXPECT_EQ(back, "password");
}

TEST(CfgCryptPwd, RejectsBadTextsAndLongPasswords) {
  TestRoot root;
  std::string good = encrypt("x"), out;
  std::string star = good, eq = good;
  star[10] = '*';
  eq[100] = '=';
  struct Case {
    std::string text;
    int rc;
  };
  const Case cases[] = {{good.substr(0, 191), CFG_PWD_BAD_TEXT_LENGTH},
                        {good + "A", CFG_PWD_BAD_TEXT_LENGTH},
                        {"", CFG_PWD_BAD_TEXT_LENGTH},
                        {star, CFG_PWD_NOT_BASE64},
                        {eq, CFG_PWD_BAD_BINARY_LENGTH}};
  for (const auto& c : cases) {
    EXPECT_EQ(decrypt(c.text, &out), c.rc) << c.text;
    EXPECT_EQ(out, std::string(CFG_PWD_BLOCK, '#'));  // the password buffer is not written
  }

  // A 128-byte password leaves no room for its terminator; it is refused and
  // the text buffer stays as it was.
  char pwd[CFG_PWD_BLOCK];
  std::memset(pwd, 'p', sizeof pwd);
  char text[CFG_PWD_TEXT_LEN + 1];
  std::memset(text, 'T', sizeof text);
  EXPECT_EQ(cfg_crypt_pwd(1, pwd, text), CFG_PWD_TOO_LONG);
  EXPECT_EQ(text[0], 'T');
}

// The plaintext must be a password followed by zero bytes, as the writer
// leaves it; garbage from a wrong key or a damaged text is refused.
TEST(CfgCryptPwd, WrongKeyOrDamagedTextIsRefused) {
  TestRoot root;
  Bytes iv;
  for (int i = 0; i < 16; ++i) iv.push_back(static_cast<uint8_t>(0x10 + i));
  const std::string good = openssl_text(kDefaultKey, iv, "s3cret");
  std::string out;
  ASSERT_EQ(decrypt(good, &out), 0);
  EXPECT_EQ(out, "s3cret");

  struct Case {
    const char* what;
    size_t offset;  // into the 144 bytes of IV and ciphertext
  };
  const Case flips[] = {{"IV over the padding", 9},           {"IV, last byte", 15},
                        {"first ciphertext block", 16 + 5},   {"a middle block", 16 + 64 + 3},
                        {"last block, first byte", 16 + 112}, {"last byte", 143}};
  for (const auto& c : flips) {
    Bytes bin = base64_bytes(good);
    bin[c.offset] ^= 0x04;
    EXPECT_EQ(decrypt(base64_text(bin), &out), CFG_PWD_NOT_A_PASSWORD) << c.what;
    EXPECT_EQ(out, std::string(CFG_PWD_BLOCK, '#')) << c.what;
  }

  // The same text under another configured key.
  root.write(CFG_PWD_KEY_PATH, "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210", 0600);
  EXPECT_EQ(decrypt(good, &out), CFG_PWD_NOT_A_PASSWORD);
  EXPECT_EQ(out, std::string(CFG_PWD_BLOCK, '#'));
}

// Without the file the built-in key applies; a file of another key changes
// it; a file that is not root-only or not 64 hex digits stops both directions.
TEST(CfgCryptPwd, KeySetting) {
  TestRoot root;
  // A fixed IV: whether garbage looks like a padded password must not vary
  // from run to run.
  std::string text = openssl_text(kDefaultKey, Bytes(16, 0x5a), "old"), out;
  root.write(CFG_PWD_KEY_PATH, std::string(64, 'a'), 0600);
  EXPECT_EQ(decrypt(text, &out), CFG_PWD_NOT_A_PASSWORD);

  root.write(CFG_PWD_KEY_PATH, kDefaultKey, 0600);
  ASSERT_EQ(decrypt(text, &out), 0);
  EXPECT_EQ(out, "old");

  struct Case {
    std::string content;
    int mode;
  };
  const Case bad[] = {{kDefaultKey, 0640},
                      {kDefaultKey, 0604},
                      {kDefaultKey.substr(0, 63), 0600},
                      {kDefaultKey + "0", 0600},
                      {kDefaultKey + "\n\n", 0600},
                      {std::string(64, 'g'), 0600},
                      {"", 0600}};
  int rc = 0;
  for (const auto& c : bad) {
    root.write(CFG_PWD_KEY_PATH, c.content, c.mode);
    EXPECT_EQ(decrypt(text, &out), CFG_PWD_BAD_KEY_SETTING) << c.content << " " << c.mode;
    encrypt("new", &rc);
    EXPECT_EQ(rc, CFG_PWD_BAD_KEY_SETTING);
  }

  // The right key in a 0600 file, but reached through a link or owned by a
  // user who could change it: refused too.
  const std::string key_path = root / CFG_PWD_KEY_PATH;
  root.write("/elsewhere.key", kDefaultKey, 0600);
  std::remove(key_path.c_str());
  ASSERT_EQ(symlink((root / "/elsewhere.key").c_str(), key_path.c_str()), 0);
  EXPECT_EQ(decrypt(text, &out), CFG_PWD_BAD_KEY_SETTING);
  std::remove(key_path.c_str());
  root.write(CFG_PWD_KEY_PATH, kDefaultKey, 0600);
  if (geteuid() == 0) {
    const uid_t nobody = 65534;
    ASSERT_EQ(chown(key_path.c_str(), nobody, nobody), 0);
    EXPECT_EQ(decrypt(text, &out), CFG_PWD_BAD_KEY_SETTING);
    ASSERT_EQ(chown(key_path.c_str(), 0, 0), 0);
  }
  ASSERT_EQ(decrypt(text, &out), 0);
  EXPECT_EQ(out, "old");
}

TEST(CfgCryptPwd, AesLayerCodes) {
  vku8 key[32] = {}, iv[16] = {}, data[32] = {};
  aes ctx{};
  EXPECT_EQ(cfg_aes_cbc(1, data, 17, key, iv), -1);
  EXPECT_EQ(cfg_aes_cypher(3, data, 32, iv, &ctx), -1);
  EXPECT_EQ(cfg_aes_cypher(0, key, 31, nullptr, &ctx), -2);
  EXPECT_EQ(cfg_aes_cypher(1, data, 31, iv, &ctx), -4);
  EXPECT_EQ(cfg_aes_cypher(1, data, 32, iv, &ctx), -5);  // no key set yet
  ASSERT_EQ(cfg_aes_cypher(0, key, 32, nullptr, &ctx), 0);
  vku8 iv_copy[16];
  std::memcpy(iv_copy, iv, 16);
  EXPECT_EQ(cfg_aes_cypher(1, data, 32, iv, &ctx), 0);
  EXPECT_EQ(std::memcmp(iv, iv_copy, 16), 0);
  EXPECT_EQ(cfg_aes_cypher(2, data, 32, iv, &ctx), 0);
  EXPECT_EQ(data[0], 0);
}

TEST(CfgCryptPwd, Base64OfEveryLengthModuloThree) {
  const char* expected[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  const char* input = "foobar";
  for (int n = 0; n <= 6; ++n) {
    char text[16];
    cfgpwd::base64_encode(reinterpret_cast<const vku8*>(input), n, text);
    EXPECT_STREQ(text, expected[n]);
    vku8 out[8];
    int len = -1;
    ASSERT_EQ(cfgpwd::base64_decode(text, out, sizeof out, &len), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len)), std::string(input, n));
  }
  vku8 out[8];
  int len = 0;
  EXPECT_EQ(cfgpwd::base64_decode("Zm9v YmFy", out, sizeof out, &len), 1);
  EXPECT_EQ(cfgpwd::base64_decode("Zm9vYmFy", out, 5, &len), 1);  // does not fit
}
