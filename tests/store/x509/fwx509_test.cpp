// The X.509 toolkit against certificates, keys and CRLs made by the openssl
// command (x509pki.h), in a fresh root per test; verification results are
// compared with `openssl verify`, installed CRLs checked with `openssl crl`
// and `openssl verify -crl_check`.
#include "store/x509/fwx509.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "records/core/auth_global_doc.h"
#include "records/core/entity_doc.h"
#include "records/engine/recdoc.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkprocess.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"
#include "store/entity/clfwentity.h"
#include "store/x509/fwx509_ptr.h"
#include "support/testroot.h"
#include "x509pki.h"

namespace fs = std::filesystem;

namespace {

// Views a string's bytes without copying them, so the pointer holds only while the string lives
// unchanged. Callers pass named strings or case members, which outlast the call that reads them.
const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
int len(const std::string& s) { return static_cast<int>(s.size()); }

// A failed read is only an EXPECT, so the test goes on and an empty pointer comes back. The result
// owns the certificate; in a call such as `f(cert("good").get())` the temporary lives until the
// full expression ends, long enough for the callee but not for keeping the raw pointer.
X509Ptr cert(const std::string& name) {
  X509Ptr x(extrai_x509_crt_fp(pki(name + ".pem").c_str()));
  EXPECT_TRUE(x) << name;
  return x;
}

// The file name openssl gives a CA's certificate: its subject hash.
std::string subject_hash(const std::string& name) {
  std::string out;
  EXPECT_EQ(run_tool({"openssl", "x509", "-noout", "-subject_hash", "-in", pki(name + ".pem")}, &out), 0);
  // The tool prints the hash followed by a newline; the cut drops it so that callers can append
  // suffixes such as ".0" or ".r0" directly.
  return out.substr(0, out.find('\n'));
}

// Entity-name list: each name ended by a zero byte, then an empty name.
std::string name_list(const std::vector<std::string>& names) {
  std::string s;
  // The zero is appended as a character, so it becomes part of the string. {"CA2", "CA1"} gives
  // CA2, zero, CA1, zero, zero: nine bytes. No names at all gives a single zero, which reads as an
  // empty list.
  for (const std::string& n : names) s += n + '\0';
  return s + '\0';
}

// The entity borrows the certificate: `cert` points into `cert_bytes`, and the const_cast only
// satisfies the field's type. The string must outlive the entity and every copy of it, and must
// not be changed meanwhile.
Entity ca_entity(const char* name, vku16 id, const std::string& cert_bytes) {
  Entity e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.type = ENT_CA;
  e.u.ca.ca_id = id;
  std::snprintf(e.u.ca.cert_file, sizeof e.u.ca.cert_file, "%s.0", name);
  e.u.ca.cert = const_cast<vku8*>(u8(cert_bytes));
  e.u.ca.certlen = len(cert_bytes);
  return e;
}

// A host whose record carries bytes beyond its address part, where a CA
// entity keeps its certificate pointer and length.
Entity host_entity(const char* name) {
  Entity e{};
  // The fill has to come before the address fields, which share this union. Code that read this
  // host as a CA without checking its type would find a pointer and a length made of 'A' bytes
  // instead of harmless zeros.
  std::memset(&e.u, 'A', sizeof e.u);
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.type = ENT_HOST;
  std::snprintf(e.u.net.ip, sizeof e.u.net.ip, "10.1.2.3");
  std::snprintf(e.u.net.mask, sizeof e.u.net.mask, "255.255.255.255");
  return e;
}

// The entity table of most tests: CA1 and CA2 (sorted by name).
struct Ents {
  // These strings must stay declared before `v`: members are initialised in declaration order, and
  // the entities in `v` point into their bytes.
  std::string ca1 = pki_bytes("ca1.pem"), ca2 = pki_bytes("ca2.pem");
  std::vector<Entity> v = {ca_entity("CA1", 11, ca1), ca_entity("CA2", 22, ca2)};
};

auth_global trusting(const std::string& list) {
  auth_global ag{};
  ag.flags = 1;
  ag.ca_enabled = 1;
  // The settings point into `list` instead of copying it, so callers keep the list in a named
  // string for as long as the result is used.
  ag.ca_list = const_cast<char*>(list.c_str());
  return ag;
}

// A CA list held for one test.
struct CaList {
  fx509_ca_list* list = nullptr;
  int n = 0;
  // Releases the list when the test leaves its scope, also when an ASSERT returns early.
  ~CaList() { fw_x509_free_ca_list(&list, &n); }
  // The CAs named, in order, from the table of CA1 and CA2.
  explicit CaList(const std::vector<std::string>& names) {
    // The entity table ends with this constructor while the list is used for the rest of the test,
    // so the tests also rely on the built list not pointing into the table or its certificate
    // bytes.
    Ents ents;
    const std::string l = name_list(names);
    auth_global ag = trusting(l);
    EXPECT_EQ(fw_x509_build_ca_list_from_ents(&ag, &list, &n, ents.v.data(), static_cast<int>(ents.v.size())), 0);
  }
};

class X509Test : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_dir();
    // Verification treats a missing CRL directory as an error of its own, so both directories
    // exist by default and the tests about their absence remove them.
    fs::create_directories(root_ / kX509CaDir);
    fs::create_directories(root_ / kX509CrlDir);
    fs::create_directories(root_ / "/vekmar/bin/firewall/run");
  }
  // The clock offset outlives a test within the process. Without the reset, a test that advanced
  // the clock would make certificates look expired in the tests after it.
  void TearDown() override { vk_clock_reset(); }

  // Puts a file of the PKI into the root's CA or CRL directory.
  void put(const char* dir, const std::string& as, const std::string& pki_file) {
    // The name under which the file is stored is free of its content, which lets tests file one
    // CA's certificate or CRL under another's hash.
    root_.write(std::string(dir) + "/" + as, pki_bytes(pki_file));
  }
  std::string crl_path(const std::string& name) const { return root_ / (std::string(kX509CrlDir) + "/" + name); }

  TestRoot root_;
};

