// The SNMP settings, NTP server and time-zone documents: round trips, the
// readers' edge cases over small documents, and the limits of the user
// table.
#include "records/system/vksnmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sysdoc_support.h"

namespace {

// Takes the SNMP settings, the NTP server and the time zone through their writers and readers, and
// pins down the return codes on small hand-built documents. sample fills a settings struct with a
// chosen number of users and pack turns it into text. users_doc writes such text directly, so the
// reader can also be given a user count it must refuse. Outputs mostly hold known content before a
// read, which shows whether the reader replaced, cleared or kept it.
vk_snmp_t sample(int nusers) {
  vk_snmp_t s{};
  std::strcpy(s.rocomm, "public");
  std::strcpy(s.rwcomm, "pri&vate");
  // A byte above ASCII and markup characters, so the document is sound only if the writer escapes
  // them.
  std::strcpy(s.description, "caf\xe9 <firewall>");
  std::strcpy(s.local, "rack 4");
  // nusers must not exceed VKSNMP_MAX_USERS, as nothing here checks it. Even users get read-only
  // and odd ones read-write permission, and entries from nusers on stay zero for the later memcmp.
  for (int i = 0; i < nusers; i++) {
    vk_snmp_user_t& u = s.users[i];
    std::snprintf(u.name, sizeof u.name, "user%d", i);
    u.permission = i % 2 ? VKSNMP_RW : VKSNMP_RO;
    u.type = VKSNMP_PRIV;
    u.auth = VKSNMP_SHA;
    std::strcpy(u.auth_pass, "authsecret");
    u.priv = VKSNMP_AES;
    std::strcpy(u.priv_pass, "privsecret");
    std::strcpy(u.subtree, ".1.3.6.1.2.1");
  }
  s.nusers = nusers;
  return s;
}

std::string pack(const vk_snmp_t& s) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_snmp(&text, &len, &s), 0);
  return take_text(text, len);
}

std::string users_doc(int n) {
  std::string d = "<data><SNMP><read>r</read>";
  for (int i = 0; i < n; i++)
    d += "<user><name>u" + std::to_string(i) +
         "</name><permission>1</permission><type>2</type><auth>1</auth><authpass>a</authpass><priv>1</priv>"
         "<privpass>p</privpass><subtree>.1</subtree></user>";
  return d + "</SNMP></data>";
}

TEST(SnmpDoc, RoundTripIsStableAndSound) {
  // No users, a few, and a full table.
  for (int n : {0, 2, VKSNMP_MAX_USERS}) {
    vk_snmp_t s = sample(n);
    std::string doc = pack(s);
    expect_sound_doc(doc);
    EXPECT_EQ(n > 0, doc.find("<user>") != std::string::npos) << doc;
    vk_snmp_t back;
    // Filled with a non-zero pattern, so the memcmp below passes only if the reader sets the whole
    // struct, including unused user entries and the bytes behind each text.
    std::memset(&back, 0x55, sizeof back);
    ASSERT_EQ(desempacota_snmp(doc.c_str(), doc_len(doc), &back), 0) << doc;
    EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0) << doc;
    EXPECT_EQ(pack(back), doc);
  }
}

TEST(SnmpDoc, ReaderEdgeCases) {
  const std::string long_comm(70, 'c');
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    int nusers;
    const char* read6;
    // Null stands for the 70-character community, of which the first 63 characters are expected.
    const char* read;
  } cases[] = {
      {"communities without users", "<data><SNMP><read>r</read><read6>r6</read6></SNMP></data>", 0, 0, "r6", "r"},
      {"missing IPv6 communities zero their fields", "<data><SNMP><read>r</read></SNMP></data>", 0, 0, "", "r"},
      {"a 70-character community is cut", "<data><SNMP><read>" + long_comm + "</read></SNMP></data>", 0, 0, "",
       nullptr},
      {"20 users", users_doc(20), 0, 20, "", "r"},
      {"21 users are refused before any is read", users_doc(21), -2, 0, "", ""},
      {"a user without its subtree",
       "<data><SNMP><user><name>u</name><permission>1</permission><type>2</type><auth>1</auth>"
       "<authpass>a</authpass><priv>1</priv><privpass>p</privpass></user></SNMP></data>",
       -6, 0, "", ""},
      {"a community beyond Latin-1", "<data><SNMP><read>&#x263A;</read></SNMP></data>", -10, 0, "", ""},
      {"not a document", "<data><SNMP>", -2, 0, "", ""},
  };
  for (const Case& c : cases) {
    // Starts with three users and both communities set, so a count of 0 after a refusal, or an
    // empty rwcomm after a success, is the reader's doing.
    vk_snmp_t s = sample(3);
    EXPECT_EQ(desempacota_snmp(c.doc.c_str(), doc_len(c.doc), &s), c.rc) << c.what;
    EXPECT_EQ(s.nusers, c.nusers) << c.what;
    // After a refusal only the return code and the user count are compared; the expected texts in
    // those rows are not looked at.
    if (c.rc != 0) continue;
    EXPECT_STREQ(s.rocomm6, c.read6) << c.what;
    EXPECT_STREQ(s.rwcomm, "") << c.what;
    if (c.read != nullptr) {
      EXPECT_STREQ(s.rocomm, c.read) << c.what;
    } else {
      EXPECT_EQ(std::string(s.rocomm), long_comm.substr(0, 63)) << c.what;
    }
  }
  vk_snmp_t s{};
  EXPECT_EQ(desempacota_snmp(nullptr, 0, &s), -3);
  // An empty text counts as a document that does not parse, -2, whereas a null pointer is an
  // argument error, -3.
  EXPECT_EQ(desempacota_snmp("", 0, &s), -2);
  EXPECT_EQ(desempacota_snmp("<data/>", 7, nullptr), -3);
}

