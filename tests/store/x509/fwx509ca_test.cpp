// CA installation in a fresh root: the files it writes checked with the
// openssl command (subject hash, verification with -CApath), the CAs it
// refuses leaving the CA directory as it was.
#include "store/x509/fwx509ca.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "records/core/auth_global_doc.h"
#include "records/engine/recdoc.h"
#include "records/libera.h"
#include "runtime/sys/vkclock.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/auth/clfwverify.h"
#include "store/entity/clfwentity.h"
#include "store/x509/fwx509.h"
#include "support/testroot.h"
#include "x509pki.h"

namespace fs = std::filesystem;

namespace {

// Gives a view of the string's own bytes, not a copy, so the pointer holds only while the string
// lives unchanged.
const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
int len(const std::string& s) { return static_cast<int>(s.size()); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses EXPECT because ASSERT can't return from a function with a result; a failed tool still marks
// the test as failed. The line end is cut off so that callers can append ".0" or ".1" to build a
// file name.
std::string subject_hash(const std::string& pem_file) {
  std::string out;
  EXPECT_EQ(run_tool({"openssl", "x509", "-noout", "-subject_hash", "-in", pem_file}, &out), 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The entity borrows the bytes of `pem` instead of owning them: the string must outlive the
// entity, so pass a named string and not a temporary. The value-initialised Entity leaves
// cert_file empty, which means no stored name yet.
Entity ca_entity(const char* name, vku16 id, const std::string& pem) {
  Entity e{};
  std::snprintf(e.name, sizeof e.name, "%s", name);
  e.type = ENT_CA;
  e.u.ca.ca_id = id;
  e.u.ca.cert = const_cast<vku8*>(u8(pem));
  e.u.ca.certlen = len(pem);
  return e;
}

// Writes the global authentication settings with `ca_name` as the one trusted CA. An ASSERT that
// fails here leaves only this helper, not the test that called it.
void trust(const char* ca_name) {
  auth_global ag{};
  ag.flags = 1;
  ag.ca_enabled = 1;
  // The list is a run of names each ended by a NUL, with one more NUL closing it: "CA1" becomes
  // the five bytes C, A, 1, 0, 0. `ag` only points into `list`, so `list` has to live until the
  // document is packed.
  std::string list = std::string(ca_name) + '\0' + '\0';
  ag.ca_list = list.data();
  char* text = nullptr;
  int n = 0;
  ASSERT_EQ(empacota_auth_global(&text, &n, &ag), 0);
  ASSERT_EQ(save_gz_file(vk_root_path(kAuthGlobalFile).c_str(),
                         vk_root_path("/vekmar/config/firewall/auth.tmp").c_str(), 0640, text, n),
            0);
  RecDoc::_xmlFree(text);
}

class CaInstall : public ::testing::Test {
 protected:
  // Asking for the PKI first makes a failure to build it show up here, before a test body runs.
  // The directories have to exist because the root starts out fresh.
  void SetUp() override {
    pki_dir();
    fs::create_directories(root / kX509CaDir);
    fs::create_directories(root / kX509CrlDir);
    fs::create_directories(root / "/vekmar/bin/firewall/run");  // the settings' lock file
  }
  // Undoes a clock shift even when an ASSERT ended the test early, so it can't reach the next
  // test.
  void TearDown() override { vk_clock_reset(); }

  // A CA certificate (basicConstraints CA:TRUE) issued by the PKI's CA `issuer`.
  std::string intermediate(const std::string& issuer, const std::string& name) {
    // The working files stay outside the CA directory, so ca_files() doesn't count them.
    const std::string dir = root / "/work";
    fs::create_directories(dir);
    const std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext",
                      pem = dir + "/" + name + ".pem";
    FILE* f = std::fopen(ext.c_str(), "w");
    std::fputs("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n", f);
    std::fclose(f);
    EXPECT_EQ(run_tool({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", key, "-subj", "/CN=" + name, "-out", csr}),
              0);
    // The explicit serial number spares openssl a serial file beside the CA, in the PKI directory
    // that other test programs share.
    EXPECT_EQ(run_tool({"openssl", "x509", "-req", "-in", csr, "-CA", pki(issuer + ".pem"), "-CAkey",
                        pki(issuer + ".key"), "-set_serial", "99", "-days", "3650", "-extfile", ext, "-out", pem}),
              0);
    return pem;
  }
  // Sorted because directory iteration has no defined order and the tests compare whole lists.
  std::vector<std::string> ca_files() const {
    std::vector<std::string> v;
    for (const auto& de : fs::directory_iterator(root / kX509CaDir)) v.push_back(de.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string ca_file(const std::string& name) const { return root / (std::string(kX509CaDir) + "/" + name); }
  // The subject of a CA file, as openssl prints it.
  std::string subject_of(const std::string& name) const {
    std::string out;
    EXPECT_EQ(run_tool({"openssl", "x509", "-noout", "-subject", "-in", ca_file(name)}, &out), 0);
    return out;
  }

  TestRoot root;
};

TEST_F(CaInstall, SavedCaIsInstalledUnderItsHashAndVerifiesLeaves) {
  const std::string pem = pki_bytes("ca1.pem"), hash = subject_hash(pki("ca1.pem"));
  std::vector<Entity> v = {ca_entity("CA1", 1, pem)};
  ASSERT_EQ(fw_grava_entity_ex(v.data(), 1, 0, 0), 0);
  EXPECT_EQ(ca_files(), std::vector<std::string>{hash + ".0"});
  std::string out;
  // With -CApath openssl looks the issuer up by its subject hash, so this passes only if the
  // installed name is the one openssl computes.
  EXPECT_EQ(run_tool({"openssl", "verify", "-CApath", root / kX509CaDir, pki("good.pem")}, &out), 0) << out;
  struct stat st {};
  ASSERT_EQ(stat(ca_file(hash + ".0").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const struct group* daemon = getgrnam("daemon");
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(st.st_gid, daemon->gr_gid);

  // The saved table carries the name; saved again (with or without it) the
  // name stays.
  Entity* t = nullptr;
  int n = 0;
  ASSERT_EQ(fw_recebe_entity(&t, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(t[0].u.ca.cert_file), hash + ".0");
  ASSERT_EQ(fw_grava_entity_ex(t, n, 0, 0), 0);
  libera_entidade(&t, &n);
  ASSERT_EQ(fw_grava_entity_ex(v.data(), 1, 0, 0), 0);
  // Still a single file: saving the same CA again took over its name instead of adding a ".1".
  EXPECT_EQ(ca_files(), std::vector<std::string>{hash + ".0"});
}

TEST_F(CaInstall, NameComesFromTheStoredNameTheSubjectOrTheFirstFreeNumber) {
  const std::string ca1 = pki_bytes("ca1.pem"), ca2 = pki_bytes("ca2.pem");
  const std::string h1 = subject_hash(pki("ca1.pem")), h2 = subject_hash(pki("ca2.pem"));
  // With ".0" held by another subject, ca1 has to move on to ".1" instead of overwriting it.
  root.write(std::string(kX509CaDir) + "/" + h1 + ".0", ca2);  // another subject under ca1's hash

  // `nome` goes both ways: the stored name on entry, empty for none, and the name chosen on
  // return.
  char nome[18] = "";
  ASSERT_EQ(fw_x509_add_ca(u8(ca1), len(ca1), nome, 0, nullptr, 0), 0);
  EXPECT_EQ(std::string(nome), h1 + ".1");
  EXPECT_NE(subject_of(h1 + ".1").find("Test Root CA 1"), std::string::npos);
  // Again without a name: found by its subject.
  nome[0] = '\0';
  ASSERT_EQ(fw_x509_add_ca(u8(ca1), len(ca1), nome, 0, nullptr, 0), 0);
  EXPECT_EQ(std::string(nome), h1 + ".1");

  // The cases run in order on one directory. The second expects the ".0" name under ca2's hash
  // although two files with other names already hold ca2, and the third finds that same file
  // again. The last name has 14 characters, so it fits in `nome` uncut and is turned down for its
  // length, not for a truncated form.
  struct Case {
    const char* stored;
    std::string expect;
  } cases[] = {
      {"mine.0", "mine.0"},           // a stored name is kept, whatever its subject held
      {"../x.0", h2 + ".0"},          // a name with "/" counts as none
      {"0123456789ab.0", h2 + ".0"},  // nor one longer than ours are
  };
  for (const Case& c : cases) {
    std::snprintf(nome, sizeof nome, "%s", c.stored);
    ASSERT_EQ(fw_x509_add_ca(u8(ca2), len(ca2), nome, 0, nullptr, 0), 0) << c.stored;
    EXPECT_EQ(std::string(nome), c.expect) << c.stored;
    EXPECT_NE(subject_of(c.expect).find("Test Root CA 2"), std::string::npos) << c.stored;
  }
  EXPECT_FALSE(fs::exists(root / "/vekmar/config/firewall/x509/x.0"));
}

TEST_F(CaInstall, RefusedCertificatesWriteNothing) {
  const std::string untrusted = intermediate("ca2", "Inter2"), trusted = intermediate("ca1", "Inter1");
  const std::string ca1 = pki_bytes("ca1.pem"), ca2 = pki_bytes("ca2.pem");
  std::vector<Entity> ents = {ca_entity("CA1", 1, ca1), ca_entity("CA2", 2, ca2)};
  // Both CAs are in the entity table but only CA1 is trusted, so Inter2 is refused for lack of
  // trust and not because its issuer is unknown.
  trust("CA1");
  const int n_ents = static_cast<int>(ents.size());
  // `clock` is a shift in seconds. The expired case moves 101 * 366 = 36966 days ahead, past the
  // 36500 days the root is valid for; the L suffix matters because the product, about 3.19
  // billion, exceeds a 32-bit int. The expected codes are 1 for bytes that are no certificate, 2
  // for one not accepted as a CA and 5 for one outside its validity.
  struct Case {
    const char* what;
    std::string cert;
    long clock;
    int expect;
  } cases[] = {
      {"garbage", "not a certificate", 0, 1},
      {"intermediate of an untrusted issuer", slurp(untrusted), 0, 2},
      {"CA:FALSE leaf", pki_bytes("good.pem"), 0, 2},
      {"self-signed CA:FALSE", pki_bytes("bc_false.pem"), 0, 2},
      {"keyUsage without certificate signing", pki_bytes("ku_nosign.pem"), 0, 2},
      {"expired self-signed CA", ca1, 101L * 366 * 86400, 5},
      {"self-signed CA not yet valid", ca1, -2L * 86400, 5},
  };
  for (const Case& c : cases) {
    // Reset first, so that each shift counts from the real time and not from the previous case's.
    vk_clock_reset();
    vk_clock_advance(c.clock);
    char nome[18] = "";
    EXPECT_EQ(fw_x509_add_ca(u8(c.cert), len(c.cert), nome, 0, ents.data(), n_ents), c.expect) << c.what;
    EXPECT_STREQ(nome, "") << c.what;
  }
  // The last case leaves the clock in the past, where the freshly issued Inter1 would not be valid
  // yet.
  vk_clock_reset();
  EXPECT_TRUE(ca_files().empty());

  // An intermediate of a trusted CA is installed; without the CRL directory
  // its verification cannot run.
  const std::string inter1 = slurp(trusted);
  fs::remove_all(root / kX509CrlDir);
  char nome[18] = "";
  EXPECT_EQ(fw_x509_add_ca(u8(inter1), len(inter1), nome, 0, ents.data(), n_ents), FW_X509_NO_CRL_DIR);
  EXPECT_TRUE(ca_files().empty());
  fs::create_directories(root / kX509CrlDir);
  ASSERT_EQ(fw_x509_add_ca(u8(inter1), len(inter1), nome, 0, ents.data(), n_ents), 0);
  EXPECT_EQ(std::string(nome), subject_hash(trusted) + ".0");
}

TEST_F(CaInstall, FullHashOrUnwritableDirectory) {
  const std::string ca1 = pki_bytes("ca1.pem"), ca2 = pki_bytes("ca2.pem"), h1 = subject_hash(pki("ca1.pem"));
  // A name is set beforehand to show that a failed write leaves the caller's buffer as it was.
  char nome[18] = "keep.0";
  fs::remove_all(root / kX509CaDir);
  EXPECT_EQ(fw_x509_add_ca(u8(ca1), len(ca1), nome, 0, nullptr, 0), -2);
  EXPECT_STREQ(nome, "keep.0");

  fs::create_directories(root / kX509CaDir);
  // Takes the suffixes "0" to "fe", 255 files in all. Each holds ca2, so none can be reused as
  // ca1's by its subject, and with no free number left the call returns -1.
  for (int i = 0; i <= 254; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "%s.%x", h1.c_str(), i);
    root.write(std::string(kX509CaDir) + "/" + name, ca2);
  }
  nome[0] = '\0';
  EXPECT_EQ(fw_x509_add_ca(u8(ca1), len(ca1), nome, 0, nullptr, 0), -1);
  EXPECT_STREQ(nome, "");
}

}  // namespace
