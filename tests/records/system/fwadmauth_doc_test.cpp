// The administrator authentication settings: external-agent rules as a
// doubly linked list whose malformed rules are dropped, and the X.509
// settings in their stored form, checked with openssl on a real key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "records/engine/entlist.h"
#include "records/engine/recmem.h"
#include "records/system/fwadmauth.h"
#include "sysdoc_support.h"

namespace {

fwadmauth_ea_access_def* add_rule(fwadmauth_ea* ea, fwadmauth_ea_access_type type, const char* name, const char* auth,
                                  const std::vector<std::string>& ents) {
  auto* r = static_cast<fwadmauth_ea_access_def*>(rec_calloc(1, sizeof(fwadmauth_ea_access_def)));
  r->type = type;
  std::strcpy(r->name, name);
  std::strcpy(r->auth, auth);
  r->permission = FWADMUSER_AUDITOR | FWADMUSER_CF_GERENTE;
  if (!ents.empty()) {
    std::string bytes;
    // Entity names are stored one after another, each with its own zero byte.
    for (const auto& e : ents) bytes += e + '\0';
    // One more zero ends the list: "A" and "BC" take 2 + 3 bytes plus 1, the length 6 expected in
    // the document.
    r->src_ents = static_cast<char*>(rec_calloc(bytes.size() + 1, 1));
    std::memcpy(r->src_ents, bytes.data(), bytes.size());
  }
  // The old tail must be linked before last is moved to the new rule, or prev would point at the
  // rule itself.
  r->prev = ea->access.last;
  if (ea->access.last != nullptr)
    ea->access.last->next = r;
  else
    ea->access.first = r;
  ea->access.last = r;
  return r;
}

std::string pack_ea(const fwadmauth_ea* ea) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_admusers_ea_conf(&text, &len, ea), 0);
  return take_text(text, len);
}

std::string names(const fwadmauth_ea* ea) {
  std::string s;
  const fwadmauth_ea_access_def* prev = nullptr;
  // Collects the names and checks the list on the way: each prev must be the rule just visited,
  // and last must be the final one, or null for an empty list.
  for (const auto* r = ea->access.first; r != nullptr; prev = r, r = r->next) {
    EXPECT_EQ(r->prev, prev);
    s += std::string(r->name) + ",";
  }
  EXPECT_EQ(ea->access.last, prev);
  return s;
}

TEST(ExternalAgentDoc, RulesRoundTrip) {
  auto* ea = static_cast<fwadmauth_ea*>(rec_calloc(1, sizeof(fwadmauth_ea)));
  ea->enable = 1;
  std::strcpy(ea->fingerprint, "AB:CD");
  add_rule(ea, FWADMGROUP_TYPE, "admins & co", "ldap", {"A", "BC"});
  add_rule(ea, FWADMUSER_TYPE, "jos\xe9", "radius", {});
  std::string doc = pack_ea(ea);
  expect_sound_doc(doc);
  EXPECT_NE(doc.find("<entity>\n        <length>6</length>"), std::string::npos) << doc;
  // The search starts at the second rule's name, so the entity of the first rule is not found
  // again.
  EXPECT_EQ(doc.find("<entity>", doc.find("jos")), std::string::npos);  // no source list, no element
  // The count is written after the last rule, so a reader going from top to bottom meets the rules
  // first.
  EXPECT_LT(doc.rfind("</rule>"), doc.find("<rule_count>2</rule_count>"));
  fwadmauth_ea* back = nullptr;
  ASSERT_EQ(desempacota_admusers_ea_conf(doc.c_str(), doc_len(doc), &back), 0);
  EXPECT_EQ(names(back), "admins & co,jos\xe9,");
  ASSERT_NE(back->access.first->src_ents, nullptr);
  EXPECT_EQ(std::memcmp(back->access.first->src_ents, "A\0BC\0", 6), 0);
  // A rule without a source list comes back with null, not with an empty buffer.
  EXPECT_EQ(back->access.last->src_ents, nullptr);
  EXPECT_EQ(back->access.last->permission, FWADMUSER_AUDITOR | FWADMUSER_CF_GERENTE);
  EXPECT_EQ(pack_ea(back), doc);
  libera_admusers_ea_conf(back);
  libera_admusers_ea_conf(ea);
}

