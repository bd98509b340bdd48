// The RSA key store: reading the key file, replacing a short or damaged one
// with a new 0600 file, the lock file, and the raw RSA block checked against
// the openssl program (pkeyutl with no padding on a key built from the file).
#include "personad/clfwpersona.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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

// The workstation's half with the openssl program: the public part of the
// record as a key, requests reversed to big-endian and encrypted without
// padding, reversed back; `key` gives each request again.
void openssl_requests_recovered(const std::string& dir, const fwpersonad_cert& cert, const ProfRsaKey& key) {
  {
    std::ofstream conf(dir + "/pub.cnf");
    conf << "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP,SEQUENCE:rsa\n"
         << "[alg]\noid=OID:rsaEncryption\nparams=NULL\n"
         << "[rsa]\nn=INTEGER:0x" << hex_be(cert.modulo_rsa, 128) << "\ne=INTEGER:0x" << hex_be(cert.rsa_publica, 128)
         << "\n";
  }
  ASSERT_EQ(run_tool({"openssl", "asn1parse", "-genconf", dir + "/pub.cnf", "-out", dir + "/pub.der", "-noout"}), 0);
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
    ASSERT_EQ(prof_rsa_decrypt(key, block), 0);
    EXPECT_EQ(std::memcmp(block, &m, 128), 0) << seed;
  }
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
    int code;
  } cases[] = {
      {"digest", 256, 0x01, false, PROF_CERT_BAD_RECORD},
      {"modulus under the digest", 130, 0x01, false, PROF_CERT_BAD_RECORD},
      {"private exponent (no digest covers it)", 272 + 17, 0x04, false, PROF_CERT_KEY_MISMATCH},
      {"private exponent made even", 272, 0x01, false, PROF_CERT_KEY_MISMATCH},
      {"e not 65537", 2, 0x01, true, PROF_CERT_BAD_RECORD},
      {"modulus even", 128, 0x01, true, PROF_CERT_BAD_RECORD},
      {"modulus under 1024 bits", 255, 0xFF, true, PROF_CERT_BAD_RECORD},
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
    EXPECT_EQ(fw_parse_prof_cert(b.data(), b.size(), &got, d), c.code) << c.what;
    EXPECT_TRUE(std::all_of(d, d + sizeof d, [](vku8 v) { return v == 0; })) << c.what;
    EXPECT_EQ(got.modulo_rsa[0], 0) << c.what;
  }
  fwpersonad_cert got;
  vku8 d[FWPERSONAD_RSA_BYTES];
  EXPECT_EQ(fw_parse_prof_cert(good.data(), 399, &got, d), PROF_CERT_BAD_RECORD);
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

// ---- Decryption with the factors found from (n, e, d) -------------------------------

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn bn() { return Bn(BN_new()); }
Bn le_bn(const vku8* le) { return Bn(BN_lebin2bn(le, 128, nullptr)); }
std::vector<vku8> to_le(const BIGNUM* v) {
  std::vector<vku8> b(128);
  EXPECT_EQ(BN_bn2lebinpad(v, b.data(), 128), 128);
  return b;
}

// A key file's two halves from n, e and d.
struct RawKey {
  std::string what;
  fwpersonad_cert cert{};
  vku8 priv[FWPERSONAD_RSA_BYTES]{};
  std::string pem;  // the openssl program's private key file, when it made the key
};

RawKey raw_key(const std::string& what, const BIGNUM* n, const BIGNUM* d) {
  RawKey k;
  k.what = what;
  Bn e = bn();
  BN_set_word(e.get(), 65537);
  std::memcpy(k.cert.rsa_publica, to_le(e.get()).data(), 128);
  std::memcpy(k.cert.modulo_rsa, to_le(n).data(), 128);
  std::memcpy(k.priv, to_le(d).data(), 128);
  fwpersonad_sign_cert(&k.cert);
  return k;
}

// n = product of primes of the given sizes (a 1024-bit n; primes drawn again
// until it is), d = 65537^-1 modulo lcm(p_i - 1) or, with `phi`, modulo the
// product of the p_i - 1.  Plain primes: quick to find, and factoring does
// not care whether they are safe.
RawKey made_key(const std::string& what, std::vector<int> bits, bool phi) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn e = bn(), n = bn(), m = bn(), d = bn();
  BN_set_word(e.get(), 65537);
  for (;;) {
    BN_one(n.get());
    BN_one(m.get());
    bool ok = true;
    for (int b : bits) {
      Bn p = bn(), p1 = bn(), g = bn();
      EXPECT_EQ(BN_generate_prime_ex(p.get(), b, 0, nullptr, nullptr, nullptr), 1);
      BN_mul(n.get(), n.get(), p.get(), ctx.get());
      BN_sub(p1.get(), p.get(), BN_value_one());
      BN_gcd(g.get(), p1.get(), e.get(), ctx.get());
      ok = ok && BN_is_one(g.get());
      if (phi) {
        BN_mul(m.get(), m.get(), p1.get(), ctx.get());
      } else {  // m = lcm(m, p - 1)
        BN_gcd(g.get(), m.get(), p1.get(), ctx.get());
        BN_mul(m.get(), m.get(), p1.get(), ctx.get());
        BN_div(m.get(), nullptr, m.get(), g.get(), ctx.get());
      }
    }
    if (ok && BN_num_bits(n.get()) == 1024) break;
  }
  EXPECT_NE(BN_mod_inverse(d.get(), e.get(), m.get(), ctx.get()), nullptr);
  return raw_key(what, n.get(), d.get());
}

