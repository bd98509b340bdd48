// The SSL proxy contexts and the applet portal: the written documents
// (checked by xmllint), the strict context reader and the lenient applet
// reader on small hand-written documents, and release through libera_ssl /
// libera_ssl_applet alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proxy_doc_check.h"
#include "records/libera.h"
#include "records/proxies/ssl_doc.h"
#include "support/recfixtures.h"

namespace {

int len_of(const std::string& s) { return static_cast<int>(s.size()); }

// ListReading takes a release function that is given the address of the head, but libera_ssl takes
// the head itself, so this adapter passes it on and then clears the caller's pointer, which would
// otherwise still name freed records.
void release_ssl(contexto_ssl** head) {
  libera_ssl(*head);
  *head = nullptr;
}
using Ssl = ListReading<contexto_ssl, desempacota_ssl, release_ssl>;

// Goes by len, not by a terminator, because these buffers have none. A missing buffer gives the
// word null and a present one of length 0 gives nothing, so the two stay distinct in a comparison.
std::string bytes_of(const vku8* buf, vku32 len) {
  return buf == nullptr ? "null" : std::string(reinterpret_cast<const char*>(buf), len);
}

// Each context as "id:port cert/key/pass".
std::string shape(const contexto_ssl* head) {
  std::string s;
  for (const contexto_ssl* c = head; c != nullptr; c = c->prox)
    s += std::to_string(c->id) + ":" + std::to_string(c->port) + " " + bytes_of(c->cert_buf, c->cert_len) + "/" +
         bytes_of(c->key_buf, c->key_len) + "/" + (c->key_pass != nullptr ? c->key_pass : "null") + ";";
  return s;
}

// A null cert or key leaves that buffer and its length as new_rec made them, and a null pass
// leaves key_pass null. The port follows from the id, 8001 for id 1, so a context whose parts were
// mixed with another's would show in shape.
contexto_ssl* ctx(vku16 id, const char* cert, const char* key, const char* pass) {
  auto* c = new_rec<contexto_ssl>();
  c->id = id;
  c->port = static_cast<vku16>(8000 + id);
  if (cert != nullptr) {
    c->cert_len = static_cast<vku32>(std::strlen(cert));
    // The buffer is asked for at exactly the length of the text, with no room for a NUL; whoever
    // reads it depends on cert_len.
    c->cert_buf = make_buf(c->cert_len);
    std::memcpy(c->cert_buf, cert, c->cert_len);
  }
  if (key != nullptr) {
    c->key_len = static_cast<vku32>(std::strlen(key));
    c->key_buf = make_buf(c->key_len);
    std::memcpy(c->key_buf, key, c->key_len);
  }
  c->key_pass = pass != nullptr ? rec_strdup(pass) : nullptr;
  c->conn_tout = 300;
  c->srv_tout = 60;
  c->neg_tout = 10;
  c->log_tout = 4000000000u;
  c->flags = 0x8001;
  return c;
}

// ============================================================ contexts

TEST(SslDoc, ContextsKeepOrderAndMissingPartsReadBackAbsent) {
  contexto_ssl* in = ctx(1, "CERT", nullptr, "s\xE9");  // a certificate without a key
  in->prox = ctx(2, nullptr, "KEY", nullptr);           // a key without a certificate
  in->prox->prox = ctx(3, "C", "K", "");                // an empty pass phrase
  std::string doc = pack_list(empacota_ssl, static_cast<const contexto_ssl*>(in));
  libera_ssl(in);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "count(/data/ssl_ctxs/ssl)"), "3");
  EXPECT_EQ(xpath(doc, "name(/data/ssl_ctxs/*[last()])"), "n_ctx");
  std::string names;
  // The second context has no certificate and no pass phrase, yet its twelve elements must all be
  // there in this order: the reader fails on a missing one. XPath positions start at 1.
  for (int i = 1; i <= 12; i++) names += xpath(doc, "name(/data/ssl_ctxs/ssl[2]/*[" + std::to_string(i) + "])") + " ";
  EXPECT_EQ(names, "id port cert_len cert_buf key_len key_buf key_pass conn_tout srv_tout neg_tout log_tout flags ");
  EXPECT_EQ(xpath(doc, "concat(string(/data/ssl_ctxs/ssl[2]/cert_buf), '|', string(/data/ssl_ctxs/ssl[2]/key_pass))"),
            "|");

  Ssl back(doc);
  ASSERT_EQ(back.rc, 0);
  // The third context went in with an empty pass phrase and comes back with none: both are written
  // as an empty element, and an empty element reads as absent. For the same reason the second
  // writing below still equals the first document.
  EXPECT_EQ(shape(back.head), "1:8001 CERT/null/s\xE9;2:8002 null/KEY/null;3:8003 C/K/null;");
  EXPECT_EQ(back.head->log_tout, 4000000000u);
  EXPECT_EQ(back.head->flags, 0x8001);
  EXPECT_EQ(pack_list(empacota_ssl, static_cast<const contexto_ssl*>(back.head)), doc);

  // An empty list: the collection with n_ctx 0, read back as no list.
  std::string none = pack_list(empacota_ssl, static_cast<const contexto_ssl*>(nullptr));
  EXPECT_EQ(none.substr(none.find('\n') + 1), "<data><ssl_ctxs><n_ctx>0</n_ctx></ssl_ctxs></data>\n");
  Ssl empty(none);
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.head, nullptr);
}