TEST(ExternalAgentDoc, ReaderCases) {
  auto rule = [](const char* name, bool with_auth) {
    return std::string("<rule><type>1</type><name>") + name + "</name>" + (with_auth ? "<auth>a</auth>" : "") +
           "<permission>1</permission></rule>";
  };
  // A rule without auth, or with an entity length but no data, is left out and its neighbours are
  // joined. A missing count or fingerprint fails the whole read with -5, and the rules before it
  // are not kept.
  struct Case {
    const char* what;
    std::string body;
    int rc;
    std::string names;
  } cases[] = {
      {"second of three without auth",
       rule("r1", true) + rule("r2", false) + rule("r3", true) +
           "<rule_count>3</rule_count><fingerprint>f</fingerprint>",
       0, "r1,r3,"},
      {"huge count, two rules",
       rule("r1", true) + rule("r2", true) + "<rule_count>2147483647</rule_count><fingerprint>f</fingerprint>", 0,
       "r1,r2,"},
      {"source list without data",
       "<rule><type>1</type><name>s</name><auth>a</auth><permission>1</permission>"
       "<entity><length>4</length></entity></rule>" +
           rule("t", true) + "<rule_count>2</rule_count><fingerprint>f</fingerprint>",
       0, "t,"},
      {"no fingerprint", rule("r1", true) + "<rule_count>1</rule_count>", -5, ""},
      {"no count", rule("r1", true) + "<fingerprint>f</fingerprint>", -5, ""},
  };
  for (const Case& c : cases) {
    std::string doc = "<data><ExternalAgent><ea_enabled>1</ea_enabled>" + c.body + "</ExternalAgent></data>";
    fwadmauth_ea* ea = nullptr;
    EXPECT_EQ(desempacota_admusers_ea_conf(doc.c_str(), doc_len(doc), &ea), c.rc) << c.what;
    ASSERT_NE(ea, nullptr) << c.what;  // the caller's on every path
    // The helper checks the links as well: with r2 dropped, the prev of r3 must be r1.
    EXPECT_EQ(names(ea), c.names) << c.what;
    libera_admusers_ea_conf(ea);
  }
  EXPECT_EQ(empacota_admusers_ea_conf(nullptr, nullptr, nullptr), -3);
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_admusers_ea_conf(&text, &len, nullptr), -3);
}

std::string pack_x509(const fwadmauth_x509* c) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_admusers_x509_conf(&text, &len, c), 0);
  return take_text(text, len);
}

// Copies exactly the given bytes and adds no terminator, so the buffer is usable only together
// with its length.
char* dup_bytes(const std::string& s) {
  char* p = static_cast<char*>(rec_alloc(s.size()));
  std::memcpy(p, s.data(), s.size());
  return p;
}

TEST(X509AuthDoc, StoredFormWithARealKey) {
  TestRoot root;
  std::string out;
  // The -nodes option leaves the key unencrypted, so openssl can read it below without a password;
  // key_pass is just a value to carry. The ASSERT ends the test if the tool cannot make the files.
  ASSERT_EQ(run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root / "k.pem", "-out",
                      root / "c.pem", "-subj", "/CN=admin", "-days", "1"},
                     &out),
            0)
      << out;
  const std::string key = root.read("/k.pem"), cert = root.read("/c.pem");
  auto* c = static_cast<fwadmauth_x509*>(rec_calloc(1, sizeof(fwadmauth_x509)));
  c->enable = 1;
  c->cert_buf = dup_bytes(cert);
  c->cert_len = static_cast<vku32>(cert.size());
  c->key_buf = dup_bytes(key);
  c->key_len = static_cast<vku32>(key.size());
  // The Latin-1 byte shows that the password is carried byte for byte.
  c->key_pass = rec_strdup("s\xe9gredo");
  std::strcpy(c->ca_name, "Internal CA");
  c->n_pseudogroups = 2;
  c->groups = static_cast<fwadmauth_x509_group_permissions*>(rec_calloc(2, sizeof(fwadmauth_x509_group_permissions)));
  std::strcpy(c->groups[0].group_name, "ops");
  c->groups[0].permissions = FWADMUSER_SUPERUSER;
  std::strcpy(c->groups[1].group_name, "audit");
  c->groups[1].permissions = FWADMUSER_AUDITOR;
  std::string doc = pack_x509(c);
  expect_sound_doc(doc);
  std::string b64, der;
  // Takes the key out with xmllint and base64 instead of the reader, so a mistake shared by packer
  // and reader would still show. The document goes to xmllint on standard input.
  ASSERT_EQ(run_tool({"xmllint", "--xpath", "string(/data/X509/key_buf/data)", "-"}, &b64, &doc), 0);
  ASSERT_EQ(run_tool({"base64", "-d"}, &der, &b64), 0);
  // Despite its name, der holds the PEM text of the key file, as the document stores the buffer
  // unchanged.
  EXPECT_EQ(der, key);
  EXPECT_EQ(run_tool({"openssl", "pkey", "-noout"}, &out, &der), 0) << out;

  fwadmauth_x509* back = nullptr;
  ASSERT_EQ(desempacota_admusers_x509_conf(doc.c_str(), doc_len(doc), &back), 0);
  EXPECT_EQ(std::string(back->cert_buf, back->cert_len), cert);
  EXPECT_EQ(std::string(back->key_buf, back->key_len), key);
  EXPECT_STREQ(back->key_pass, "s\xe9gredo");
  EXPECT_STREQ(back->ca_name, "Internal CA");
  ASSERT_EQ(back->n_pseudogroups, 2);
  // Compares whole groups, including the zero bytes behind the short names.
  EXPECT_EQ(std::memcmp(back->groups, c->groups, 2 * sizeof(fwadmauth_x509_group_permissions)), 0);
  EXPECT_EQ(pack_x509(back), doc);

  // Without a password: length 0 and no data, read back as none.
  rec_free(back->key_pass);
  // The pointer must be cleared after the free, as back is packed next and released as a whole at
  // the end.
  back->key_pass = nullptr;
  std::string bare = pack_x509(back);
  expect_sound_doc(bare);
  EXPECT_NE(bare.find("<key_pass>\n      <length>0</length>\n    </key_pass>"), std::string::npos) << bare;
  fwadmauth_x509* none = nullptr;
  ASSERT_EQ(desempacota_admusers_x509_conf(bare.c_str(), doc_len(bare), &none), 0);
  // A length of 0 without data means no password, which is different from an empty string.
  EXPECT_EQ(none->key_pass, nullptr);
  libera_admusers_x509_conf(none);
  libera_admusers_x509_conf(back);
  libera_admusers_x509_conf(c);
}

