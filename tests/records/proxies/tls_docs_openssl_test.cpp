// The HTTPS settings, the SSL contexts and the applet portal carrying real
// certificates and encrypted keys made by openssl: each document goes pack,
// unpack, pack to the same bytes, and what the reader hands back is checked
// by openssl itself (the certificates parse, the keys open with the pass
// phrase the document carried, the server certificate verifies against the
// CA the document carried).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "proxy_doc_check.h"
#include "records/libera.h"
#include "records/proxies/ntlm_https_doc.h"
#include "records/proxies/ssl_doc.h"
#include "support/recfixtures.h"

namespace {

// The readers take an int length, so the narrowing from size_t is made here, explicitly.
int len_of(const std::string& s) { return static_cast<int>(s.size()); }

// A fatal assertion in a helper returns from the helper alone, so a failed openssl step is
// reported and the caller still goes on to the next one. The message reads argv[1], so argv needs
// at least two entries.
void run_ok(const std::vector<std::string>& argv) {
  std::string out;
  ASSERT_EQ(run_tool(argv, &out), 0) << argv[0] << " " << argv[1] << ": " << out;
}

// Makes a copy the record can own, so that the libera_ call on that record can release it. Only
// the bytes of s are copied, with no terminator of their own, so the caller has to store s.size()
// in the matching length field.
vku8* owned_bytes(const std::string& s) {
  vku8* b = make_buf(s.size());
  std::memcpy(b, s.data(), s.size());
  return b;
}

// A root CA, a second CA, and a server certificate signed by the root; every
// key encrypted with AES-256 under the pass phrase "P".
class TlsDocs : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so both tests share one set of files. The order
  // matters: keys first, then the two self-signed CAs, then the request for the server key, and
  // last its signing by /ca.key.
  static void SetUpTestSuite() {
    // Has to come before everything else, because file() and dump() go through root_ without
    // checking it.
    root_ = new TestRoot();
    const TestRoot& r = *root_;
    // With -aes256 and -pass the keys are written encrypted, which is why each later command that
    // uses one needs -passin.
    for (const char* key : {"/ca.key", "/ca2.key", "/srv.key"})
      run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes256", "-pass",
              "pass:P", "-out", r / key});
    // With -x509 the request turns straight into a self-signed certificate, so this CA needs no
    // signing step.
    run_ok({"openssl", "req", "-x509", "-new", "-key", r / "/ca.key", "-passin", "pass:P", "-subj", "/CN=Test Root CA",
            "-days", "2", "-out", r / "/ca.pem"});
    run_ok({"openssl", "req", "-x509", "-new", "-key", r / "/ca2.key", "-passin", "pass:P", "-subj",
            "/CN=Error Page CA", "-days", "2", "-out", r / "/ca2.pem"});
    run_ok({"openssl", "req", "-new", "-key", r / "/srv.key", "-passin", "pass:P", "-subj", "/CN=proxy.example", "-out",
            r / "/srv.csr"});
    // Signed by /ca.key, so /srv.pem verifies against /ca.pem and not against /ca2.pem.
    // -CAcreateserial makes the serial number file that signing needs, since none exists in a
    // fresh root.
    run_ok({"openssl", "x509", "-req", "-in", r / "/srv.csr", "-CA", r / "/ca.pem", "-CAkey", r / "/ca.key", "-passin",
            "pass:P", "-CAcreateserial", "-days", "2", "-out", r / "/srv.pem"});
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static std::string file(const std::string& name) { return root_->read(name); }

  // The bytes written to a file under the root; its path.
  static std::string dump(const std::string& name, const vku8* buf, size_t len) {
    // A fatal assertion can't be used in a function that returns a value, so a null buffer is
    // recorded as a failure here and the next line writes an empty file instead of building a
    // string from null.
    EXPECT_NE(buf, nullptr) << name;
    root_->write(name, buf != nullptr ? std::string(reinterpret_cast<const char*>(buf), len) : "");
    return *root_ / name;
  }
  static void expect_cert(const std::string& path) {
    std::string out;
    EXPECT_EQ(run_tool({"openssl", "x509", "-noout", "-in", path}, &out), 0) << out;
  }
  static void expect_key_opens(const std::string& path, const char* pass) {
    // Fatal because the pass phrase is joined to a std::string below, which must not be given a
    // null pointer.
    ASSERT_NE(pass, nullptr);
    std::string out;
    EXPECT_EQ(run_tool({"openssl", "pkey", "-noout", "-in", path, "-passin", std::string("pass:") + pass}, &out), 0)
        << out;
    // An unencrypted key would open under any pass phrase and slip through the first check;
    // failing under a wrong one shows that the encryption survived the trip.
    EXPECT_NE(run_tool({"openssl", "pkey", "-noout", "-in", path, "-passin", "pass:wrong"}, &out), 0)
        << "the key is encrypted";
  }
  static void expect_verifies(const std::string& ca, const std::string& cert) {
    std::string out;
    EXPECT_EQ(run_tool({"openssl", "verify", "-CAfile", ca, cert}, &out), 0) << out;
  }

  static TestRoot* root_;
};
TestRoot* TlsDocs::root_ = nullptr;

