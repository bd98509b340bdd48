// The domain-join settings and status, and the HTTPS-inspection settings:
// what is written (checked by xmllint), the readers' defaults and failures
// on small hand-written documents, and release through the libera_
// functions alone, so the leak checker sees anything a failed read keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proxy_doc_check.h"
#include "records/core/entity_doc.h"
#include "records/libera.h"
#include "records/proxies/ntlm_https_doc.h"
#include "support/recfixtures.h"

namespace {

// Exercises the pack, unpack and release functions of three records: the NTLM settings, the NTLM
// status and the HTTPS settings. Small holder structs call the reader in their constructor and the
// release function in their destructor, so a test looks at rc and rec in between. Tests start from
// a filled record or a hand-written document and compare return codes, fields or text; round trips
// pack what was read and expect the same document again. String helpers cut or replace parts of
// one minimal HTTPS document to make its cases. The memory tests repeat a read while allocations
// fail.
int len_of(const std::string& s) { return static_cast<int>(s.size()); }

// "null" for an absent text, else the text in brackets.
std::string shown(const char* s) { return s == nullptr ? "null" : "[" + std::string(s) + "]"; }

// ================================================================= NTLM

struct NtlmConf {
  // Starts at a non-null dummy address, so a reader that returns without storing to its out
  // pointer cannot pass for one that handed back null: shape() and the destructor would then work
  // on address 1.
  ntlm_conf* rec = reinterpret_cast<ntlm_conf*>(1);
  int rc;
  explicit NtlmConf(const char* text, int len) { rc = desempacota_ntlm_conf(text, len, &rec); }
  explicit NtlmConf(const std::string& doc) : NtlmConf(doc.c_str(), len_of(doc)) {}
  ~NtlmConf() {
    // Runs after failed reads too, when rec is null, so the release function has to accept a
    // pointer to null. It takes the address because it must also clear the caller's pointer.
    libera_ntlm_conf(&rec);
    EXPECT_EQ(rec, nullptr);
  }
  // flags and the six texts in the order of the record.
  std::string shape() const {
    // A failed read shows as "none", which cannot be confused with a successful one, whose text
    // begins with the flags number.
    if (rec == nullptr) return "none";
    return std::to_string(rec->flags) + " " + shown(rec->ad_ip) + shown(rec->ad_hostname) + shown(rec->ad_username) +
           shown(rec->ad_password) + shown(rec->ent_name) + shown(rec->ad_workgroup);
  }
};

// Same life cycle as NtlmConf, for the status record. The length is passed beside the text, so a
// document with a NUL byte inside reaches the reader whole.
struct NtlmStatus {
  ntlm_status* rec = reinterpret_cast<ntlm_status*>(1);
  int rc;
  explicit NtlmStatus(const char* text, int len) { rc = desempacota_ntlm_status(text, len, &rec); }
  ~NtlmStatus() {
    libera_ntlm_status(&rec);
    EXPECT_EQ(rec, nullptr);
  }
  std::string shape() const { return rec == nullptr ? "none" : std::to_string(rec->flags) + " " + shown(rec->buffer); }
};

// One "null" for each of the six texts that NtlmConf::shape() prints, without separators.
const std::string kAllNull = "nullnullnullnullnullnull";

// Takes one full and one nearly empty record through writer and reader. Packing the record that
// was read must give the first document byte for byte, which catches a field lost in either
// direction.
TEST(NtlmDoc, EveryTextTravelsAndOnlyFlagsIsWrittenForAnEmptyRecord) {
  ntlm_conf c{};
  // The extra bit shows that the whole flags value travels, not just the enabled bit: 1 + 64 gives
  // the 65 expected from the read record.
  c.flags = NTLM_FLAG_ENABLED | 0x40;
  // The password mixes XML markup characters with a byte above 0x7F. In the document the XPath
  // check sees 0xE7 as the two UTF-8 bytes C3 A7, and the reader must turn them back into the
  // single byte. These arrays are local, so c must not be given to the release function.
  char ip[] = "10.0.0.2", host[] = "dc01", user[] = "joinadm", pass[] = "p<&>\xE7", ent[] = "AD", wg[] = "CORP";
  c.ad_ip = ip;
  c.ad_hostname = host;
  c.ad_username = user;
  c.ad_password = pass;
  c.ent_name = ent;
  c.ad_workgroup = wg;
  std::string doc = packed(empacota_ntlm_conf, &c);
  expect_valid_doc(doc);
  // Writing order: ent_name stands after ad_ip, not in the record's order.
  std::string names;
  // XPath positions count from 1. Naming the children one position at a time checks their order as
  // well as their presence.
  for (int i = 1; i <= 7; i++) names += xpath(doc, "name(/data/global/ntlm_conf/*[" + std::to_string(i) + "])") + " ";
  EXPECT_EQ(names, "flags ad_ip ent_name ad_hostname ad_username ad_password ad_workgroup ");
  EXPECT_EQ(xpath(doc, "string(/data/global/ntlm_conf/ad_password)"), "p<&>\xC3\xA7") << "the password is in clear";
  NtlmConf back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.shape(), "65 [10.0.0.2][dc01][joinadm][p<&>\xE7][AD][CORP]");
  EXPECT_EQ(packed(empacota_ntlm_conf, back.rec), doc);