// The codes tell the failures apart: -6 for a missing element, -5 for a missing n_ctx, -8 for an
// n_ctx above the contexts present, -2 for a bad length or for text that is not XML. An n_ctx of 0
// is no error; the context beside it is simply not read.
TEST(SslDoc, EveryElementIsRequiredAndAFailureHandsBackNothing) {
  const std::string rest =
      "<key_pass>p</key_pass><conn_tout>1</conn_tout><srv_tout>2</srv_tout><neg_tout>3</neg_tout>"
      "<log_tout>4</log_tout><flags>5</flags>";
  auto item = [&](int id, const std::string& bufs, const std::string& tail) {
    return "<ssl><id>" + std::to_string(id) + "</id><port>443</port>" + bufs + tail + "</ssl>";
  };
  const std::string no_bufs = "<cert_len>0</cert_len><cert_buf/><key_len>0</key_len><key_buf/>";
  auto doc = [](const std::string& items, const std::string& count) {
    return "<data><ssl_ctxs>" + items + count + "</ssl_ctxs></data>";
  };
  const std::string one = item(1, no_bufs, rest);
  std::string no_srv = rest;
  no_srv.erase(no_srv.find("<srv_tout>"), std::strlen("<srv_tout>2</srv_tout>"));
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    std::string shape;
  } cases[] = {
      {"two contexts", doc(one + item(2, no_bufs, rest), "<n_ctx>2</n_ctx>"), 0,
       "1:443 null/null/p;2:443 null/null/p;"},
      {"no srv_tout in the second", doc(one + item(2, no_bufs, no_srv), "<n_ctx>2</n_ctx>"), -6, ""},
      {"no n_ctx", doc(one, ""), -5, ""},
      {"n_ctx above the contexts", doc(one, "<n_ctx>2</n_ctx>"), -8, ""},
      {"n_ctx 0", doc(one, "<n_ctx>0</n_ctx>"), 0, ""},
      {"no key_pass", doc(item(1, no_bufs, rest.substr(std::strlen("<key_pass>p</key_pass>"))), "<n_ctx>1</n_ctx>"), -6,
       ""},
      {"buffers read by their lengths",
       doc(item(1, "<cert_len>2</cert_len><cert_buf>QUI=</cert_buf><key_len>1</key_len><key_buf>QUI=</key_buf>", rest),
           "<n_ctx>1</n_ctx>"),
       0, "1:443 AB/A/p;"},
      {"a length above the data",
       doc(item(1, "<cert_len>3</cert_len><cert_buf>QUI=</cert_buf><key_len>0</key_len><key_buf/>", rest),
           "<n_ctx>1</n_ctx>"),
       -2, ""},
      {"a length without its data",
       doc(item(1, "<cert_len>2</cert_len><key_len>0</key_len><key_buf/>", rest), "<n_ctx>1</n_ctx>"), -6, ""},
      {"a negative length",
       doc(item(1, "<cert_len>0</cert_len><cert_buf/><key_len>-2</key_len><key_buf/>", rest), "<n_ctx>1</n_ctx>"), -2,
       ""},
      {"not XML", "<data><ssl_ctxs>", -2, ""},
  };
  // QUI= carries the two bytes AB. A key_len of 1 takes only A, a cert_len of 2 takes both, and a
  // cert_len of 3 asks for more than there is and fails. In the failing cases the expected shape
  // is empty, because a good first context is handed back no more than the bad second one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ssl s(c.doc);
    EXPECT_EQ(s.rc, c.rc) << c.doc;
    EXPECT_EQ(shape(s.head), c.shape) << c.doc;
  }
  Ssl empty(nullptr, 0);
  EXPECT_EQ(empty.rc, 0);
  EXPECT_EQ(empty.head, nullptr);
  EXPECT_EQ(desempacota_ssl("<data/>", 7, nullptr), -3);
}