// Builds the settings by hand, packs them, releases them, reads them back and packs again. The
// document comparison covers whatever the writer puts out, and the openssl checks then look at the
// contents.
TEST_F(TlsDocs, HttpsSettingsWithTwoCas) {
  const std::string srv = file("/srv.pem"), srv_key = file("/srv.key"), ca = file("/ca.pem"), ca2 = file("/ca2.pem");
  https_conf* c = new_rec<https_conf>();
  c->flags = 5;
  c->cert_buf = owned_bytes(srv);
  c->cert_len = static_cast<vku32>(srv.size());
  c->key_buf = owned_bytes(srv_key);
  c->key_len = static_cast<vku32>(srv_key.size());
  // A heap copy, not the literal, since libera_https_conf releases the record with what it holds.
  c->key_pass = rec_strdup("P");
  // The error page pair differs from the server pair, so a reader that swapped the two would give
  // a different document on the second packing.
  c->error_cert_buf = owned_bytes(ca2);
  c->error_cert_len = static_cast<vku32>(ca2.size());
  c->error_key_buf = owned_bytes(file("/ca2.key"));
  c->error_key_len = static_cast<vku32>(file("/ca2.key").size());
  c->error_key_pass = rec_strdup("P");
  // The array has one zeroed entry, and excluded_ssl_pat_size below has to say the same number.
  c->excluded_ssl_pat_ents = static_cast<Entity*>(rec_calloc(1, sizeof(Entity)));
  *c->excluded_ssl_pat_ents = make_host("bank", "10.9.9.9");
  c->excluded_ssl_pat_size = 1;
  c->ssl_ca_certs_size = 2;
  // Zeroed memory matters here: entry 1 never gets a crl_url, and the empty string checked at the
  // end of the test comes from that.
  c->ssl_ca_certs = static_cast<https_ca_cert*>(rec_calloc(2, sizeof(https_ca_cert)));
  std::strcpy(c->ssl_ca_certs[0].name, "Test Root CA");
  c->ssl_ca_certs[0].cert_buf = owned_bytes(ca);
  c->ssl_ca_certs[0].cert_len = static_cast<vku32>(ca.size());
  std::strcpy(c->ssl_ca_certs[0].crl_url, "http://crl.example/root.crl");
  std::strcpy(c->ssl_ca_certs[1].name, "Error Page CA");
  c->ssl_ca_certs[1].cert_buf = owned_bytes(ca2);
  c->ssl_ca_certs[1].cert_len = static_cast<vku32>(ca2.size());
  std::string doc = packed(empacota_https, static_cast<const https_conf*>(c));
  // Released before reading, so everything checked from here on comes from the document alone.
  libera_https_conf(&c);
  expect_valid_doc(doc);
  // The excluded hosts sit in the settings as a nested document with a data element of its own
  // under xml_data.
  EXPECT_EQ(xpath(doc, "string(/data/global/excluded_ssl_pat_ents/xml_data/data/Entities/entity/name)"), "bank");

  https_conf* back = nullptr;
  ASSERT_EQ(desempacota_https(doc.c_str(), len_of(doc), &back), 0);
  // libera_https_conf takes the address of the pointer, so the guard holds &back and not back
  // itself. It is declared after back and so runs while back still exists.
  std::unique_ptr<https_conf*, void (*)(https_conf**)> hold(&back, libera_https_conf);
  EXPECT_EQ(packed(empacota_https, static_cast<const https_conf*>(back)), doc);
  // These two are fatal because the lines below index both arrays.
  ASSERT_EQ(back->ssl_ca_certs_size, 2);
  ASSERT_EQ(back->excluded_ssl_pat_size, 1);
  EXPECT_STREQ(back->excluded_ssl_pat_ents[0].u.net.ip, "10.9.9.9");

  const std::string cert = dump("/back/srv.pem", back->cert_buf, back->cert_len);
  const std::string root = dump("/back/ca.pem", back->ssl_ca_certs[0].cert_buf, back->ssl_ca_certs[0].cert_len);
  expect_cert(cert);
  expect_cert(root);
  expect_cert(dump("/back/ca2.pem", back->ssl_ca_certs[1].cert_buf, back->ssl_ca_certs[1].cert_len));
  expect_cert(dump("/back/err.pem", back->error_cert_buf, back->error_cert_len));
  expect_key_opens(dump("/back/srv.key", back->key_buf, back->key_len), back->key_pass);
  expect_key_opens(dump("/back/err.key", back->error_key_buf, back->error_key_len), back->error_key_pass);
  // Works only if entry 0 is still the root CA that signed the server certificate, so it also
  // proves that the CAs kept their order.
  expect_verifies(root, cert);
  EXPECT_STREQ(back->ssl_ca_certs[0].crl_url, "http://crl.example/root.crl");
  EXPECT_STREQ(back->ssl_ca_certs[1].crl_url, "");
}