  // Only flags: no text element at all, and every text absent again.
  ntlm_conf bare{};
  bare.flags = 1;
  std::string only = packed(empacota_ntlm_conf, &bare);
  EXPECT_EQ(xpath(only, "count(/data/global/ntlm_conf/*)"), "1");
  NtlmConf again(only);
  EXPECT_EQ(again.shape(), "1 " + kAllNull);

  EXPECT_EQ(packed(empacota_ntlm_conf, static_cast<const ntlm_conf*>(nullptr)), "");
  // With no place for the length, the writer must refuse with -3 rather than return a text of
  // unknown size.
  char* text = nullptr;
  EXPECT_EQ(empacota_ntlm_conf(&text, nullptr, &c), -3);
}

// A zero record would carry flags 0, on which the module client removes the
// Samba and Kerberos settings: text that does not parse, or a flags value
// that is not a number, gives no record instead.  Missing elements, and no
// text at all, read with the defaults.
TEST(NtlmDoc, ReadersRefuseUnparsableTextButDefaultMissingElements) {
  // One document serves both readers, as the two sections stand side by side under global. The
  // same rc is expected from both; conf and status are the shape() strings of the two records.
  struct Case {
    std::string doc;
    int rc;
    std::string conf;
    std::string status;
  } cases[] = {
      {"", 0, "0 " + kAllNull, "0 null"},
      {std::string("\0<data/>", 8), 0, "0 " + kAllNull, "0 null"},
      {"<data><global><ntlm_conf>", -2, "none", "none"},
      {"not xml at all", -2, "none", "none"},
      {"<data/>", 0, "0 " + kAllNull, "0 null"},
      {"<data><global><ntlm_conf><flags>x1</flags></ntlm_conf><ntlm_status><flags>x1</flags></ntlm_status></global>"
       "</data>",
       -2, "none", "none"},
      {"<data><global><ntlm_conf><ad_ip>1.2.3.4</ad_ip><ad_password/></ntlm_conf>"
       "<ntlm_status><buffer>no DC</buffer></ntlm_status></global></data>",
       0, "0 [1.2.3.4]nullnullnullnullnull", "0 [no DC]"},
      {"<data><global><ntlm_conf><flags>1</flags></ntlm_conf><ntlm_status><flags>1</flags><buffer>"
       "Access denied</buffer></ntlm_status></global></data>",
       0, "1 " + kAllNull, "1 [Access denied]"},
  };
  for (const Case& c : cases) {
    // The size goes along with the bytes, so the second case arrives as 8 bytes, a NUL and then
    // <data/>. A leading NUL counts as no text, so the defaults come back with rc 0, while other
    // text that is not XML gives -2.
    NtlmConf conf(c.doc.data(), len_of(c.doc));
    EXPECT_EQ(conf.rc, c.rc) << c.doc;
    EXPECT_EQ(conf.shape(), c.conf) << c.doc;
    NtlmStatus status(c.doc.data(), len_of(c.doc));
    EXPECT_EQ(status.rc, c.rc) << c.doc;
    EXPECT_EQ(status.shape(), c.status) << c.doc;
  }
  // A null text is treated as no text even with a length of 5, so the length alone must not make
  // the reader touch it.
  NtlmConf none(nullptr, 5);
  EXPECT_EQ(none.shape(), "0 " + kAllNull);
  // The document here is valid, so -3 can only come from the missing out pointer.
  EXPECT_EQ(desempacota_ntlm_conf("<data/>", 7, nullptr), -3);
  EXPECT_EQ(desempacota_ntlm_status("<data/>", 7, nullptr), -3);
}