// ============================================================== applet

struct Applet {
  ssl_applet_conf rec;
  int rc;
  explicit Applet(const std::string& doc) {
    std::memset(&rec, 0x5A, sizeof rec);  // whatever the caller held: the reader zeroes it first
    rc = desempacota_ssl_applet(doc.c_str(), len_of(doc), &rec);
  }
  // Runs after failed readings too, which works only because the reader zeroes the record first:
  // the 0x5A bytes would otherwise be released as pointers.
  ~Applet() { libera_ssl_applet(&rec, 0); }
};

std::string texts(const ssl_applet_conf& a) {
  // Brackets keep an allocated empty text, [], apart from a null pointer, which the tests here
  // must distinguish.
  auto one = [](const char* s) { return s == nullptr ? std::string("null") : "[" + std::string(s) + "]"; };
  return one(a.key_pass) + one(a.login_instructions) + one(a.usage_instructions) + one(a.applet_instructions);
}

TEST(SslAppletDoc, OnlyEnabledReadsTheDefaultsAndAllocatedEmptyTexts) {
  Applet a("<data><ssl_applet><enabled>1</enabled></ssl_applet></data>");
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(a.rec.enabled, 1);
  EXPECT_EQ(a.rec.listen_port, 443);
  EXPECT_EQ(a.rec.neg_tout, 15);
  EXPECT_EQ(a.rec.conn_tout, 180);
  EXPECT_EQ(a.rec.cli_auth_domain, 1);
  EXPECT_EQ(a.rec.cli_auth_logo_format, HTTP_SSL_LOGO_PNG);
  EXPECT_EQ(texts(a.rec), "[][][][]") << "absent owned texts are allocated and empty";
  EXPECT_STREQ(a.rec.title, "");
  EXPECT_EQ(a.rec.cert_buf, nullptr);
  EXPECT_EQ(a.rec.cert_len, 0);
  EXPECT_EQ(a.rec.cli_auth_logo_data, nullptr);
  EXPECT_EQ(a.rec.flags, 0u);

  // Written back, then read again: the empty texts are written as empty
  // elements, which read as none, and the document stays the same.
  std::string doc = packed(empacota_ssl_applet, static_cast<const ssl_applet_conf*>(&a.rec));
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "count(/data/ssl_applet/cli_auth_logo_data)"), "0") << "no logo, no logo data";
  Applet again(doc);
  ASSERT_EQ(again.rc, 0);
  EXPECT_EQ(texts(again.rec), "nullnullnullnull");
  EXPECT_EQ(packed(empacota_ssl_applet, static_cast<const ssl_applet_conf*>(&again.rec)), doc);
}

