// Authentication rounds: constructors, both forms, reading, and the check of
// the texts that go into the swanctl file.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ipsec/strongswan_auth.h"
#include "ipsec_test_util.h"
#include "runtime/xml/xmlreader.h"
#include "runtime/xml/xmlwriter.h"
#include "support/docfixtures.h"

namespace {

using StrongSwan::AuthRound;
using A = IPSec::Auth;
using T = Identifier::Type;

// Sets all five fields by hand, so an expected value does not depend on the id_type that a
// constructor or the reader would pick from auth.
AuthRound round(A::Enum auth, const std::string& id, T::Enum type, const std::string& cert, const std::string& secret) {
  AuthRound r;
  r.auth = auth;
  r.id = id;
  r.id_type = type;
  r.cert = cert;
  r.secret = secret;
  return r;
}

// The second argument lands in secret for a pre-shared key and in cert for a public key, and the
// id type follows the method: ConfIPAddress or SubjectAlternativeName. The one-argument rounds in
// the table start with KeyIDTag instead.
TEST(StrongSwanAuthRound, Constructors) {
  const struct {
    const char* what;
    std::function<AuthRound()> make;
    AuthRound want;
  } cases[] = {
      {"default", [] { return AuthRound(); }, round(A::PublicKey, "", T::SubjectAlternativeName, "", "")},
      {"pre-shared key", [] { return AuthRound(A::PreSharedKey, "s3cr3t=="); },
       round(A::PreSharedKey, "", T::ConfIPAddress, "", "s3cr3t==")},
      {"certificate", [] { return AuthRound(A::PublicKey, "moon.pem"); },
       round(A::PublicKey, "", T::SubjectAlternativeName, "moon.pem", "")},
      {"xauth alone", [] { return AuthRound(A::XAuth); }, round(A::XAuth, "", T::KeyIDTag, "", "")},
      {"psk alone", [] { return AuthRound(A::PreSharedKey); }, round(A::PreSharedKey, "", T::KeyIDTag, "", "")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.make(), c.want) << c.what;
  // XAuth is refused only together with a second argument; AuthRound(A::XAuth) above is valid.
  EXPECT_EQ(thrown([] { AuthRound(A::XAuth, "x"); }), "Tipo de autenticacao nao implementado");
  EXPECT_EQ(thrown([] { AuthRound(A::Max, "x"); }), "Tipo de autenticacao nao implementado");
  // The answer depends on auth and not on the stored id_type: the last two rounds hold KeyIDTag,
  // yet both give "conf_ip".
  EXPECT_EQ(AuthRound(A::PublicKey).getDefaultIDType(), "alt_name");
  EXPECT_EQ(AuthRound(A::PreSharedKey).getDefaultIDType(), "conf_ip");
  EXPECT_EQ(AuthRound(A::XAuth).getDefaultIDType(), "conf_ip");
}

// An empty id or cert leaves its line out, and the secret is never written. The id is quoted but
// certs is not, so the characters allowed in each differ. A certificate name may still hold "="
// and ",", as "cn=a,o=b.pem" shows. The block ends without a newline.
TEST(StrongSwanAuthRound, SwanctlBlock) {
  AuthRound cert(A::PublicKey, "moon.pem");
  AuthRound certWithId = cert;
  certWithId.id = "C=BR, O=Vekmar, CN=moon.example";
  AuthRound xauth(A::XAuth);
  xauth.id = "carol";
  // Quotes keep what the syntax would otherwise read: braces, "#", "=".
  AuthRound oddId(A::PreSharedKey, "k");
  oddId.id = "#3041{x}=y";
  const struct {
    AuthRound round;
    std::string name;
    std::string block;
  } cases[] = {
      {AuthRound(A::PreSharedKey, "never-written"), "local-1", "local-1 {\n\tauth = psk\n}"},
      {cert, "remote-2", "remote-2 {\n\tauth = pubkey\n\tcerts = moon.pem\n}"},
      {certWithId, "local-1",
       "local-1 {\n\tauth = pubkey\n\tid = \"C=BR, O=Vekmar, CN=moon.example\"\n\tcerts = moon.pem\n}"},
      {xauth, "remote-2", "remote-2 {\n\tauth = xauth\n\tid = \"carol\"\n}"},
      {oddId, "local-1", "local-1 {\n\tauth = psk\n\tid = \"#3041{x}=y\"\n}"},
      {AuthRound(A::PublicKey, "cn=a,o=b.pem"), "local-1", "local-1 {\n\tauth = pubkey\n\tcerts = cn=a,o=b.pem\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.round.asConf(c.name), c.block);
}

// A text that would end its place in the swanctl file early makes swanctl
// refuse the whole file (and unload every connection): it is refused here,
// naming the key, before anything is written.
TEST(StrongSwanAuthRound, SwanctlTextThatBreaksTheSyntaxIsRefused) {
  // The key in the message tells which text was refused. The block's name has no key of its own in
  // the file and is reported as 'auth_round'.
  const std::string idError = "texto invalido para 'id' na configuracao do swanctl";
  const std::string certError = "texto invalido para 'certs' na configuracao do swanctl";
  const std::string nameError = "texto invalido para 'auth_round' na configuracao do swanctl";
  const struct {
    std::string id, cert, name, error;
  } cases[] = {
      {"a\"b", "", "local-1", idError},
      {"a\nb", "", "local-1", idError},
      {"a\tb", "", "local-1", idError},
      {std::string("a\x7f"), "", "local-1", idError},
      {"CN=a\\", "", "local-1", idError},  // would escape the closing quote
      {"", "a{b", "local-1", certError},
      {"", "a}b", "local-1", certError},
      {"", "a#b", "local-1", certError},
      {"", "a\"b", "local-1", certError},
      {"", "a\rb", "local-1", certError},
      {"", "", "local 1", nameError},
      {"", "", "local-1{", nameError},
      {"", "", "a=b", nameError},
      {"", "", "", nameError},
      {"", "", "local-1\n", nameError},
  };
  // Each case spoils one text and keeps the others acceptable, so the error can only come from
  // that one. An empty id or cert is fine because its line is simply dropped, whereas an empty
  // name is refused, as the block cannot do without one.
  for (const auto& c : cases) {
    AuthRound r(A::PublicKey, c.cert);
    r.id = c.id;
    EXPECT_EQ(thrown([&] { r.asConf(c.name); }), c.error)
        << "id '" << c.id << "' cert '" << c.cert << "' name '" << c.name << "'";
  }
  // The pre-shared key is not in the block, so nothing in it is refused here.
  EXPECT_EQ(AuthRound(A::PreSharedKey, "a\"{}#\n").asConf("local-1"), "local-1 {\n\tauth = psk\n}");
}

std::string chunk(const std::string& children) { return "<auth_round>" + children + "</auth_round>"; }

// The elements auth, id, cert and secret must be present but may be empty; only id_type may be
// missing, and it then follows auth. Missing and empty are different: with public key, a missing
// id_type gives SubjectAlternativeName, while an empty one gives the first enumerator,
// ConfIPAddress. Enum words are case sensitive, so "PSK" is an error.
TEST(StrongSwanAuthRound, Reading) {
  // Both elements are required, so this shared tail lets a case fail only for the element it is
  // about.
  const std::string rest = "<cert>c.pem</cert><secret>k</secret>";
  const struct {
    std::string xml;
    AuthRound want;
    std::string error;  // empty: read as `want`
  } cases[] = {
      {chunk("<auth>pubkey</auth><id>moon</id>" + rest),
       round(A::PublicKey, "moon", T::SubjectAlternativeName, "c.pem", "k"), ""},
      {chunk("<auth>psk</auth><id>moon</id>" + rest), round(A::PreSharedKey, "moon", T::ConfIPAddress, "c.pem", "k"),
       ""},
      {chunk("<auth>xauth</auth><id/>" + rest), round(A::XAuth, "", T::ConfIPAddress, "c.pem", "k"), ""},
      {chunk("<auth>psk</auth><id>a</id><id_type>subject</id_type>" + rest),
       round(A::PreSharedKey, "a", T::SubjectDistinguishedName, "c.pem", "k"), ""},
      // Elements in another order are found all the same.
      {chunk("<secret>k</secret><cert>c.pem</cert><id>a</id><auth>psk</auth>"),
       round(A::PreSharedKey, "a", T::ConfIPAddress, "c.pem", "k"), ""},
      // An empty word is the first enumerator.
      {chunk("<auth/><id>a</id><id_type></id_type>" + rest), round(A::PublicKey, "a", T::ConfIPAddress, "c.pem", "k"),
       ""},
      // Latin-1 and markup characters come back as they were.
      {chunk("<auth>psk</auth><id>S&#xE3;o &amp; &lt;x&gt;</id>" + rest),
       round(A::PreSharedKey, "S\xE3o & <x>", T::ConfIPAddress, "c.pem", "k"), ""},
      {chunk("<auth>psk</auth><id>a</id><secret>k</secret>"),
       {},
       "xpath ou profundidade inexistente para a tag /auth_round/cert"},
      {chunk("<id>a</id>" + rest), {}, "xpath ou profundidade inexistente para a tag /auth_round/auth"},
      {chunk("<auth>psk</auth>" + rest), {}, "xpath ou profundidade inexistente para a tag /auth_round/id"},
      {chunk("<auth>psk</auth><id>a</id><cert>c</cert>"),
       {},
       "xpath ou profundidade inexistente para a tag /auth_round/secret"},
      {chunk("<auth>PSK</auth><id>a</id>" + rest), {}, "nao foi possivel converter o valor 'PSK' para enum"},
      {chunk("<auth>psk</auth><id>a</id><id_type>fqdn</id_type>" + rest),
       {},
       "nao foi possivel converter o valor 'fqdn' para enum"},
      // The class's own element is the root; a whole document is not a chunk.
      {"<data>" + chunk("<auth>psk</auth><id>a</id>" + rest) + "</data>",
       {},
       "xpath ou profundidade inexistente para a tag /auth_round/auth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    if (c.error.empty()) {
      EXPECT_EQ(AuthRound(c.xml), c.want);
      // The constructor taking a pointer and a length must read the same round as the one taking a
      // string. The length counts bytes.
      EXPECT_EQ(AuthRound(c.xml.data(), static_cast<int>(c.xml.size())), c.want);
    } else {
      EXPECT_EQ(thrown([&] { AuthRound r(c.xml); }), c.error);
    }
  }
  // Only the fact of a failure is checked, because the text for malformed XML is not fixed here.
  // It must still be a runtime_error, since thrown catches nothing else.
  EXPECT_NE(thrown([] { AuthRound r(std::string("<auth_round><auth>")); }), "(no exception)");
  // A null buffer is refused with its own message even though the length given is not zero.
  EXPECT_EQ(thrown([] { AuthRound r(nullptr, 3); }), "missing buffer parameter");
}

// A failed read keeps what it had read before the failure.
TEST(StrongSwanAuthRound, FailedReadKeepsWhatItRead) {
  AuthRound r(A::PublicKey, "old.pem");
  EXPECT_NE(thrown([&] { r.fromXML(chunk("<auth>psk</auth><id>new</id><id_type>key_id</id_type>")); }),
            "(no exception)");
  // The chunk lacks cert, so auth, id and id_type are already replaced when the read fails, while
  // cert keeps "old.pem". A caller that catches the error holds a mix of old and new values and
  // should not go on using the round as if it were unchanged.
  EXPECT_EQ(r, round(A::PreSharedKey, "new", T::KeyIDTag, "old.pem", ""));
}

TEST(StrongSwanAuthRound, ChunkReadsBackToTheSameRound) {
  const AuthRound rounds[] = {
      AuthRound(),
      AuthRound(A::PreSharedKey, "0sBase64Secret+/=="),
      round(A::PublicKey, "C=BR, O=Vekmar, CN=moon", T::SubjectDistinguishedName, "moon.pem", ""),
      // Texts swanctl could not take still travel in the document.
      round(A::XAuth, "a\"b'c & <d> \xE9\xFF", T::SubjectDNOrAltName, "x]]>y", "p\xE1ss"),
      round(A::PreSharedKey, "  spaced  ", T::IPAddress, "", "k"),
  };
  for (const AuthRound& r : rounds) {
    SCOPED_TRACE(r.id);
    const std::string doc = r.asXML();
    const std::string c = r.asXMLChunk();
    expect_valid_doc(doc);
    expect_valid_doc(c);
    // rfind with position 0 is a prefix test: the chunk has to begin with its own element, with no
    // XML declaration before it.
    EXPECT_EQ(c.rfind("<auth_round>", 0), 0u) << c;
    EXPECT_EQ(xpath(doc, "name(/data/*)"), "auth_round");
    // All five elements are written even when empty, as in the default round. Leaving out an empty
    // cert or secret would make the chunk unreadable, because the reader insists on them.
    EXPECT_EQ(xpath(doc, "count(/data/auth_round/*)"), "5");
    EXPECT_EQ(xpath(c, "string(/auth_round/auth)"), IPSec::Auth::toStr(r.auth));
    EXPECT_EQ(xpath(c, "string(/auth_round/id_type)"), Identifier::Type::toStr(r.id_type));
    EXPECT_EQ(AuthRound(c), r);
    EXPECT_EQ(AuthRound(c.c_str(), static_cast<int>(c.size())), r);
    // Embedded in a containing document, as a connection holds its rounds.
    XMLWriter conn;
    // The containers are built from the root down, each call naming a parent that an earlier one
    // created, before the chunk is put into the innermost.
    conn.insertChild("data");
    conn.insertChild("/data", "connection");
    conn.insertChild("/data/connection", "local_auth");
    conn.insertXMLChild("/data/connection/local_auth", c);
    const std::string outer = conn.getXML();
    expect_valid_doc(outer);
    // The text handed back has to include the auth_round tags themselves, not just their content,
    // because the reader looks for its fields under /auth_round.
    EXPECT_EQ(AuthRound(XMLReader(outer).getTagInnerXML("/data/connection/local_auth/auth_round")), r);
  }
}

}  // namespace