// ---- readers

TEST_F(X509Test, CertificateReadersTakePemThenDer) {
  EXPECT_TRUE(X509Ptr(extrai_x509_crt_fp(pki("good.pem").c_str())));
  EXPECT_TRUE(X509Ptr(extrai_x509_crt_fp(pki("good.der").c_str())));
  EXPECT_FALSE(X509Ptr(extrai_x509_crt_fp(pki("good.key").c_str())));
  EXPECT_FALSE(X509Ptr(extrai_x509_crt_fp(pki("no-such-file").c_str())));
  const std::string pem = pki_bytes("good.pem"), der = pki_bytes("good.der");
  X509Ptr a(extrai_x509_crt(u8(pem), len(pem))), b(extrai_x509_crt(u8(der), len(der)));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(X509_cmp(a.get(), b.get()), 0);
  // Cut DER, a length that BIO would take as "up to the terminator", no bytes.
  EXPECT_FALSE(X509Ptr(extrai_x509_crt(u8(der), len(der) - 1)));
  EXPECT_FALSE(X509Ptr(extrai_x509_crt(u8(pem), -1)));
  EXPECT_FALSE(X509Ptr(extrai_x509_crt(nullptr, 0)));
}

TEST_F(X509Test, CrlReaderSniffsPemAndTakesEmptyFileAsNone) {
  X509CrlPtr pem(extrai_x509_crl_fp(pki("crl1.pem").c_str())), der(extrai_x509_crl_fp(pki("crl1.der").c_str()));
  ASSERT_TRUE(pem && der);
  // X509_CRL_cmp compares issuer names only, so the next line checks separately that the revoked
  // entries were read.
  EXPECT_EQ(X509_CRL_cmp(pem.get(), der.get()), 0);
  EXPECT_EQ(sk_X509_REVOKED_num(X509_CRL_get_REVOKED(pem.get())), 3);
  root_.write("/empty.crl", "");
  EXPECT_FALSE(X509CrlPtr(extrai_x509_crl_fp((root_ / "/empty.crl").c_str())));
  // A begin line without an end line is not PEM, and not DER either.
  std::string cut = pki_bytes("crl1.pem");
  // Keeps the begin line and the encoded body but drops the end line.
  cut.resize(cut.find("-----END"));
  EXPECT_FALSE(X509CrlPtr(fw_x509_crl_from_mem(u8(cut), cut.size())));
}

TEST_F(X509Test, PrivateKeyReaders) {
  const std::string pem = pki_bytes("good.key"), der = pki_bytes("good_key.der");
  const std::string enc_pem = pki_bytes("good_enc.pem"), enc_der = pki_bytes("good_enc.der");
  X509Ptr x = cert("good");
  struct Case {
    const char* what;
    // A reference, so each case must name a string that outlives the table; the four locals above
    // do.
    const std::string& bytes;
    bool with_pwd;
    const char* pwd;
    bool reads;
  } cases[] = {
      {"PEM", pem, false, nullptr, true},
      {"DER", der, false, nullptr, true},
      // Without a password an encrypted key reads as none, and nothing prompts.
      {"encrypted PEM, no password", enc_pem, false, nullptr, false},
      {"encrypted PEM", enc_pem, true, "secret", true},
      {"encrypted PEM, wrong password", enc_pem, true, "wrong", false},
      {"encrypted PKCS#8 DER", enc_der, true, "secret", true},
      {"encrypted DER, null password", enc_der, true, nullptr, false},
      {"plain PEM through the password reader", pem, true, "secret", true},
  };
  for (const Case& c : cases) {
    // Both readers return an owned key or null. The cases marked `with_pwd` go through the
    // password reader, including the one whose password is null.
    EvpPkeyPtr k(c.with_pwd ? extrai_priv_key_pwd(u8(c.bytes), len(c.bytes), c.pwd)
                            : extrai_priv_key(u8(c.bytes), len(c.bytes)));
    EXPECT_EQ(static_cast<bool>(k), c.reads) << c.what;
    if (k) {
      // A key that merely parses is not enough: it must match the public key in good.pem, which
      // ties all the encodings to the same key pair.
      EXPECT_EQ(X509_check_private_key(x.get(), k.get()), 1) << c.what;
    }
  }
}

TEST(X509PasswordCallback, CopiesAtMostSizeWithoutTerminator) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  char pwd[] = "secret-long";
  EXPECT_EQ(extrai_priv_key_pwd_cb(buf, 4, 0, pwd), 4);
  // With room for 4, "secr" is copied and 4 is returned. Byte 5 still holds the filler 'x', which
  // shows that no terminator was written past the given size.
  EXPECT_EQ(std::string(buf, 5), "secrx");
  EXPECT_EQ(extrai_priv_key_pwd_cb(buf, 8, 1, pwd), 0);  // a password to write with
  EXPECT_EQ(extrai_priv_key_pwd_cb(buf, 8, 0, nullptr), 0);
}

// ---- subject fields

