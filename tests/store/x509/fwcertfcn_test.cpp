// Certificate requests, installation and PKCS#12, in a fresh root per test.
// Requests are checked and signed with the openssl command (`openssl req
// -verify`, `openssl x509 -req -copy_extensions copy` with the test CA of
// x509pki.h); PKCS#12 files are read with `openssl pkcs12` and made by it
// for the import.
#include "store/x509/fwcertfcn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store/x509/fwx509.h"
#include "support/testroot.h"
#include "x509pki.h"

namespace fs = std::filesystem;

namespace {

const std::string kReq = "/vekmar/config/firewall/x509/requests";
const std::string kCerts = "/vekmar/config/firewall/x509/certs";
const std::string kPriv = "/vekmar/config/firewall/x509/private";

FWCERTFCN_REQ_DATA request_data(const char* cn, int keySize = 1, int altType = 0, const char* alt = "vpn.example.org") {
  FWCERTFCN_REQ_DATA d{};
  d.keySize = static_cast<vku8>(keySize);
  std::strcpy(d.subject.emailAddress, "admin@example.org");
  std::strcpy(d.subject.countryName, "BR");
  std::strcpy(d.subject.stateOrProvinceName, "Parana");
  std::strcpy(d.subject.localityName, "Curitiba");
  std::strcpy(d.subject.organizationName, "Example");
  std::strcpy(d.subject.organizationalUnitName, "Network");
  std::strcpy(d.subject.commonName, cn);
  d.subjectAltName.type = static_cast<vku8>(altType);
  std::strcpy(d.subjectAltName.value, alt);
  return d;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string read_file(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// "<8 hex digits><tail>", a file name of the identifier scheme.
bool id_name(const std::string& name, const std::string& tail) {
  return name.size() == 8 + tail.size() && name.find_first_not_of("0123456789abcdef") == 8 && name.ends_with(tail);
}

const unsigned char* u8(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

class CertFcn : public ::testing::Test {
 protected:
  TestRoot root;
  void SetUp() override {
    for (const std::string& d : {kReq, kCerts, kPriv}) fs::create_directories(root / d);
  }
  std::string req_dir() const { return root / kReq; }
  std::string cert_dir() const { return root / kCerts; }

  // Creates and stores a request; its file name.
  std::string make_request(const FWCERTFCN_REQ_DATA& d, int opcao = FWCERT_REQ_STORE) {
    const auto before = files_in(req_dir());
    EXPECT_EQ(x509_cria_requisicao(&d, nullptr, nullptr, opcao, nullptr, 0, 0), 0);
    for (const std::string& f : files_in(req_dir()))
      if (f.ends_with(".csr") && std::find(before.begin(), before.end(), f) == before.end()) return f;
    ADD_FAILURE() << "no new request";
    return "";
  }

  // The CA's certificate for a request, made by openssl.
  std::string sign(const std::string& csr_path, bool copy_extensions = true, const char* form = "PEM") {
    const std::string out = root / ("/signed-" + fs::path(csr_path).filename().string());
    std::vector<std::string> args = {"openssl",   "x509",           "-req",   "-in",          csr_path,
                                     "-CA",       pki("ca1.pem"),   "-CAkey", pki("ca1.key"), "-CAcreateserial",
                                     "-CAserial", root / "/serial", "-days",  "30",           "-outform",
                                     form,        "-out",           out};
    if (copy_extensions) args.insert(args.end(), {"-copy_extensions", "copy"});
    std::string text;
    EXPECT_EQ(run_tool(args, &text), 0) << text;
    return read_file(out);
  }
};

TEST_F(CertFcn, RequestsVerifyWithOpenssl) {
  struct Case {
    int opcao, keySize, altType;
    const char* alt;
    const char* tail;  // of the request file name
    const char* bits;
    const char* alt_text;
  } cases[] = {
      {FWCERT_REQ_STORE, 1, 0, "vpn.example.org", ".00.csr", "(1024 bit)", "DNS:vpn.example.org"},
      {FWCERT_REQ_STORE, 2, 1, "ops@example.org", ".01.csr", "(2048 bit)", "email:ops@example.org"},
      {FWCERT_REQ_STORE | FWCERT_REQ_LOCAL_KEY, 1, 0, "gw.example.org", ".00l.csr", "(1024 bit)", "DNS:gw.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    const FWCERTFCN_REQ_DATA d = request_data("gw1", c.keySize, c.altType, c.alt);
    const auto before = files_in(req_dir());
    char* out = nullptr;
    int outSize = 0;
    ASSERT_EQ(x509_cria_requisicao(&d, &out, &outSize, c.opcao, "seed", 4, 0), 0);
    std::string csr;
    for (const std::string& f : files_in(req_dir()))
      if (f.ends_with(".csr") && std::find(before.begin(), before.end(), f) == before.end()) csr = f;
    ASSERT_TRUE(id_name(csr, c.tail)) << csr;
    const std::string path = req_dir() + "/" + csr;
    EXPECT_EQ(std::string(out, outSize), read_file(path));
    std::free(out);

    std::string text;
    ASSERT_EQ(run_tool({"openssl", "req", "-in", path, "-verify", "-noout", "-text"}, &text), 0) << text;
    EXPECT_NE(text.find("Subject: emailAddress = admin@example.org, C = BR, ST = Parana, L = Curitiba, O = Example, "
                        "OU = Network, CN = gw1"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.alt_text), std::string::npos) << text;
    const size_t bc = text.find("X509v3 Basic Constraints: critical\n");
    ASSERT_NE(bc, std::string::npos) << text;
    EXPECT_EQ(text.substr(text.find_first_not_of(' ', bc + 35), 8), "CA:FALSE");
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find(c.bits), std::string::npos);

    const std::string key = (c.opcao & FWCERT_REQ_LOCAL_KEY) != 0
                                ? root / (kPriv + "/firewall.key")
                                : req_dir() + "/" + csr.substr(0, csr.size() - 4) + ".key";
    EXPECT_EQ(mode_of(key), 0600u);
    const std::string key_text = read_file(key);
    EXPECT_NE(key_text.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(key_text.find("-----BEGIN RSA PUBLIC KEY-----"), std::string::npos);
    EXPECT_EQ(run_tool({"openssl", "rsa", "-in", key, "-check", "-noout"}), 0);
  }
}

TEST_F(CertFcn, RefusedRequestsWriteNothing) {
  struct Case {
    FWCERTFCN_REQ_DATA data;
    int opcao, want;
  } cases[] = {
      {request_data("gw1", 1, 2), FWCERT_REQ_STORE, 1},
      {request_data("gw1", 1, 2), FWCERT_REQ_STORE | FWCERT_REQ_LOCAL_KEY, 1},
      {request_data("gw1", 3), FWCERT_REQ_STORE, 3},
      {request_data("gw1", 0), FWCERT_REQ_STORE | FWCERT_REQ_LOCAL_KEY, 5},
      {request_data(""), FWCERT_REQ_STORE, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x509_cria_requisicao(&c.data, nullptr, nullptr, c.opcao, nullptr, 0, 0), c.want);
    EXPECT_TRUE(files_in(req_dir()).empty());
    EXPECT_TRUE(files_in(root / kPriv).empty());
  }
}

TEST_F(CertFcn, IdentifiersRunOutAndFreeAgain) {
  const std::string first = make_request(request_data("gw1"));
  const std::string hash = first.substr(0, 8);
  for (int i = 1; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s.%02d.key", hash.c_str(), i);
    root.write(kReq + "/" + name, "");
  }
  const FWCERTFCN_REQ_DATA d = request_data("gw1");
  EXPECT_EQ(x509_cria_requisicao(&d, nullptr, nullptr, FWCERT_REQ_STORE, nullptr, 0, 0), 9);
  fs::remove(req_dir() + "/" + hash + ".42.key");
  EXPECT_EQ(make_request(d), hash + ".42.csr");
}

TEST_F(CertFcn, LocalKeyIsMadeOnceAndReused) {
  const std::string a = make_request(request_data("gw1", 1), FWCERT_REQ_STORE | FWCERT_REQ_LOCAL_KEY);
  const std::string b = make_request(request_data("gw1", 0), FWCERT_REQ_STORE | FWCERT_REQ_LOCAL_KEY);
  EXPECT_EQ(a.substr(8), ".00l.csr");
  EXPECT_EQ(b.substr(8), ".01l.csr");
  std::string ka, kb;
  ASSERT_EQ(run_tool({"openssl", "req", "-in", req_dir() + "/" + a, "-noout", "-pubkey"}, &ka), 0);
  ASSERT_EQ(run_tool({"openssl", "req", "-in", req_dir() + "/" + b, "-noout", "-pubkey"}, &kb), 0);
  EXPECT_EQ(ka, kb);
}

TEST_F(CertFcn, ListingsAreSortedAndShowNames) {
  make_request(request_data("zeta", 2, 0, "z.example.org"));
  make_request(request_data("alpha", 1, 1, "a@example.org"));
  make_request(request_data("alpha", 1, 1, "a@example.org"), FWCERT_REQ_STORE | FWCERT_REQ_LOCAL_KEY);
  root.write(kReq + "/junk.csr", "not a request");

  FWCERTFCN_REQ_DATA* reqs = nullptr;
  int n = 0;
  ASSERT_EQ(fwx509_carrega_requisicoes(&reqs, &n), 0);
  ASSERT_EQ(n, 3);
  for (int i = 1; i < n; ++i) EXPECT_LT(std::strcmp(reqs[i - 1].id, reqs[i].id), 0);
  for (int i = 0; i < n; ++i) {
    const FWCERTFCN_REQ_DATA& r = reqs[i];
    EXPECT_TRUE(id_name(r.id, ".00") || id_name(r.id, ".01") || id_name(r.id, ".00l")) << r.id;
    EXPECT_STREQ(r.subject.localityName, "Curitiba");
    EXPECT_STREQ(r.subject.emailAddress, "admin@example.org");
    if (std::strcmp(r.subject.commonName, "zeta") == 0) {
      EXPECT_EQ(r.keySize, 2);
      EXPECT_EQ(r.subjectAltName.type, 2);  // a DNS name, listed as 2
      EXPECT_STREQ(r.subjectAltName.value, "z.example.org");
    } else {
      EXPECT_EQ(r.keySize, 1);
      EXPECT_EQ(r.subjectAltName.type, 1);
    }
  }
  std::free(reqs);
  EXPECT_EQ(fwx509_carrega_requisicoes(nullptr, &n), 3);
  fs::remove_all(cert_dir());
  FWCERTFCN_CERT_DATA* certs = nullptr;
  EXPECT_EQ(fwx509_carrega_certificados(&certs, &n), 7);
  EXPECT_EQ(certs, nullptr);
}

TEST_F(CertFcn, IssuedCertificateInstallsOverItsRequest) {
  const std::string csr = make_request(request_data("gw1"));
  const std::string id = csr.substr(0, csr.size() - 4);
  const std::string pem = sign(req_dir() + "/" + csr);
  ASSERT_FALSE(pem.empty());

  // Without the alternative name, even a matching request does not take it.
  const std::string bare = sign(req_dir() + "/" + csr, false);
  EXPECT_EQ(fwx509_instala_certificado(u8(bare), static_cast<int>(bare.size()), 0, 0), 11);
  // Only local-key requests wanted: this one is not.
  EXPECT_EQ(fwx509_instala_certificado(u8(pem), static_cast<int>(pem.size()), 1, 0), 4);
  // Same subject, another key: a request made by openssl.
  root.write("/other.csr", "");
  ASSERT_EQ(run_tool({"openssl", "req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", root / "/other.key",
                      "-subj", "/emailAddress=admin@example.org/C=BR/ST=Parana/L=Curitiba/O=Example/OU=Network/CN=gw1",
                      "-addext", "subjectAltName=DNS:vpn.example.org", "-out", root / "/other.csr"}),
            0);
  const std::string other = sign(root / "/other.csr");
  EXPECT_EQ(fwx509_instala_certificado(u8(other), static_cast<int>(other.size()), 0, 0), 4);
  EXPECT_EQ(fwx509_instala_certificado(u8("junk"), 4, 0, 0), 3);

  // A certificate directory that cannot take the file keeps the request.
  fs::remove_all(cert_dir());
  EXPECT_EQ(fwx509_instala_certificado(u8(pem), static_cast<int>(pem.size()), 0, 0), 1);
  EXPECT_TRUE(fs::exists(req_dir() + "/" + csr));
  fs::create_directories(cert_dir());

  ASSERT_EQ(fwx509_instala_certificado(u8(pem), static_cast<int>(pem.size()), 0, 0), 0);
  EXPECT_FALSE(fs::exists(req_dir() + "/" + csr));
  EXPECT_TRUE(fs::exists(req_dir() + "/" + id + ".key"));
  EXPECT_EQ(read_file(cert_dir() + "/" + id + ".cer"), pem);
  EXPECT_EQ(run_tool({"openssl", "verify", "-CAfile", pki("ca1.pem"), cert_dir() + "/" + id + ".cer"}), 0);

  FWCERTFCN_CERT_DATA* certs = nullptr;
  int n = 0;
  ASSERT_EQ(fwx509_carrega_certificados(&certs, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(certs[0].id, id.c_str());
  EXPECT_EQ(std::string(certs[0].file), id + ".cer");
  EXPECT_STREQ(certs[0].issuer.commonName, "Test Root CA 1");
  EXPECT_STREQ(certs[0].subject.commonName, "gw1");
  EXPECT_EQ(certs[0].subjectAltName.type, 2);
  EXPECT_STREQ(certs[0].subjectAltName.value, "vpn.example.org");
  std::free(certs);
}

TEST_F(CertFcn, DerCertificateIsStoredAsReceived) {
  const std::string csr = make_request(request_data("gw1"), FWCERT_REQ_STORE | FWCERT_REQ_LOCAL_KEY);
  const std::string der = sign(req_dir() + "/" + csr, true, "DER");
  ASSERT_EQ(fwx509_instala_certificado(u8(der), static_cast<int>(der.size()), 1, 0), 0);
  EXPECT_EQ(read_file(cert_dir() + "/" + csr.substr(0, csr.size() - 4) + ".cer"), der);
}

class Pkcs12 : public CertFcn {
 protected:
  // An installed certificate and its identifier.
  std::string install(int opcao) {
    const std::string csr =
        make_request(request_data("gw1"), opcao == 1 ? FWCERT_REQ_STORE | FWCERT_REQ_LOCAL_KEY : FWCERT_REQ_STORE);
    const std::string pem = sign(req_dir() + "/" + csr);
    EXPECT_EQ(fwx509_instala_certificado(u8(pem), static_cast<int>(pem.size()), opcao, 0), 0);
    return csr.substr(0, csr.size() - 4);
  }
  void expect_pkcs12(const unsigned char* buf, int size, const std::string& pass) {
    const std::string path = root / "/out.p12";
    root.write("/out.p12", std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(size)));
    std::string out;
    EXPECT_EQ(run_tool({"openssl", "pkcs12", "-in", path, "-info", "-noout", "-passin", "pass:" + pass}, &out), 0)
        << out;
    EXPECT_EQ(run_tool({"openssl", "pkcs12", "-in", path, "-noout", "-passin", "pass:wrong"}), 1);
  }
};

TEST_F(Pkcs12, ExportByIdentifierOrByKey) {
  for (int opcao : {0, 1}) {
    SCOPED_TRACE(opcao);
    const std::string id = install(opcao);
    unsigned char* buf = nullptr;
    int size = 0;
    ASSERT_EQ(fwx509_exporta_certificado_para_pkcs12_pelo_id(id.c_str(), "P", &buf, &size), 0);
    expect_pkcs12(buf, size, "P");
    std::free(buf);
    if (opcao == 0) {
      const std::string pem = read_file(cert_dir() + "/" + id + ".cer");
      ASSERT_EQ(
          fwx509_exporta_certificado_para_pkcs12(u8(pem), static_cast<int>(pem.size()), "P", nullptr, &buf, &size), 0);
      expect_pkcs12(buf, size, "P");
      std::free(buf);
    }
  }
  unsigned char* buf = nullptr;
  int size = 0;
  EXPECT_EQ(fwx509_exporta_certificado_para_pkcs12_pelo_id("00000000.00", "P", &buf, &size), 4);
  EXPECT_EQ(fwx509_exporta_certificado_para_pkcs12_pelo_id("../x", "P", &buf, &size), 4);
  const std::string other = pki_bytes("good.pem");
  EXPECT_EQ(
      fwx509_exporta_certificado_para_pkcs12(u8(other), static_cast<int>(other.size()), "P", nullptr, &buf, &size), 5);
  EXPECT_EQ(buf, nullptr);
}

TEST_F(Pkcs12, OpensslFilesImportWithAndWithoutLegacy) {
  struct Case {
    std::vector<std::string> extra;
    int opcao;
  } cases[] = {{{}, 0}, {{"-legacy"}, 0}, {{}, 1}, {{"-legacy"}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcao);
    const std::string p12 = root / "/in.p12";
    std::vector<std::string> args = {"openssl", "pkcs12",        "-export",   "-in",          pki("good.pem"),
                                     "-inkey",  pki("good.key"), "-certfile", pki("ca1.pem"), "-passout",
                                     "pass:P",  "-out",          p12};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string out;
    ASSERT_EQ(run_tool(args, &out), 0) << out;
    const std::string bytes = read_file(p12);

    EXPECT_EQ(fwx509_importa_certificado_de_pkcs12(u8(bytes), static_cast<int>(bytes.size()), "bad", c.opcao, 0), 8);
    EXPECT_TRUE(files_in(cert_dir()).empty());
    EXPECT_TRUE(files_in(req_dir()).empty());
    EXPECT_TRUE(files_in(root / kPriv).empty());

    ASSERT_EQ(fwx509_importa_certificado_de_pkcs12(u8(bytes), static_cast<int>(bytes.size()), "P", c.opcao, 0), 0);
    const auto certs = files_in(cert_dir());
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_TRUE(id_name(certs[0], c.opcao == 1 ? ".00l.cer" : ".00.cer")) << certs[0];
    // The installed certificate is the leaf, not the CA that came with it.
    ASSERT_EQ(run_tool({"openssl", "x509", "-in", cert_dir() + "/" + certs[0], "-noout", "-subject"}, &out), 0);
    EXPECT_NE(out.find("CN = alice"), std::string::npos) << out;
    const std::string key = c.opcao == 1 ? root / (kPriv + "/firewall.key")
                                         : req_dir() + "/" + certs[0].substr(0, certs[0].size() - 4) + ".key";
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_NE(read_file(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(read_file(key).find("-----BEGIN RSA PUBLIC KEY-----"), std::string::npos);
    std::string a, b;
    ASSERT_EQ(run_tool({"openssl", "pkey", "-in", key, "-pubout"}, &a), 0);
    ASSERT_EQ(run_tool({"openssl", "x509", "-in", pki("good.pem"), "-noout", "-pubkey"}, &b), 0);
    EXPECT_EQ(a, b);
    for (const std::string& d : {cert_dir(), req_dir(), root / kPriv}) {
      fs::remove_all(d);
      fs::create_directories(d);
    }
  }
}

TEST_F(Pkcs12, UnusableFilesAreRefused) {
  const std::string p12 = root / "/in.p12";
  ASSERT_EQ(
      run_tool({"openssl", "pkcs12", "-export", "-nokeys", "-in", pki("good.pem"), "-passout", "pass:P", "-out", p12}),
      0);
  const std::string nokey = read_file(p12);
  EXPECT_EQ(fwx509_importa_certificado_de_pkcs12(u8(nokey), static_cast<int>(nokey.size()), "P", 0, 0), 3);
  EXPECT_EQ(fwx509_importa_certificado_de_pkcs12(u8("junk"), 4, "P", 0, 0), 3);
  EXPECT_EQ(fwx509_importa_certificado_de_pkcs12(nullptr, 0, "P", 0, 0), 3);
  EXPECT_TRUE(files_in(cert_dir()).empty());
}

}  // namespace