// Covers two documents: a linked list of contexts, and a single applet record that lives on the
// stack.
TEST_F(TlsDocs, SslContextsAndAppletPortal) {
  const std::string srv = file("/srv.pem"), srv_key = file("/srv.key");
  contexto_ssl* list = new_rec<contexto_ssl>();
  list->id = 1;
  list->port = 443;
  list->cert_buf = owned_bytes(srv);
  list->cert_len = static_cast<vku32>(srv.size());
  list->key_buf = owned_bytes(srv_key);
  list->key_len = static_cast<vku32>(srv_key.size());
  list->key_pass = rec_strdup("P");
  list->conn_tout = 300;
  // The second context has no certificate or key, to show that an absent certificate comes back as
  // a null buffer and not as an empty one.
  list->prox = new_rec<contexto_ssl>();
  list->prox->id = 2;
  list->prox->port = 993;
  std::string ctx_doc = pack_list(empacota_ssl, static_cast<const contexto_ssl*>(list));
  // Takes the pointer by value, unlike libera_https_conf, so list keeps its old value and must not
  // be used after this.
  libera_ssl(list);
  expect_valid_doc(ctx_doc);
  contexto_ssl* ctxs = nullptr;
  ASSERT_EQ(desempacota_ssl(ctx_doc.c_str(), len_of(ctx_doc), &ctxs), 0);
  std::unique_ptr<contexto_ssl, void (*)(contexto_ssl*)> hold_ctxs(ctxs, libera_ssl);
  EXPECT_EQ(pack_list(empacota_ssl, static_cast<const contexto_ssl*>(ctxs)), ctx_doc);
  // Fatal because the next line reads through prox.
  ASSERT_NE(ctxs->prox, nullptr);
  EXPECT_EQ(ctxs->prox->cert_buf, nullptr);
  expect_cert(dump("/ctx/srv.pem", ctxs->cert_buf, ctxs->cert_len));
  expect_key_opens(dump("/ctx/srv.key", ctxs->key_buf, ctxs->key_len), ctxs->key_pass);

  // Value-initialised, so fields not set below are zero or null when the record is packed and
  // released.
  ssl_applet_conf a{};
  a.enabled = 1;
  a.cert_buf = owned_bytes(srv);
  a.cert_len = static_cast<vki32>(srv.size());
  a.key_buf = owned_bytes(srv_key);
  a.key_len = static_cast<vki32>(srv_key.size());
  a.key_pass = rec_strdup("P");
  std::strcpy(a.title, "Portal");
  a.login_instructions = rec_strdup("Log in with your domain account.");
  a.cli_auth_domain = 0;
  std::strcpy(a.cli_auth_logo, "logo.png");
  a.cli_auth_use_logo = 1;
  a.cli_auth_logo_format = HTTP_SSL_LOGO_PNG;
  // The length is given because the data ends in two NUL bytes: 8 bytes of PNG signature plus 2
  // make 10, while a string built from the literal alone would stop at 8.
  a.cli_auth_logo_data = owned_bytes(std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  a.cli_auth_logo_size = 10;
  a.listen_port = 4433;
  std::string applet_doc = packed(empacota_ssl_applet, static_cast<const ssl_applet_conf*>(&a));
  libera_ssl_applet(&a, 0);
  expect_valid_doc(applet_doc);
  ssl_applet_conf back{};
  ASSERT_EQ(desempacota_ssl_applet(applet_doc.c_str(), len_of(applet_doc), &back), 0);
  // The release function takes two arguments and a deleter gets one, so a lambda without captures
  // supplies the 0 and converts to the function pointer type.
  std::unique_ptr<ssl_applet_conf, void (*)(ssl_applet_conf*)> hold_applet(
      &back, [](ssl_applet_conf* p) { libera_ssl_applet(p, 0); });
  EXPECT_EQ(packed(empacota_ssl_applet, static_cast<const ssl_applet_conf*>(&back)), applet_doc);
  EXPECT_EQ(back.cli_auth_domain, 0) << "a written 0 is not the reader's default";
  EXPECT_EQ(back.listen_port, 4433);
  // Compared by length, so the two trailing NUL bytes count as well.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.cli_auth_logo_data), back.cli_auth_logo_size),
            std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  expect_cert(dump("/applet/srv.pem", back.cert_buf, static_cast<size_t>(back.cert_len)));
  expect_key_opens(dump("/applet/srv.key", back.key_buf, static_cast<size_t>(back.key_len)), back.key_pass);
}

}  // namespace