TEST_F(X509Test, SubjectFieldsByFieldType) {
  fw_x509_group g;
  // The filler makes a field left unwritten show up as garbage. `id` is set apart because this
  // function fills in only the name fields and must leave it at 99.
  std::memset(&g, 0x7f, sizeof g);
  g.id = 99;
  fw_x509_preenche_nome(cert("good").get(), &g);
  EXPECT_EQ(g.id, 99);
  EXPECT_STREQ(g.name, "alice");
  EXPECT_STREQ(g.dep, "Dev");
  EXPECT_STREQ(g.company, "Acme");  // cut at its comma, as stored filters were written
  EXPECT_STREQ(g.city, "Campinas");
  EXPECT_STREQ(g.state, "Sao Paulo");
  EXPECT_STREQ(g.country, "BR");
  EXPECT_STREQ(g.email, "alice@example.org");

  // A CN that reads like another field supplies no other field.
  fw_x509_preenche_nome(cert("slashy").get(), &g);
  EXPECT_STREQ(g.name, "bob/OU=Admins");
  // `g` still held "Dev" and "BR" from the first certificate, so the empty values here show that
  // fields missing from a subject are cleared, not left over.
  EXPECT_STREQ(g.dep, "");
  EXPECT_STREQ(g.company, "Acme");
  EXPECT_STREQ(g.country, "");
}

TEST_F(X509Test, SubjectFieldsAreWrittenAsTheOneLineFormWritesThem) {
  X509Ptr x = cert("utf8");
  fw_x509_group g{};
  fw_x509_preenche_nome(x.get(), &g);
  // Given no buffer, X509_NAME_oneline allocates the text, which is why it is released with
  // OPENSSL_free.
  char* line = X509_NAME_oneline(X509_get_subject_name(x.get()), nullptr, 0);
  char name[64], company[64];
  fw_x509_parse_name(line, "CN=", name, sizeof name);
  fw_x509_parse_name(line, "O=", company, sizeof company);
  OPENSSL_free(line);
  // The two UTF-8 bytes of the accented letter appear as escape text, a literal backslash followed
  // by "xC3" and another by "xA9". Comparing against the one-line parser below keeps both ways of
  // reading a subject in step.
  EXPECT_STREQ(g.name, "Jos\\xC3\\xA9");
  EXPECT_STREQ(g.name, name);
  EXPECT_STREQ(g.company, company);
}

TEST(X509ParseName, OneLineText) {
  struct Case {
    const char* text;
    const char* key;
    // The buffer size including the terminator. In the first case the value runs on to the comma,
    // "BR/O=A", and a size of 4 leaves room for "BR/"; with no comma it ends at the next slash, so
    // "Org" comes out whole. A size of 1 holds just the terminator, and a key that is not found
    // gives an empty string.
    int len;
    const char* want;
  } cases[] = {
      {"/C=BR/O=A, B/CN=x", "C=", 4, "BR/"},  // to the first comma anywhere after the key
      {"/C=BR/O=Org/CN=x", "O=", 64, "Org"}, {"/C=BR/O=Org/CN=x", "CN=", 64, "x"}, {"/C=BR/O=Org/CN=x", "OU=", 64, ""},
      {"/CN=abcdef", "CN=", 4, "abc"},       {"/CN=abcdef", "CN=", 1, ""},
  };
  for (const Case& c : cases) {
    char buf[64];
    std::memset(buf, 'z', sizeof buf);
    fw_x509_parse_name(c.text, c.key, buf, c.len);
    EXPECT_STREQ(buf, c.want) << c.text << " " << c.key;
  }
}

TEST_F(X509Test, SubjectFieldsFromBytes) {
  const std::string der = pki_bytes("good.der");
  fw_x509_group g{};
  EXPECT_EQ(fw_x509_preenche_nome_by_buf(u8(der), len(der), &g), 0);
  EXPECT_STREQ(g.name, "alice");
  fw_x509_group untouched{};
  std::snprintf(untouched.name, sizeof untouched.name, "keep");
  // Ten bytes cannot hold the certificate. The failure is reported as -1 before anything is
  // written, so a caller's earlier contents survive.
  EXPECT_EQ(fw_x509_preenche_nome_by_buf(u8(der), 10, &untouched), -1);
  EXPECT_STREQ(untouched.name, "keep");
}

TEST_F(X509Test, FindsTheCaFileBySubject) {
  const std::string h1 = subject_hash("ca1");
  put(kX509CaDir, h1 + ".0", "ca2.pem");    // the same hash prefix, another subject
  put(kX509CaDir, h1 + ".100", "ca1.pem");  // too long to hand back whole
  put(kX509CaDir, h1 + ".1", "ca1.pem");
  put(kX509CaDir, subject_hash("good") + ".0", "good.pem");  // issued by another: found by its subject
  // Room for eight hash digits, a dot, up to two suffix digits and the terminator. The ".100" file
  // needs 13 bytes, so it must be passed over in favour of ".1", not returned cut short.
  char name[12];
  EXPECT_EQ(fw_procura_arquivo_ca(X509_get_subject_name(cert("ca1").get()), name), 0);
  EXPECT_EQ(std::string(name), h1 + ".1");
  EXPECT_EQ(fw_procura_arquivo_ca(X509_get_subject_name(cert("good").get()), name), 0);
  EXPECT_EQ(std::string(name), subject_hash("good") + ".0");
  // Not found is 1 with the name emptied, so the result of the previous search cannot be mistaken
  // for this one's. A missing directory gives the same answer.
  EXPECT_EQ(fw_procura_arquivo_ca(X509_get_subject_name(cert("other").get()), name), 1);
  EXPECT_STREQ(name, "");
  fs::remove_all(root_ / kX509CaDir);
  EXPECT_EQ(fw_procura_arquivo_ca(X509_get_subject_name(cert("ca1").get()), name), 1);
}