// Round trip of a status with its message, then the same read repeated under failing allocations.
TEST(NtlmDoc, StatusRoundTripAndMemoryFailures) {
  ntlm_status s{};
  s.flags = NTLM_STATUS_FAILED;
  char err[] = "Failed to join domain: NT_STATUS_LOGON_FAILURE";
  s.buffer = err;
  std::string doc = packed(empacota_ntlm_status, &s);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "string(/data/global/ntlm_status/buffer)"), err);
  NtlmStatus back(doc.c_str(), len_of(doc));
  EXPECT_EQ(back.shape(), std::string("1 [") + err + "]");
  EXPECT_EQ(packed(empacota_ntlm_status, back.rec), doc);

  // Each run reads the document again from the start. The second function checks the code of a run
  // that failed, and the result is the number of failed runs.
  int failed = each_allocation_failing(
      [&] {
        NtlmStatus r(doc.c_str(), len_of(doc));
        // Record and code must agree in both directions: no record without an error, and no error
        // that still hands one back.
        EXPECT_EQ(r.rec == nullptr, r.rc != 0);
        return r.rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  // Pins the number of allocations in a read of this status. A reader that allocates once more or
  // once less changes this count and needs the number updated.
  EXPECT_EQ(failed, 2) << "the record, then its text";
}

// ================================================================ HTTPS

struct Https {
  // As in NtlmConf, a non-null start makes a reader that forgets to store null on failure visible
  // in the check of rec and in the destructor.
  https_conf* rec = reinterpret_cast<https_conf*>(1);
  int rc;
  Https(const char* text, int len) { rc = desempacota_https(text, len, &rec); }
  explicit Https(const std::string& doc) : Https(doc.c_str(), len_of(doc)) {}
  ~Https() {
    libera_https_conf(&rec);
    EXPECT_EQ(rec, nullptr);
  }
};

// The elements every HTTPS document needs, with `extra` after them (or
// `head` in their place).
const std::string kHttpsRequired =
    "<cert_len>0</cert_len><cert_buf/><key_len>0</key_len><key_buf/><key_pass/>"
    "<error_cert_len>0</error_cert_len><error_cert_buf/><error_key_len>0</error_key_len><error_key_buf/>"
    "<error_key_pass/>";
// Wraps the parts into a document whose flags are 3, the value the case loop expects from each
// successful read. Giving `head` replaces the required elements, which is how a case changes one
// of them.
std::string https_doc(const std::string& extra, const std::string& head = kHttpsRequired) {
  return "<data><global><flags>3</flags>" + head + extra + "</global></data>";
}
// Removes the first match only. Parts are given with their opening "<", so "<key_pass/>" does not
// match inside "<error_key_pass/>". If the part is absent the check fails and erase() then throws
// std::out_of_range, so a case cannot go on with an unchanged document.
std::string without(std::string s, const std::string& part) {
  size_t at = s.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  return s.erase(at, part.size());
}
// Works like without(), with new text in place of the part. "<key_len>0" can be swapped for
// "<key_len>4" because the closing tag stays behind untouched.
std::string replaced(std::string s, const std::string& part, const std::string& by) {
  size_t at = s.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  return s.replace(at, part.size(), by);
}
// The length and buffer come as one ready-made string, so a case can make them disagree; an empty
// crl leaves the CRL element out altogether.
std::string ca_elem(const std::string& name, const std::string& len_and_buf, const std::string& crl = "") {
  return "<ssl_ca_cert><name>" + name + "</name>" + len_and_buf + crl + "</ssl_ca_cert>";
}

// An entity document of one host, as the HTTPS document embeds it.
std::string host_entities() {
  Entity e = make_host("bank", "10.1.1.1");
  return packed(empacota_entidade_ex, static_cast<const Entity*>(&e), 1, 0);
}
std::string embedded(const std::string& name, const std::string& doc) {
  // Skips whatever stands before the root element, because an XML declaration may not appear
  // inside another document. The version is carried by the xml_version element instead.
  std::string body = doc.substr(doc.find("<data>"));
  body.pop_back();  // the final line break
  return "<" + name + "><xml_version>1.0</xml_version><xml_data>" + body + "</xml_data></" + name + ">";
}

// Each case varies one thing in a minimal document. The codes tell the causes apart: -5 for a
// missing required element, -6 for a CA without its name, -2 for a length that is negative or
// above its data, -8 for fewer items than counted. A negative CA count gives -4, the code that the
// memory test also expects, so -4 alone does not prove an allocation failed.
TEST(HttpsDoc, ReaderCasesOverSmallDocuments) {
  const std::string ca_one = ca_elem("Root", "<cert_len>2</cert_len><cert_buf>QUI=</cert_buf>");
  const std::string ents = embedded("excluded_ssl_pat_ents", host_entities());
  // cas and ents are what the record must report, not what the document declares. With an excluded
  // size of 5 and one embedded entity, ents is 1; with a CA count of 1 and two CAs, cas is 1.
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int cas;   // CAs read
    int ents;  // excluded entities read
  } cases[] = {
      {"the required elements alone", https_doc(""), 0, 0, 0},
      {"no key_pass", without(https_doc(""), "<key_pass/>"), -5, 0, 0},
      {"no error_key_pass", without(https_doc(""), "<error_key_pass/>"), -5, 0, 0},
      {"no cert_len", without(https_doc(""), "<cert_len>0</cert_len>"), -5, 0, 0},
      {"a key length without its data",
       without(https_doc("", replaced(kHttpsRequired, "<key_len>0", "<key_len>4")), "<key_buf/>"), -5, 0, 0},
      {"a length above the data",
       https_doc("", replaced(kHttpsRequired, "<cert_len>0</cert_len><cert_buf/>",
                              "<cert_len>5</cert_len><cert_buf>QUI=</cert_buf>")),
       -2, 0, 0},
      {"a negative length", https_doc("", replaced(kHttpsRequired, "<error_key_len>0", "<error_key_len>-1")), -2, 0, 0},
      {"a key without a certificate",
       https_doc("", replaced(kHttpsRequired, "<key_len>0</key_len><key_buf/>",
                              "<key_len>2</key_len><key_buf>QUI=</key_buf>")),
       0, 0, 0},
      {"no CA count: no CAs", https_doc(ca_one), 0, 0, 0},
      {"a CA count above the CAs",
       https_doc("<ssl_ca_certs_size>2</ssl_ca_certs_size><ssl_ca_certs>" + ca_one + "</ssl_ca_certs>"), -8, 0, 0},
      {"a negative CA count", https_doc("<ssl_ca_certs_size>-1</ssl_ca_certs_size>"), -4, 0, 0},
      {"a CA without a name",
       https_doc("<ssl_ca_certs_size>1</ssl_ca_certs_size><ssl_ca_certs>" + without(ca_one, "<name>Root</name>") +
                 "</ssl_ca_certs>"),
       -6, 0, 0},
      {"a CA length above its data",
       https_doc("<ssl_ca_certs_size>1</ssl_ca_certs_size><ssl_ca_certs>" +
                 ca_elem("R", "<cert_len>9</cert_len><cert_buf>QUI=</cert_buf>") + "</ssl_ca_certs>"),
       -2, 0, 0},
      {"a CA beyond the count is ignored",
       https_doc("<ssl_ca_certs_size>1</ssl_ca_certs_size><ssl_ca_certs>" + ca_one + ca_one + "</ssl_ca_certs>"), 0, 1,
       0},
      {"excluded size 2 without the document", https_doc("<excluded_ssl_pat_size>2</excluded_ssl_pat_size>"), 0, 0, 0},
      {"excluded size 0 leaves a document unread", https_doc("<excluded_ssl_pat_size>0</excluded_ssl_pat_size>" + ents),
       0, 0, 0},
      {"a negative excluded size is none", https_doc("<excluded_ssl_pat_size>-3</excluded_ssl_pat_size>" + ents), 0, 0,
       0},
      {"excluded size 5 counts the entities read", https_doc("<excluded_ssl_pat_size>5</excluded_ssl_pat_size>" + ents),
       0, 0, 1},
      {"an embedded document that does not unpack",
       https_doc("<excluded_ssl_pat_size>1</excluded_ssl_pat_size>" +
                 replaced(ents, "<n_entity>1</n_entity>", "<n_entity>2</n_entity>")),
       -8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Https h(c.doc);
    EXPECT_EQ(h.rc, c.rc) << c.doc;
    // After a failure there is no record to look at, even when earlier parts of the document were
    // read without trouble.
    if (c.rc != 0) {
      EXPECT_EQ(h.rec, nullptr);
      continue;
    }
    // Stops the test here if there is no record, since the checks below dereference it.
    ASSERT_NE(h.rec, nullptr);
    EXPECT_EQ(h.rec->flags, 3u);
    EXPECT_EQ(h.rec->key_pass, nullptr) << "an empty element is no pass phrase";
    EXPECT_EQ(h.rec->ssl_ca_certs_size, c.cas);
    // Checks that count and pointer are both empty or both filled, so code walking the list may
    // trust either one.
    EXPECT_EQ(h.rec->ssl_ca_certs == nullptr, c.cas == 0);
    EXPECT_EQ(h.rec->excluded_ssl_pat_size, c.ents);
    EXPECT_EQ(h.rec->excluded_ssl_pat_ents == nullptr, c.ents == 0);
    // Compares two conditions, so it holds for both outcomes. In the case of a key without a
    // certificate, cert_len is 0 with a null buffer while key_len is 2 with a buffer.
    EXPECT_EQ(h.rec->cert_len == 0, h.rec->cert_buf == nullptr) << "a length never stands without its buffer";
    EXPECT_EQ(h.rec->key_len == 0, h.rec->key_buf == nullptr);
  }
}

// Writes a record with two CAs, the first with a certificate and no CRL, the second the other way
// round, and follows each absent part into the document and back.
TEST(HttpsDoc, WrittenFormOfEmptyPartsAndEmptyInput) {
  https_conf c{};
  c.flags = 0x11;
  c.ssl_ca_certs_size = 2;
  // The array comes zeroed, so what is not set below counts as empty: the first CA's CRL and the
  // second CA's certificate.
  c.ssl_ca_certs = static_cast<https_ca_cert*>(rec_calloc(2, sizeof(https_ca_cert)));
  std::strcpy(c.ssl_ca_certs[0].name, "no CRL");
  c.ssl_ca_certs[0].cert_buf = make_buf(3);
  c.ssl_ca_certs[0].cert_len = 3;
  // A long name, to show that all 127 characters survive the round trip without being cut.
  std::strcpy(c.ssl_ca_certs[1].name, std::string(127, 'n').c_str());
  std::strcpy(c.ssl_ca_certs[1].crl_url, "http://crl.example/root.crl");
  std::string doc = packed(empacota_https, &c);
  // The record itself lives on the stack, so its parts are freed by hand. The buffer goes first
  // because its pointer is stored inside the array. The document is a separate copy and stays
  // usable.
  rec_free(c.ssl_ca_certs[0].cert_buf);
  rec_free(c.ssl_ca_certs);
  expect_valid_doc(doc);
  const std::string g = "/data/global/";
  // concat() joins four answers in one query. "1||1|" reads as one cert_buf with empty text, then
  // one key_pass with empty text, so both elements are present though nothing is set.
  EXPECT_EQ(xpath(doc, "concat(count(" + g + "cert_buf), '|', string(" + g + "cert_buf), '|', count(" + g +
                           "key_pass), '|', string(" + g + "key_pass))"),
            "1||1|")
      << "length 0 writes an empty buffer; no pass phrase, an empty one";
  // Unlike the certificate and pass phrase, an empty list of excluded entities leaves no element
  // behind.
  EXPECT_EQ(xpath(doc, "count(" + g + "excluded_ssl_pat_ents)"), "0");
  EXPECT_EQ(xpath(doc, "count(" + g + "ssl_ca_certs/ssl_ca_cert[1]/crl_url)"), "0") << "an empty CRL is not written";
  EXPECT_EQ(xpath(doc, "string(" + g + "ssl_ca_certs/ssl_ca_cert[2]/cert_buf)"), "");
  EXPECT_EQ(xpath(doc, "name(" + g + "*[last()-1])"), "ssl_ca_certs_size");

  Https back(doc);
  ASSERT_EQ(back.rc, 0);
  ASSERT_EQ(back.rec->ssl_ca_certs_size, 2);
  const https_ca_cert* ca = back.rec->ssl_ca_certs;
  EXPECT_STREQ(ca[0].crl_url, "");
  EXPECT_EQ(ca[0].cert_len, 3u);
  // The written empty cert_buf comes back as a null pointer with length 0, not as an allocated
  // buffer of no bytes.
  EXPECT_EQ(ca[1].cert_buf, nullptr);
  EXPECT_EQ(ca[1].cert_len, 0u);
  EXPECT_EQ(std::strlen(ca[1].name), 127u);
  EXPECT_STREQ(ca[1].crl_url, "http://crl.example/root.crl");
  EXPECT_EQ(back.rec->cert_buf, nullptr);
  EXPECT_EQ(packed(empacota_https, back.rec), doc);

  // Empty input: a new all-zero record; no record: no text.
  for (const std::string& empty : {std::string(), std::string("\0x", 2)}) {
    // Both inputs count as empty: one has no bytes, the other has two of which the first is NUL.
    // The reader returns a record rather than null, so a caller can use it without a separate
    // case.
    Https none(empty.data(), len_of(empty));
    EXPECT_EQ(none.rc, 0);
    ASSERT_NE(none.rec, nullptr);
    EXPECT_EQ(none.rec->flags, 0u);
    EXPECT_EQ(none.rec->ssl_ca_certs, nullptr);
  }
  EXPECT_EQ(packed(empacota_https, static_cast<const https_conf*>(nullptr)), "");
  EXPECT_EQ(desempacota_https(doc.c_str(), len_of(doc), nullptr), -3);
}

// Settings whose excluded pattern entity declares a text length but holds
// no text (a damaged table, or one edited by hand): the pattern is no
// pattern, so what is saved after loading it loads again to the same
// settings, and saving those gives the same document.
TEST(HttpsDoc, SettingsWithAnExcludedPatternOfALengthButNoTextSaveAsTheyLoad) {
  const std::string ents =
      "<excluded_ssl_pat_size>2</excluded_ssl_pat_size><excluded_ssl_pat_ents><xml_version>1.0</xml_version>"
      "<xml_data><data><Entities><n_entity>2</n_entity><entity><name>bank</name><type>1</type><flags>0</flags>"
      "<icon>0</icon><ip>10.9.9.9</ip></entity><entity><name>s</name><type>25</type><flags>0</flags><icon>0</icon>"
      "<flags>1</flags><pattern><op>0</op>error_key_lln/string><string_len>2</string_len></pattern>"
      "<n_patterns>1</n_patterns></entity></Entities></data></xml_data></excluded_ssl_pat_ents>";
  // Two further limits in one list. The count is 1, so the second CA is ignored, and cert_len 1 is
  // below the two bytes that the buffer text carries, which is accepted and kept as 1.
  const std::string cas = "<ssl_ca_certs_size>1</ssl_ca_certs_size><ssl_ca_certs>" +
                          ca_elem("Root", "<cert_len>1</cert_len><cert_buf>QUI=</cert_buf>",
                                  "<crl_url>http://crl.example/r.crl</crl_url>") +
                          ca_elem("Other", "<cert_len>0</cert_len><cert_buf></cert_buf>") + "</ssl_ca_certs>";
  Https first(https_doc(ents + cas, replaced(kHttpsRequired, "<key_pass/>", "<key_pass>P</key_pass>")));
  ASSERT_EQ(first.rc, 0);
  ASSERT_EQ(first.rec->excluded_ssl_pat_size, 2);
  // Refers into the record owned by `first`, so it is valid only while that holder lives.
  const Entity& s = first.rec->excluded_ssl_pat_ents[1];
  EXPECT_STREQ(s.name, "s");
  EXPECT_EQ(s.u.search_pat_list.patterns, nullptr) << "a length without text is no pattern";
  ASSERT_EQ(first.rec->ssl_ca_certs_size, 1);
  EXPECT_EQ(first.rec->ssl_ca_certs[0].cert_len, 1u);

  // The saved text need not equal the hand-written input, which holds a CA beyond the count. What
  // must hold is that saving is stable from here on: reading `saved` and packing again changes
  // nothing.
  std::string saved = packed(empacota_https, first.rec);
  Https second(saved);
  ASSERT_EQ(second.rc, 0) << saved;
  EXPECT_EQ(second.rec->excluded_ssl_pat_size, 2);
  EXPECT_EQ(packed(empacota_https, second.rec), saved);
}

// Every allocation of a full read failing in turn: -4 and no record, and
// nothing left allocated (the leak checker sees the rest).
TEST(HttpsDoc, MemoryFailuresReleaseWhatWasRead) {
  // Fills a record with two buffers, a pass phrase, entities and one CA, so that the read under
  // test allocates for each of these parts.
  https_conf c{};
  c.cert_buf = make_buf(4);
  c.cert_len = 4;
  c.key_pass = rec_strdup("P");
  c.error_key_buf = make_buf(2);
  c.error_key_len = 2;
  int k = 0;
  c.excluded_ssl_pat_ents = make_entities(&k);
  c.excluded_ssl_pat_size = static_cast<vki16>(k);
  c.ssl_ca_certs_size = 1;
  c.ssl_ca_certs = static_cast<https_ca_cert*>(rec_calloc(1, sizeof(https_ca_cert)));
  std::strcpy(c.ssl_ca_certs[0].name, "CA");
  c.ssl_ca_certs[0].cert_buf = make_buf(5);
  c.ssl_ca_certs[0].cert_len = 5;
  std::string doc = packed(empacota_https, &c);
  // The release function takes a record that came from the record allocator, and c is on the
  // stack. The shallow copy hands over each pointer in c, so c must not be used or freed after the
  // release. Packing therefore comes before it.
  https_conf* owned = static_cast<https_conf*>(rec_calloc(1, sizeof(https_conf)));
  *owned = c;
  libera_https_conf(&owned);

  // The holder is built inside the function, so each run releases its own result before the next
  // begins.
  int failed = each_allocation_failing(
      [&] {
        Https h(doc);
        EXPECT_EQ(h.rec == nullptr, h.rc != 0);
        return h.rc;
      },
      [](int rc) { EXPECT_EQ(rc, -4); });
  // Only guards against a run in which no allocation failed at all; the exact number depends on
  // how many parts the entities need and is not fixed here.
  EXPECT_GT(failed, 0);
}

}  // namespace