// A key of the openssl program (its d is taken modulo lcm(p - 1, q - 1)),
// with its PEM file kept for the program's own decryption.
RawKey openssl_key(const std::string& dir) {
  const std::string pem = dir + "/openssl.pem";
  EXPECT_EQ(run_tool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", pem}), 0);
  FILE* f = std::fopen(pem.c_str(), "r");
  EXPECT_NE(f, nullptr);
  EVP_PKEY* pk = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  EXPECT_NE(pk, nullptr);
  BIGNUM *n = nullptr, *d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  EXPECT_EQ(EVP_PKEY_get_bn_param(pk, OSSL_PKEY_PARAM_RSA_D, &d), 1);
  RawKey k = raw_key("the openssl program's key", n, d);
  k.pem = pem;
  BN_free(n);
  BN_clear_free(d);
  EVP_PKEY_free(pk);
  return k;
}

class Crt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TestRoot;
    keys = new std::vector<RawKey>;
    RawKey own;
    own.what = "the key store's own (safe primes, d modulo (p-1)(q-1))";
    test_key(&own.cert, own.priv);
    keys->push_back(own);
    keys->push_back(openssl_key(dir->path()));
    keys->push_back(made_key("primes of 256 and 768 bits", {256, 768}, true));
    keys->push_back(made_key("primes of 767 and 257 bits, d modulo lcm", {767, 257}, false));
  }
  static void TearDownTestSuite() {
    delete keys;
    keys = nullptr;
    delete dir;
    dir = nullptr;
  }

  static inline TestRoot* dir = nullptr;  // the openssl program's files, for the whole suite
  static inline std::vector<RawKey>* keys = nullptr;
};

// Every block decrypts to c^d mod n, whichever form holds the key: the
// numbers at the ends of the range, numbers of every size, and blocks of
// real requests from the round trip through e.
TEST_F(Crt, BothFormsGiveTheBareExponentiationsResult) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  for (const RawKey& k : *keys) {
    SCOPED_TRACE(k.what);
    int why = 1;
    ProfRsaKeyPtr crt = prof_rsa_key(k.cert, k.priv, &why);
    ASSERT_TRUE(crt);
    EXPECT_EQ(why, 0);
    ProfRsaKeyPtr plain = prof_rsa_key(k.cert, k.priv, nullptr, ProfRsaForm::kPlain);
    ASSERT_TRUE(plain);
    EXPECT_EQ(fw_check_prof_cert(k.cert, k.priv), PROF_CERT_SOUND);

    Bn n = le_bn(k.cert.modulo_rsa), d = le_bn(k.priv);
    std::vector<Bn> inputs;
    for (unsigned long w : {0ul, 1ul, 2ul, 0x5EC12E7ul}) {
      inputs.push_back(bn());
      BN_set_word(inputs.back().get(), w);
    }
    inputs.push_back(bn());
    BN_sub(inputs.back().get(), n.get(), BN_value_one());  // n - 1
    inputs.push_back(bn());
    BN_sub_word(BN_copy(inputs.back().get(), n.get()), 2);  // n - 2
    for (int bits : {8, 64, 511, 512, 513, 1000, 1023}) {
      inputs.push_back(bn());
      BN_rand(inputs.back().get(), bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
    }
    for (const Bn& c : inputs) {
      if (BN_cmp(c.get(), n.get()) >= 0) continue;  // a 1023-bit draw above a small n
      Bn want = bn();
      ASSERT_EQ(BN_mod_exp(want.get(), c.get(), d.get(), n.get(), ctx.get()), 1);
      std::vector<vku8> a = to_le(c.get()), b = a;
      ASSERT_EQ(prof_rsa_decrypt(*crt, a.data()), 0) << BN_num_bits(c.get());
      ASSERT_EQ(prof_rsa_decrypt(*plain, b.data()), 0) << BN_num_bits(c.get());
      EXPECT_EQ(a, to_le(want.get())) << "CRT, input of " << BN_num_bits(c.get()) << " bits";
      EXPECT_EQ(b, to_le(want.get())) << "plain, input of " << BN_num_bits(c.get()) << " bits";
    }

    // Not below n: refused in both forms, the block zeroed.
    Bn above = bn(), top = bn();
    BN_add(above.get(), n.get(), BN_value_one());
    BN_set_bit(top.get(), 1024);
    BN_sub_word(top.get(), 1);
    for (const BIGNUM* c : {n.get(), above.get(), top.get()}) {
      for (const ProfRsaKey* key : {crt.get(), plain.get()}) {
        std::vector<vku8> blk = to_le(c);
        EXPECT_EQ(prof_rsa_decrypt(*key, blk.data()), -1);
        EXPECT_EQ(blk, std::vector<vku8>(128, 0));
      }
    }
  }
}