TEST(SnmpDoc, PackerRefusesUserCountsOutsideTheTable) {
  char* text = nullptr;
  int len = 0;
  // Null settings are not an error: the packer succeeds and produces no text. A bad count or a
  // missing output pointer gives -3.
  EXPECT_EQ(empacota_snmp(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  for (int n : {-1, VKSNMP_MAX_USERS + 1}) {
    vk_snmp_t s = sample(2);
    // The count is changed only after sample has filled two users, so sample itself is never asked
    // to fill more than the table holds.
    s.nusers = n;
    EXPECT_EQ(empacota_snmp(&text, &len, &s), -3) << n;
    EXPECT_EQ(text, nullptr);
  }
  vk_snmp_t s = sample(0);
  EXPECT_EQ(empacota_snmp(nullptr, &len, &s), -3);
  EXPECT_EQ(empacota_snmp(&text, nullptr, &s), -3);
}

TEST(NtpTimezoneDocs, RoundTripAndEdgeCases) {
  char server[VKSNMP_FIELD_SIZE] = "ntp.example.net";
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_NTP(&text, &len, server), 0);
  std::string ntp = take_text(text, len);
  expect_sound_doc(ntp);
  char back[VKSNMP_FIELD_SIZE];
  std::memset(back, 'x', sizeof back);
  ASSERT_EQ(desempacota_NTP(ntp.c_str(), doc_len(ntp), back), 0);
  // Compares the whole field and not just the text: back was full of 'x', so the reader must also
  // have zeroed the bytes behind the name.
  EXPECT_EQ(std::memcmp(back, server, sizeof back), 0) << "the same 60 bytes";

  ASSERT_EQ(empacota_timezone(&text, &len, "America/Sao_Paulo"), 0);
  std::string tz = take_text(text, len);
  expect_sound_doc(tz);
  ASSERT_EQ(desempacota_timezone(tz.c_str(), doc_len(tz), back), 0);
  EXPECT_STREQ(back, "America/Sao_Paulo");

  // A field of 60 non-zero bytes comes back terminated.
  char full[VKSNMP_FIELD_SIZE];
  std::memset(full, 'n', sizeof full);
  ASSERT_EQ(empacota_NTP(&text, &len, full), 0);
  std::string ntp_full = take_text(text, len);
  ASSERT_EQ(desempacota_NTP(ntp_full.c_str(), doc_len(ntp_full), back), 0);
  EXPECT_EQ(back[VKSNMP_FIELD_SIZE - 1], '\0');
  EXPECT_EQ(std::string(back), std::string(VKSNMP_FIELD_SIZE - 1, 'n'));

  using Unpack = int (*)(const char*, int, char*);
  struct Case {
    const char* what;
    Unpack unpack;
    std::string doc;
    // A negative len means the size of doc. The empty time-zone case passes 0 with a non-empty
    // text, which shows that the length alone decides what is empty.
    int len;
    int rc;
    // Empty input or a missing element succeeds and empties the field, while a value or document
    // that is refused leaves it as it was.
    const char* field;  // NULL: left as given ("given")
  } cases[] = {
      {"empty NTP input", desempacota_NTP, "", 0, 0, ""},
      {"empty time-zone input", desempacota_timezone, "<data/>", 0, 0, ""},
      {"missing NTP element", desempacota_NTP, "<data/>", -1, 0, ""},
      {"missing time-zone element", desempacota_timezone, "<data/>", -1, 0, ""},
      {"bad Base64", desempacota_NTP, "<data><NTP>a b</NTP></data>", -1, -2, nullptr},
      {"zone beyond Latin-1", desempacota_timezone, "<data><timezone>&#x263A;</timezone></data>", -1, -10, nullptr},
      {"not a document", desempacota_NTP, "<data>", -1, -2, nullptr},
      {"a first NUL byte is parsed", desempacota_timezone, std::string("\0x", 2), -1, -2, nullptr},
  };
  for (const Case& c : cases) {
    char field[VKSNMP_FIELD_SIZE] = "given";
    int l = c.len < 0 ? doc_len(c.doc) : c.len;
    EXPECT_EQ(c.unpack(c.doc.c_str(), l, field), c.rc) << c.what;
    EXPECT_STREQ(field, c.field != nullptr ? c.field : "given") << c.what;
  }
  EXPECT_EQ(empacota_NTP(&text, &len, nullptr), 0);
  // text still holds the address take_text released, so a null here means the writer reset it even
  // though it had nothing to write.
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(empacota_timezone(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(empacota_timezone(nullptr, &len, "UTC"), -3);
}

}  // namespace