TEST(X509AuthDoc, ReaderCases) {
  const std::string head = "<data><X509><x509_enabled>1</x509_enabled>";
  // The three valid parts decode to "abc", "kk" and "pw", so their lengths are 3, 2 and 2; the
  // cases below change one length or text at a time.
  const std::string cert = "<cert_buf><length>3</length><data>YWJj</data></cert_buf>";
  const std::string key = "<key_buf><length>2</length><data>a2s=</data></key_buf>";
  const std::string pass = "<key_pass><length>2</length><data>cHc=</data></key_pass>";
  const std::string tail = "<ca_name>ca</ca_name>";
  // The flags tell which buffers must survive. A key that claims 9 bytes but has 2 is dropped and
  // the read succeeds, while a certificate that claims 4 but has 3 fails everything with -2. A
  // negative certificate length only drops the certificate. A group count is cut to the groups
  // present, so 2147483647 with one gives 1, and -1 gives 0.
  struct Case {
    const char* what;
    std::string body;
    int rc;
    bool cert, key, pass;
    int groups;
  } cases[] = {
      {"second group without permissions",
       cert + key + pass + tail +
           "<pseudo_groups><qtd>2</qtd><group><name>a</name><permissions>1</permissions></group><group><name>b"
           "</name></group></pseudo_groups>",
       0, true, true, true, 2},
      {"key longer than its data",
       cert + "<key_buf><length>9</length><data>a2s=</data></key_buf>" + pass + tail +
           "<pseudo_groups><qtd>0</qtd></pseudo_groups>",
       0, true, false, true, 0},
      {"password that does not decode",
       cert + key + "<key_pass><length>2</length><data>*</data></key_pass>" + tail +
           "<pseudo_groups><qtd>-1</qtd></pseudo_groups>",
       0, true, true, false, 0},
      {"huge group count", cert + key + pass + tail + "<pseudo_groups><qtd>2147483647</qtd><group/></pseudo_groups>", 0,
       true, true, true, 1},
      {"certificate longer than its data",
       "<cert_buf><length>4</length><data>YWJj</data></cert_buf>" + key + pass + tail, -2, false, false, false, 0},
      // The count row has already read -3 into the unsigned member; what
      // stays must be no certificate and a length of 0, not 4294967293.
      {"negative certificate length",
       "<cert_buf><length>-3</length><data>YWJj</data></cert_buf>" + key + pass + tail +
           "<pseudo_groups><qtd>0</qtd></pseudo_groups>",
       0, false, true, true, 0},
      {"no CA name", cert + key + pass + "<pseudo_groups><qtd>0</qtd></pseudo_groups>", -5, false, false, false, 0},
  };
  for (const Case& c : cases) {
    std::string doc = head + c.body + "</X509></data>";
    fwadmauth_x509* x = nullptr;
    EXPECT_EQ(desempacota_admusers_x509_conf(doc.c_str(), doc_len(doc), &x), c.rc) << c.what;
    // The structure exists after a failed read too, and must then be empty and fit to release.
    ASSERT_NE(x, nullptr) << c.what;
    EXPECT_EQ(x->cert_buf != nullptr, c.cert) << c.what;
    EXPECT_EQ(x->key_buf != nullptr, c.key) << c.what;
    // Buffer and length go together: a dropped certificate must leave length 0, or the packer
    // would later rely on bytes that are not there.
    EXPECT_EQ(x->cert_len, c.cert ? 3u : 0u) << c.what;
    EXPECT_EQ(x->key_len, c.key ? 2u : 0u) << c.what;
    EXPECT_EQ(x->key_pass != nullptr, c.pass) << c.what;
    EXPECT_EQ(x->n_pseudogroups, c.groups) << c.what;
    if (c.groups == 2) {
      // A group without permissions stays in the list, but marked invalid, so the missing value is
      // not taken for a real permission set.
      EXPECT_EQ(x->groups[1].permissions, FWADMUSER_INVALIDO);
    }
    if (c.pass) {
      // The document holds only the two bytes "pw"; comparing as a C string shows that the reader
      // adds the terminator.
      EXPECT_STREQ(x->key_pass, "pw");
    }
    libera_admusers_x509_conf(x);
  }
  fwadmauth_x509 c{};
  // Valid settings do not help when there is nowhere to put the text and its length.
  EXPECT_EQ(empacota_admusers_x509_conf(nullptr, nullptr, &c), -3);
}

}  // namespace