// A d that does not undo e is refused when the key is made, with its reason;
// a modulus of three primes (which the plain form would serve) is no key of
// this store either, since its halves would not be primes.
TEST_F(Crt, AKeyWhoseDDoesNotBelongToNAndEIsRefusedAtLoad) {
  const RawKey& good = (*keys)[0];
  const RawKey& other = (*keys)[1];
  std::vector<RawKey> bad;
  auto with_d = [&](const char* what, const std::function<void(BIGNUM*)>& change) {
    Bn n = le_bn(good.cert.modulo_rsa), d = le_bn(good.priv);
    change(d.get());
    bad.push_back(raw_key(what, n.get(), d.get()));
  };
  with_d("d + 2", [](BIGNUM* d) { BN_add_word(d, 2); });
  with_d("d with a low bit flipped", [](BIGNUM* d) { BN_is_bit_set(d, 1) ? BN_clear_bit(d, 1) : BN_set_bit(d, 1); });
  with_d("d = 1", [](BIGNUM* d) { BN_one(d); });
  with_d("another key's d", [&](BIGNUM* d) { BN_lebin2bn(other.priv, 128, d); });
  with_d("d = n", [&](BIGNUM* d) { BN_lebin2bn(good.cert.modulo_rsa, 128, d); });
  bad.push_back(made_key("three primes", {342, 341, 341}, false));
  for (const RawKey& k : bad) {
    int why = 0;
    EXPECT_FALSE(prof_rsa_key(k.cert, k.priv, &why)) << k.what;
    EXPECT_EQ(why, PROF_CERT_KEY_MISMATCH) << k.what;
    EXPECT_EQ(fw_check_prof_cert(k.cert, k.priv), PROF_CERT_KEY_MISMATCH) << k.what;
  }
  EXPECT_STREQ(prof_cert_check_text(PROF_CERT_KEY_MISMATCH),
               "the private exponent does not belong to the modulus and public exponent");
}

TEST_F(Crt, WhatTheOpensslProgramEncryptsIsRecoveredWithEveryKey) {
  for (const RawKey& k : *keys) {
    SCOPED_TRACE(k.what);
    ProfRsaKeyPtr key = prof_rsa_key(k.cert, k.priv);
    ASSERT_TRUE(key);
    openssl_requests_recovered(dir->path(), k.cert, *key);
  }
}

// The openssl program decrypts with its own p and q: the daemon, which
// found them from n, e and d alone, gives the same numbers.
TEST_F(Crt, TheOpensslProgramsOwnDecryptionAgrees) {
  const RawKey& k = (*keys)[1];
  ASSERT_FALSE(k.pem.empty());
  ProfRsaKeyPtr key = prof_rsa_key(k.cert, k.priv);
  ASSERT_TRUE(key);
  Bn n = le_bn(k.cert.modulo_rsa);
  for (int i = 0; i < 4; ++i) {
    Bn c = bn();
    ASSERT_EQ(BN_rand_range(c.get(), n.get()), 1);
    std::vector<vku8> le = to_le(c.get());
    std::string be(le.rbegin(), le.rend()), out;
    ASSERT_EQ(
        run_tool({"openssl", "pkeyutl", "-decrypt", "-inkey", k.pem, "-pkeyopt", "rsa_padding_mode:none"}, &out, &be),
        0);
    ASSERT_EQ(out.size(), 128u);
    ASSERT_EQ(prof_rsa_decrypt(*key, le.data()), 0);
    EXPECT_EQ(std::string(le.rbegin(), le.rend()), out) << i;
  }
}

TEST_F(KeyStore, RawBlocksFromOpensslAreRecovered) {
  ProfRsaKeyPtr key = prof_rsa_key(cert, priv);
  ASSERT_TRUE(key);
  openssl_requests_recovered(root.path(), cert, *key);

  // A number not below n is no client's block.
  vku8 big[128];
  std::memcpy(big, cert.modulo_rsa, 128);
  EXPECT_EQ(prof_rsa_decrypt(*key, big), -1);
  EXPECT_TRUE(std::all_of(big, big + 128, [](vku8 v) { return v == 0; }));
}

}  // namespace