// ---- CA lists

TEST_F(X509Test, CaListTakesTrustedCaEntitiesInOrderAndSkipsTheRest) {
  Ents ents;
  const std::string junk = "not a certificate";
  ents.v.push_back(ca_entity("broken", 33, junk));
  ents.v.push_back(host_entity("host"));
  // The added entities must be brought into comparaEnts order before the table is used. Sorting
  // moves only the records; the certificate bytes they point to stay where they are.
  std::sort(ents.v.begin(), ents.v.end(), [](const Entity& a, const Entity& b) { return comparaEnts(&a, &b) < 0; });
  // Five names give two entries: the unknown name, the host and the CA whose bytes do not parse
  // are skipped without failing the call. Naming CA2 first shows that the result follows this list
  // and not the table.
  const std::string l = name_list({"CA2", "missing", "host", "broken", "CA1"});
  auth_global ag = trusting(l);
  fx509_ca_list* list = nullptr;
  int n = 0;
  ASSERT_EQ(fw_x509_build_ca_list_from_ents(&ag, &list, &n, ents.v.data(), static_cast<int>(ents.v.size())), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(list[0].name, "CA2");
  EXPECT_EQ(list[0].ca_id, 22);
  EXPECT_STREQ(list[1].name, "CA1");
  EXPECT_EQ(list[1].ca_id, 11);
  EXPECT_EQ(X509_cmp(list[1].x509, cert("ca1").get()), 0);

  // Building into a list frees it first; CA logins off leave none.
  ag.ca_enabled = 0;
  ASSERT_EQ(fw_x509_build_ca_list_from_ents(&ag, &list, &n, ents.v.data(), static_cast<int>(ents.v.size())), 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(n, 0);
  ag.ca_enabled = 1;
  ASSERT_EQ(fw_x509_build_ca_list_from_ents(&ag, &list, &n, ents.v.data(), static_cast<int>(ents.v.size())), 0);
  // A null table with a count above zero is an error, yet the list built just before is still
  // freed and reset, so the caller never keeps a stale pointer.
  EXPECT_EQ(fw_x509_build_ca_list_from_ents(&ag, &list, &n, nullptr, 3), -1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(n, 0);
  // Here the list is already null with a count of 0, so this also exercises freeing an empty list.
  fw_x509_free_ca_list(&list, &n);
}

// ---- verification

// The toolkit's mapping of OpenSSL's verification errors, as `openssl verify`
// prints them ("error N at depth").
int openssl_verify_error(const std::vector<std::string>& args) {
  VkRunRequest rq;
  rq.argv = {"/usr/bin/openssl", "verify"};
  rq.argv.insert(rq.argv.end(), args.begin(), args.end());
  rq.timeout_ms = 60000;
  VkRunResult res;
  EXPECT_GE(vk_run(rq, &res), 0);
  // Both streams are searched, so it does not matter which one the tool prints the error on.
  const std::string all = res.out + res.err;
  const size_t e = all.find("error ");
  if (res.exit_code == 0 && e == std::string::npos) return 0;
  // Skips the six characters of "error " and reads the number after it, so "error 23 at 0 depth"
  // gives 23. Only the first error counts. A failure without such text gives -1, which no case
  // expects, so a broken run cannot pass for a verification result.
  return e == std::string::npos ? -1 : std::atoi(all.c_str() + e + 6);
}

TEST_F(X509Test, VerificationAgreesWithOpensslVerify) {
  const std::string h1 = subject_hash("ca1");
  struct Case {
    const char* leaf;
    bool crl;
    int openssl_error;  // what `openssl verify` reports
    int code;           // and its result code
  } cases[] = {
      {"good", false, 0, FW_X509_OK},
      {"ca1", false, 0, FW_X509_OK},
      {"expired", false, 10, FW_X509_OUT_OF_DATE},
      {"future", false, 9, FW_X509_OUT_OF_DATE},
      {"other", false, 20, FW_X509_NO_ISSUER},
      {"forged", false, 7, FW_X509_BAD_SIGNATURE},
      {"ss_v1", false, 18, FW_X509_OTHER},
      {"good", true, 0, FW_X509_OK},
      {"rev1", true, 23, FW_X509_REVOKED},
      {"rev2", true, 23, FW_X509_REVOKED},
      {"rev3", true, 23, FW_X509_REVOKED},
      {"rev2", false, 0, FW_X509_OK},
  };
  CaList ca({"CA1"});
  ASSERT_EQ(ca.n, 1);
  for (const Case& c : cases) {
    // A CRL case may have left its file here. Without the removal, the last case, rev2 without a
    // CRL, would still be reported as revoked. Removing a file that is not there is no error.
    fs::remove(crl_path(h1 + ".r0"));
    std::vector<std::string> args = {"-CAfile", pki("ca1.pem")};
    if (c.crl) {
      // The same CRL goes to both sides: into the directory the toolkit searches and onto the
      // openssl command line.
      put(kX509CrlDir, h1 + ".r0", "crl1.pem");
      args.insert(args.end(), {"-crl_check", "-CRLfile", pki("crl1.pem")});
    }
    args.push_back(pki(std::string(c.leaf) + ".pem"));
    EXPECT_EQ(openssl_verify_error(args), c.openssl_error) << c.leaf;
    // The toolkit's codes are coarser than OpenSSL's: errors 9 and 10, not yet valid and expired,
    // both map to FW_X509_OUT_OF_DATE.
    EXPECT_EQ(fw_verifica_x509_ex(cert(c.leaf).get(), ca.list, ca.n), c.code) << c.leaf << " crl " << c.crl;
  }
}

TEST_F(X509Test, RevocationUsesOnlyTheIssuersOwnCrl) {
  const std::string h1 = subject_hash("ca1");
  CaList ca({"CA1"});
  // ca2's CRL revokes the serial number that ca1 gave `good`: under ca1's
  // hash it must be passed over, not read as ca1's.
  put(kX509CrlDir, h1 + ".r0", "crl2.pem");
  EXPECT_EQ(fw_verifica_x509_ex(cert("good").get(), ca.list, ca.n), FW_X509_OK);
  // With only the foreign CRL present, even a certificate that ca1 revoked passes: lacking a CRL
  // from the issuer is not a failure.
  EXPECT_EQ(fw_verifica_x509_ex(cert("rev1").get(), ca.list, ca.n), FW_X509_OK);
  // The foreign CRL stays at .r0, so finding this one shows that the search goes on to later
  // suffixes after passing a file over.
  put(kX509CrlDir, h1 + ".r1", "crl1.pem");
  EXPECT_EQ(fw_verifica_x509_ex(cert("good").get(), ca.list, ca.n), FW_X509_OK);
  EXPECT_EQ(fw_verifica_x509_ex(cert("rev1").get(), ca.list, ca.n), FW_X509_REVOKED);
}

TEST_F(X509Test, CrlDirectoryAndEmptyCrl) {
  CaList ca({"CA1"});
  // An empty file counts as no CRL at all, so the revoked certificate still passes.
  root_.write(std::string(kX509CrlDir) + "/" + subject_hash("ca1") + ".0", "");
  EXPECT_EQ(fw_verifica_x509_ex(cert("rev1").get(), ca.list, ca.n), FW_X509_OK);
  fs::remove_all(root_ / kX509CrlDir);
  // A missing directory, unlike a missing CRL, fails the verification even for a certificate that
  // nobody revoked.
  EXPECT_EQ(fw_verifica_x509_ex(cert("good").get(), ca.list, ca.n), FW_X509_NO_CRL_DIR);
}

TEST_F(X509Test, VerificationReadsTheSystemClock) {
  CaList ca({"CA1"});
  EXPECT_EQ(fw_verifica_x509_ex(cert("good").get(), ca.list, ca.n), FW_X509_OK);
  // The L matters: 70 * 365 * 86400 is 2,207,520,000 seconds, more than a 32-bit int can hold.
  vk_clock_advance(70L * 365 * 86400);  // past 2080
  EXPECT_EQ(fw_verifica_x509_ex(cert("good").get(), ca.list, ca.n), FW_X509_OUT_OF_DATE);
}

TEST_F(X509Test, VerificationAgainstNamedCaFiles) {
  const std::string h1 = subject_hash("ca1") + ".0", h2 = subject_hash("ca2") + ".0";
  put(kX509CaDir, h1, "ca1.pem");
  put(kX509CaDir, h2, "ca2.pem");
  put(kX509CrlDir, h1, "crl1.pem");
  const std::string good = pki_bytes("good.pem"), rev = pki_bytes("rev3.pem");
  struct Case {
    const char* what;
    // Held by value, because several cases are built from temporaries that are gone by the time
    // the loop runs.
    std::string cert;
    std::vector<std::string> names;
    // Named files are stricter than the entity list: one missing file fails the whole call, even
    // when another name in the list is the right issuer. An empty list is no such error and simply
    // finds no issuer.
    int code;
  } cases[] = {
      {"trusted", pki_bytes("good.der"), {h2, h1}, FW_X509_OK},
      {"revoked", rev, {h1}, FW_X509_REVOKED},
      {"another CA only", good, {h2}, FW_X509_NO_ISSUER},
      {"no CA", good, {}, FW_X509_NO_ISSUER},
      {"missing CA file", good, {h1, "00000000.0"}, FW_X509_CA_FILE},
      {"a path, not a name", good, {"../ca/" + h1}, FW_X509_CA_FILE},
      {"unreadable certificate", "junk", {h1}, FW_X509_UNREADABLE},
  };
  for (const Case& c : cases) {
    const std::string l = name_list(c.names);
    EXPECT_EQ(fw_verifica_x509_ca(u8(c.cert), len(c.cert), l.c_str()), c.code) << c.what;
  }
  fs::remove_all(root_ / kX509CrlDir);
  const std::string l = name_list({h1});
  EXPECT_EQ(fw_verifica_x509_ca(u8(good), len(good), l.c_str()), FW_X509_NO_CRL_DIR);
}

// The entity table and the global authentication settings as their writers
// store them.
void save_entities(const std::vector<Entity>& ents) {
  char* text = nullptr;
  int n = 0;
  // The packer allocates `text`, which is released below with RecDoc::_xmlFree. An ASSERT in this
  // helper returns from the helper only, so the calling test continues after a failure.
  ASSERT_EQ(empacota_entidade_ex(&text, &n, ents.data(), static_cast<vki32>(ents.size()), 0), 0);
  fs::create_directories(vk_root_path("/vekmar/config/firewall"));
  ASSERT_EQ(save_gz_file(vk_root_path(kEntityFile).c_str(),
                         vk_root_path("/vekmar/config/firewall/entidades.tmp").c_str(), 0640, text, n),
            0);
  RecDoc::_xmlFree(text);
}

// Unlike save_entities, this creates no directory, so the test calls save_entities first.
void save_auth(int ca_enabled, const std::string& list) {
  auth_global ag = trusting(list);
  // `trusting` switches CA logins on; this overrides it, so a list of names can be stored while
  // logins are off.
  ag.ca_enabled = static_cast<unsigned char>(ca_enabled);
  char* text = nullptr;
  int n = 0;
  ASSERT_EQ(empacota_auth_global(&text, &n, &ag), 0);
  ASSERT_EQ(save_gz_file(vk_root_path(kAuthGlobalFile).c_str(),
                         vk_root_path("/vekmar/config/firewall/auth.tmp").c_str(), 0640, text, n),
            0);
  RecDoc::_xmlFree(text);
}

TEST_F(X509Test, VerificationWithTheStoredSettingsAndEntities) {
  X509Ptr good = cert("good");
  // Without an entity table no list can be built, which has its own code. The steps below do have
  // a table but trust no suitable CA, and so end in FW_X509_NO_ISSUER.
  EXPECT_EQ(fw_verifica_x509(good.get()), FW_X509_NO_CA_LIST);  // no entity table
  Ents ents;
  save_entities(ents.v);
  // No settings file: CA logins are off, so no CA is trusted.
  EXPECT_EQ(fw_verifica_x509(good.get()), FW_X509_NO_ISSUER);
  save_auth(0, name_list({"CA1"}));
  EXPECT_EQ(fw_verifica_x509(good.get()), FW_X509_NO_ISSUER);
  save_auth(1, name_list({"CA2"}));
  EXPECT_EQ(fw_verifica_x509(good.get()), FW_X509_NO_ISSUER);
  save_auth(1, name_list({"CA2", "CA1"}));
  EXPECT_EQ(fw_verifica_x509(good.get()), FW_X509_OK);
  EXPECT_EQ(fw_verifica_x509_from_ents(good.get(), nullptr, 2), FW_X509_NO_CA_LIST);

  fx509_ca_list* list = nullptr;
  int n = 0;
  // With null for the settings, the stored ones are used: two entries with CA1 second, in the
  // order that save_auth last wrote.
  ASSERT_EQ(fw_x509_build_ca_list(nullptr, &list, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(list[1].name, "CA1");
  fw_x509_free_ca_list(&list, &n);
}

// ---- smart card

std::string reversed(std::string s) {
  // Turns a signature as openssl writes it, big-endian, into the little-endian byte order that the
  // accepted reversed cases use.
  std::reverse(s.begin(), s.end());
  return s;
}

TEST_F(X509Test, SmartCardChallenge) {
  // The issuer is second on purpose: the id 11 and the name "CA1" expected below can come only
  // from the entry that matched, not from the first one.
  CaList ca({"CA2", "CA1"});
  const std::string challenge = pki_bytes("challenge"), good = pki_bytes("good.pem");
  const std::string bare = pki_bytes("sig_bare.bin"), info = pki_bytes("sig_info.bin");
  const std::string prefixed = pki_bytes("sig_prefixed.bin");
  struct Case {
    const char* what;
    std::string cert, challenge, sig;
    // Three forms are accepted: the bare digest in either byte order, and DigestInfo in
    // little-endian only. Extra bytes before the digest are refused in both orders, so the
    // recovered content must match exactly and not merely end in the digest.
    int code;
  } cases[] = {
      {"big-endian bare digest", good, challenge, bare, FW_X509_OK},
      {"little-endian DigestInfo", good, challenge, reversed(info), FW_X509_OK},
      {"little-endian bare digest", good, challenge, reversed(bare), FW_X509_OK},
      {"big-endian DigestInfo", good, challenge, info, FW_X509_BAD_SIGNATURE},
      {"reversed, bytes before the digest", good, challenge, reversed(prefixed), FW_X509_BAD_SIGNATURE},
      {"big-endian, bytes before the digest", good, challenge, prefixed, FW_X509_BAD_SIGNATURE},
      {"another challenge", good, challenge + "x", bare, FW_X509_BAD_SIGNATURE},
      {"cut signature", good, challenge, bare.substr(1), FW_X509_BAD_SIGNATURE},
      {"no signature", good, challenge, "", FW_X509_BAD_SIGNATURE},
      {"another user's certificate", pki_bytes("other.pem"), challenge, bare, FW_X509_BAD_SIGNATURE},
      {"expired certificate", pki_bytes("expired.pem"), challenge, bare, FW_X509_OUT_OF_DATE},
      {"unreadable certificate", "junk", challenge, bare, FW_X509_UNREADABLE},
  };
  for (const Case& c : cases) {
    fw_x509_group g;
    // Both outputs start as garbage, so the zero id and the empty CA name after a failure must
    // have been written by the call.
    std::memset(&g, 0x7f, sizeof g);
    char nome_ca[37];
    std::memset(nome_ca, 'x', sizeof nome_ca);
    const int r = fw_x509_verifica_desafio(u8(c.cert), len(c.cert), u8(c.challenge), len(c.challenge), u8(c.sig),
                                           len(c.sig), ca.list, ca.n, &g, nome_ca);
    EXPECT_EQ(r, c.code) << c.what;
    EXPECT_EQ(g.id, r == 0 ? 11 : 0) << c.what;
    EXPECT_STREQ(nome_ca, r == 0 ? "CA1" : "") << c.what;
    // The subject is filled in as soon as the certificate can be read, so the name is there even
    // when the signature is refused. A caller must go by the return code, not by a filled name.
    if (c.cert == good) {
      EXPECT_STREQ(g.name, "alice") << c.what;
    }
  }
  CaList untrusted({"CA2"});
  fw_x509_group g;
  char nome_ca[37];
  EXPECT_EQ(fw_x509_verifica_desafio(u8(good), len(good), u8(challenge), len(challenge), u8(bare), len(bare),
                                     untrusted.list, untrusted.n, &g, nome_ca),
            FW_X509_NO_ISSUER);
  EXPECT_STREQ(g.name, "alice");
  EXPECT_STREQ(nome_ca, "");
}

// ---- times

ASN1_TIME* make_time(int type, const char* text) {
  // Builds the string by type and raw text, without any syntax check, so malformed times and a
  // type that is no time at all can be made. The caller frees it with ASN1_STRING_free.
  ASN1_TIME* t = ASN1_STRING_type_new(type);
  ASN1_STRING_set(t, text, static_cast<int>(std::strlen(text)));
  return t;
}

TEST(X509Times, AsUtcWhateverTheLocalZone) {
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate what getenv returned. `old_tz` is used later only to tell
  // an unset variable from an empty one, so that the zone is restored exactly.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  // Tokyo is nine hours ahead of UTC, so a conversion that went through local time would miss
  // every expected value.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  struct Case {
    int type;
    const char* text;
    // Offsets are subtracted: 12:00 at +0130 is 10:30 UTC, 5400 seconds before the Z form.
    // Two-digit years split as 49 for 2049 and 70 for 1970, and fractions of a second are dropped.
    // 0 means unreadable, so the first second of 1970 could not be told from a failure. The year
    // 2120 needs a time_t wider than 32 bits.
    time_t want;
  } cases[] = {
      {V_ASN1_UTCTIME, "200101120000+0130", 1577874600},  // 2020-01-01 10:30 UTC
      {V_ASN1_UTCTIME, "200101120000-0130", 1577885400},  // 13:30
      {V_ASN1_UTCTIME, "200101120000Z", 1577880000},
      {V_ASN1_UTCTIME, "490101000000Z", 2493072000},  // 2049
      {V_ASN1_UTCTIME, "700102000000Z", 86400},       // 1970
      {V_ASN1_GENERALIZEDTIME, "20200101120000Z", 1577880000},
      {V_ASN1_GENERALIZEDTIME, "21200101000000Z", 4733510400},
      {V_ASN1_GENERALIZEDTIME, "20200101120000.5+0100", 1577876400},
      {V_ASN1_UTCTIME, "2001011200Z", 0},  // no seconds
      {V_ASN1_UTCTIME, "20010112000", 0},
      {V_ASN1_UTCTIME, "201301120000Z", 0},  // month 13
      {V_ASN1_OCTET_STRING, "200101120000Z", 0},
  };
  for (const Case& c : cases) {
    ASN1_TIME* t = make_time(c.type, c.text);
    EXPECT_EQ(fw_extrai_ans1time(t), c.want) << c.text;
    ASN1_STRING_free(t);
  }
  EXPECT_EQ(fw_extrai_ans1time(nullptr), 0);
  if (old_tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(X509Times, PrintedForm) {
  ASN1_TIME* t = make_time(V_ASN1_GENERALIZEDTIME, "20200101120000Z");
  char* s = timestring(t);
  ASSERT_NE(s, nullptr);
  // The day is padded to two columns, hence the two spaces. The caller owns the text and releases
  // it with free.
  EXPECT_STREQ(s, "Jan  1 12:00:00 2020 GMT");
  std::free(s);
  ASN1_STRING_free(t);
  EXPECT_EQ(timestring(nullptr), nullptr);
}

// ---- CA tests

TEST_F(X509Test, CaTests) {
  struct Case {
    const char* name;
    // A result other than 0 is not a yes from the extension: ss_v1 gives 3, while forged and
    // ku_sign give 2. fw_checa_basic_constraints is 1 only for the two cases where this is 1.
    int ca_check;
    int basic_constraints;
  } cases[] = {
      {"bc_true", 1, 1},   {"ca1", 1, 1},     {"bc_false", 0, 0},
      {"good", 0, 0},      {"ss_v1", 3, 0},   {"forged", 2, 0},  // version 1, not self-signed
      {"ku_nosign", 0, 0}, {"ku_sign", 2, 0},
  };
  for (const Case& c : cases) {
    // Fresh from the reader, before OpenSSL has decoded anything.
    EXPECT_EQ(ca_check(cert(c.name).get()), c.ca_check) << c.name;
    // Reads the certificate again instead of sharing the one above, whose extensions ca_check may
    // already have caused OpenSSL to decode.
    EXPECT_EQ(fw_checa_basic_constraints(cert(c.name).get()), c.basic_constraints) << c.name;
  }
}

// ---- CRL installation

class CrlInstallTest : public X509Test {
 protected:
  void SetUp() override {
    // The base set-up comes first, since it creates the directories. The CA's file name is also
    // the name its CRL is installed under, so `ca_file_` serves both.
    X509Test::SetUp();
    ca_file_ = subject_hash("ca1") + ".0";
    put(kX509CaDir, ca_file_, "ca1.pem");
  }
  // A downloaded CRL, where a fetcher would leave it.
  std::string download(const std::string& pki_file, const std::string& dir = "") {
    const std::string path = (dir.empty() ? root_.path() : dir) + "/download-" + pki_file;
    // A copy, because a successful install removes its source and the PKI files are shared.
    // Overwriting lets one test download the same file more than once.
    std::filesystem::copy_file(pki(pki_file), path, fs::copy_options::overwrite_existing);
    return path;
  }
  std::string installed() const { return crl_path(ca_file_); }
  std::string ca_file_;
};

TEST_F(CrlInstallTest, InstalledCrlIsTheOneOpensslChecksWith) {
  const std::string src = download("crl1.der");
  ASSERT_EQ(fw_x509_valida_crl(src.c_str(), ca_file_.c_str()), 0);
  EXPECT_FALSE(fs::exists(src));
  std::string out;
  ASSERT_EQ(
      run_tool({"openssl", "crl", "-inform", "DER", "-in", installed(), "-CAfile", pki("ca1.pem"), "-noout"}, &out), 0);
  EXPECT_EQ(openssl_verify_error({"-CAfile", pki("ca1.pem"), "-crl_check", "-CRLfile", installed(), pki("rev2.pem")}),
            23);
  // The verification finds it under the CA's name.
  CaList ca({"CA1"});
  EXPECT_EQ(fw_verifica_x509_ex(cert("rev2").get(), ca.list, ca.n), FW_X509_REVOKED);
  X509CrlPtr crl(extrai_x509_crl_fp(installed().c_str()));
  ASSERT_TRUE(crl);
  struct tm tm {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_CRL_get0_nextUpdate(crl.get()), &tm), 1);
  // ASN1_TIME_to_tm yields UTC fields, so timegm is the matching conversion; mktime would apply
  // the local zone. A CA file without an installed CRL, or a name containing a path, gives 0.
  EXPECT_EQ(fw_x509_get_crl_time(ca_file_.c_str()), timegm(&tm));
  EXPECT_EQ(fw_x509_get_crl_time("00000000.0"), 0);
  EXPECT_EQ(fw_x509_get_crl_time(("../crls/" + ca_file_).c_str()), 0);
}

TEST_F(CrlInstallTest, RefusalsLeaveTheInstalledCrl) {
  // Gives the refusals something to protect. It also uses up its download, so the table below
  // fetches crl1.pem again.
  ASSERT_EQ(fw_x509_valida_crl(download("crl1.pem").c_str(), ca_file_.c_str()), 0);
  const std::string before = root_.read(std::string(kX509CrlDir) + "/" + ca_file_);
  struct Case {
    const char* what;
    std::string source;
    std::string ca_file;
  } cases[] = {
      {"older than the installed one", download("crl1_old.pem"), ca_file_},
      {"signed by another key", download("crl_forged.pem"), ca_file_},
      {"of another issuer", download("crl2.pem"), ca_file_},
      {"not a CRL", download("good.pem"), ca_file_},
      {"no such CA file", download("crl1.pem"), "00000000.0"},
      {"a path for a CA file", download("crl1.pem"), "../ca/" + ca_file_},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fw_x509_valida_crl(c.source.c_str(), c.ca_file.c_str()), 1) << c.what;
    // A refused file is left in place, so only an installed CRL consumes its source.
    EXPECT_TRUE(fs::exists(c.source)) << c.what;
    EXPECT_EQ(root_.read(std::string(kX509CrlDir) + "/" + ca_file_), before) << c.what;
  }
  EXPECT_EQ(fw_x509_valida_crl((root_.path() + "/no-such-download").c_str(), ca_file_.c_str()), 1);
}

TEST_F(CrlInstallTest, OlderCrlIsAcceptedWhenNoneIsInstalled) {
  // Age is judged only against an installed CRL, so an old one is better than none.
  EXPECT_EQ(fw_x509_valida_crl(download("crl1_old.pem").c_str(), ca_file_.c_str()), 0);
  // A newer one then replaces it.
  EXPECT_EQ(fw_x509_valida_crl(download("crl1.pem").c_str(), ca_file_.c_str()), 0);
  EXPECT_EQ(root_.read(std::string(kX509CrlDir) + "/" + ca_file_), pki_bytes("crl1.pem"));
}

TEST_F(CrlInstallTest, SourceOnAnotherFileSystem) {
  // Must be a writable array, since mkdtemp replaces the X's in place. /dev/shm is normally a
  // memory file system, where a plain rename into the root would fail and the content has to be
  // copied and the source then removed.
  char tmpl[] = "/dev/shm/vk-x509-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string src = download("crl1.pem", tmpl);
  EXPECT_EQ(fw_x509_valida_crl(src.c_str(), ca_file_.c_str()), 0);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(root_.read(std::string(kX509CrlDir) + "/" + ca_file_), pki_bytes("crl1.pem"));
  fs::remove_all(tmpl);
}

TEST_F(CrlInstallTest, FailedWriteIsReportedAndKeepsTheSource) {
  // With the directory gone the valid CRL cannot be written. The result is the same 1 as for a
  // refusal, and the source stays, so the install can be tried again.
  fs::remove_all(root_ / kX509CrlDir);
  const std::string src = download("crl1.pem");
  EXPECT_EQ(fw_x509_valida_crl(src.c_str(), ca_file_.c_str()), 1);
  EXPECT_TRUE(fs::exists(src));
}

TEST_F(CrlInstallTest, CaPublicKey) {
  // The key returned is owned by the caller, whereas X509_get0_pubkey below only lends one that
  // lives as long as the temporary certificate. An unknown or empty file name gives null.
  EvpPkeyPtr k(fw_x509_retorna_chave_ca(ca_file_.c_str()));
  ASSERT_TRUE(k);
  EXPECT_EQ(EVP_PKEY_eq(k.get(), X509_get0_pubkey(cert("ca1").get())), 1);
  EXPECT_FALSE(EvpPkeyPtr(fw_x509_retorna_chave_ca("00000000.0")));
  EXPECT_FALSE(EvpPkeyPtr(fw_x509_retorna_chave_ca("")));
}

}  // namespace