// The applet reader forgives what the context reader refuses: a length above its data fails an SSL
// context with -2, but here leaves the buffer null, its length 0 and the result 0. A port that is
// no number falls back to 443 in the same way. Of these cases only text that does not parse
// returns an error.
TEST(SslAppletDoc, UnreadableBuffersLeaveLengthZeroAndOnlyBadTextFails) {
  auto doc = [](const std::string& body) { return "<data><ssl_applet>" + body + "</ssl_applet></data>"; };
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    std::string cert;
    std::string logo;
    // 443 is the reader's default; 0 means the reader stopped before it set any, as with broken or
    // empty text.
    int port;
  } cases[] = {
      {"buffers by their lengths",
       doc("<cert_buf>QUI=</cert_buf><cert_len>2</cert_len><cli_auth_logo_size>1</cli_auth_logo_size>"
           "<cli_auth_logo_data>QUI=</cli_auth_logo_data><listen_port>8443</listen_port>"),
       0, "AB", "A", 8443},
      {"a length above the data", doc("<cert_buf>QUI=</cert_buf><cert_len>3</cert_len>"), 0, "null", "null", 443},
      {"a length without data", doc("<cert_len>3</cert_len><cli_auth_logo_size>7</cli_auth_logo_size>"), 0, "null",
       "null", 443},
      {"a negative length", doc("<cert_buf>QUI=</cert_buf><cert_len>-2</cert_len>"), 0, "null", "null", 443},
      {"data without a length", doc("<cert_buf>QUI=</cert_buf><cli_auth_logo_data>QUI=</cli_auth_logo_data>"), 0,
       "null", "null", 443},
      {"a port that is not a number", doc("<listen_port>https</listen_port>"), 0, "null", "null", 443},
      {"text that does not parse", "<data><ssl_applet><enabled>1", -2, "null", "null", 0},
      {"empty input", "", 0, "null", "null", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Applet a(c.doc);
    EXPECT_EQ(a.rc, c.rc);
    EXPECT_EQ(bytes_of(a.rec.cert_buf, static_cast<vku32>(a.rec.cert_len)), c.cert);
    // The pair must agree in each outcome: a length left over from the document without its buffer
    // would send later code through a null pointer.
    EXPECT_EQ(a.rec.cert_len == 0, a.rec.cert_buf == nullptr);
    EXPECT_EQ(bytes_of(a.rec.cli_auth_logo_data, a.rec.cli_auth_logo_size), c.logo);
    EXPECT_EQ(a.rec.cli_auth_logo_size == 0, a.rec.cli_auth_logo_data == nullptr);
    EXPECT_EQ(a.rec.listen_port, c.port);
    if (c.port == 0) {
      const ssl_applet_conf zero{};
      // Compares the whole record, so nothing of the 0x5A fill or of a half-finished reading may
      // remain.
      EXPECT_EQ(std::memcmp(&a.rec, &zero, sizeof zero), 0) << "failed or empty: the record is all zero";
    }
  }
  // Present but empty texts are none.
  Applet empty_texts(
      doc("<key_pass/><login_instructions></login_instructions><usage_instructions>u"
          "</usage_instructions>"));
  // The first two elements are there but empty and give null, the third gives its text, and the
  // last, applet_instructions, is absent and so becomes an allocated empty text.
  EXPECT_EQ(texts(empty_texts.rec), "nullnull[u][]");

  EXPECT_EQ(packed(empacota_ssl_applet, static_cast<const ssl_applet_conf*>(nullptr)), "");
  EXPECT_EQ(desempacota_ssl_applet("<data/>", 7, nullptr), -3);
}

}  // namespace
