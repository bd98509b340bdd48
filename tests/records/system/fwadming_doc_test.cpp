// The administration documents: the session record with its required
// elements read in order, the table and tag lists, the wizard setting, and
// the empty-input answer of every unpacker of these documents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "records/system/clfwallow.h"
#include "records/system/fwadmauth.h"
#include "records/system/fwadming.h"
#include "sysdoc_support.h"

namespace {

// Starting from all-zero bytes keeps string tails and unused fields known, because
// RoundTripAndNullRecord compares whole records with memcmp. The values press on what the text
// form must carry: negative numbers, 255, an unsigned 4000000000 above the signed 32-bit range,
// and a name with a Latin-1 byte and an ampersand.
sessao_def full_session() {
  sessao_def s;
  std::memset(&s, 0, sizeof s);
  s.timeout = 300;
  s.versao = 9;
  s.subversao = -2;
  s.release = 200;
  s.corr_level = 255;
  s.plataforma = -1;
  s.plataforma_hw = 7;
  s.flags1 = 3;
  s.fuso = -180;
  std::strcpy(s.nome, "fw-caf\xe9 & co");
  s.nivel = 2;
  s.flags2 = -128;
  s.ip_firewall = 16885952u;
  s.ip_cliente = 0xFFFFFFFFu;
  std::strcpy(s.ip_firewall_str, "2001:db8::1");
  std::strcpy(s.ip_cliente_str, "192.168.1.1");
  s.gui_date_required = 20260101;
  s.ipv6_enabled = 1;
  s.last_patch_applied = 4000000000u;
  // The last byte stays zero from the memset, so this is the longest string the array can hold.
  std::memset(s.hotfixes, 'h', sizeof s.hotfixes - 1);
  s.beta = 1;
  // The version has the top bit set: 0x8000000000000001 is 9223372036854775809, which a signed
  // 64-bit conversion on either side would spoil.
  s.platform = {VK_PLATFORM_BOX, 0, 0x8000000000000001ULL};
  s.language = 3;
  s.sys_type = 250;
  return s;
}

std::string pack_session(const sessao_def* s) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_sessao(&text, &len, s), 0);
  return take_text(text, len);
}

TEST(SessionDoc, RoundTripAndNullRecord) {
  sessao_def s = full_session();
  std::string doc = pack_session(&s);
  expect_sound_doc(doc);
  EXPECT_NE(doc.find("<release>200</release>"), std::string::npos);
  EXPECT_NE(doc.find("<platform_os>9223372036854775809</platform_os>"), std::string::npos);
  sessao_def back;
  // Filling with 0x5A makes a byte the reader fails to set show up in the memcmp below; a zeroed
  // target would hide it.
  std::memset(&back, 0x5A, sizeof back);
  ASSERT_EQ(desempacota_sessao(doc.c_str(), doc_len(doc), &back), 0);
  EXPECT_EQ(std::memcmp(&s, &back, sizeof s), 0);
  EXPECT_EQ(pack_session(&back), doc);
  // A null record is not an error for the packer: the document is still written, with an empty
  // element in it.
  std::string empty = pack_session(nullptr);
  expect_sound_doc(empty);
  EXPECT_NE(empty.find("<sessao/>"), std::string::npos);
}

TEST(SessionDoc, ReaderCases) {
  sessao_def s = full_session();
  const std::string doc = pack_session(&s);
  // The document cut down to the elements before `upto`, then `tail`.
  auto upto = [&](const char* elem, const std::string& tail) {
    // Both brackets are part of the search, so "ip_firewall" cannot match "ip_firewall_str". The
    // cut drops the closing tags as well, hence their return after the tail.
    return doc.substr(0, doc.find(std::string("<") + elem + ">")) + tail + "</sessao>\n</data>\n";
  };
  // The check runs whatever the return code, so the rows also pin what a failed read leaves in the
  // record.
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    std::function<void(const sessao_def&)> check;
  } cases[] = {
      {"older peer without the optional elements", upto("ipv6_enabled", ""), 0,
       [](const sessao_def& r) {
         // The last element before the cut is still read, while everything after it must come out
         // as 0 or empty in spite of the 0x5A fill.
         EXPECT_EQ(r.gui_date_required, 20260101u);
         EXPECT_EQ(r.ipv6_enabled, 0u);
         EXPECT_STREQ(r.hotfixes, "");
         EXPECT_EQ(r.platform.os_ver, 0u);
       }},
      {"no nivel", upto("nivel", ""), -5,
       [](const sessao_def& r) {
         // A missing required element gives -5, but the fields read before it keep their values
         // and the missing one is 0.
         EXPECT_EQ(r.timeout, 300);
         EXPECT_STREQ(r.nome, "fw-caf\xe9 & co");
         EXPECT_EQ(r.nivel, 0);
       }},
      {"bad fuso", upto("fuso", "<fuso>x</fuso>"), -2,
       [](const sessao_def& r) {
         // A fuso that is no number stops the read with -2, so nome, which comes later, stays
         // empty.
         EXPECT_EQ(r.flags1, 3);
         EXPECT_STREQ(r.nome, "");
       }},
      {"bad subversao is 0", upto("subversao", "<subversao>?</subversao>"), -5,
       [](const sessao_def& r) {
         // Unlike fuso, an unreadable subversao does not give -2. It becomes 0 and the read goes
         // on, to end with the -5 of an element lost in the cut.
         EXPECT_EQ(r.versao, 9);
         EXPECT_EQ(r.subversao, 0);
       }},
  };
  for (const Case& c : cases) {
    sessao_def r;
    std::memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(desempacota_sessao(c.doc.c_str(), doc_len(c.doc), &r), c.rc) << c.what;
    c.check(r);
  }
  EXPECT_EQ(desempacota_sessao(doc.c_str(), doc_len(doc), nullptr), -3);
  EXPECT_EQ(empacota_sessao(nullptr, nullptr, &s), -3);
}

TEST(TableListDoc, ListsRoundTripInOrder) {
  std::vector<fwadming_table_list> tables(97);
  for (int i = 0; i < 97; i++) {
    auto& t = tables[static_cast<size_t>(i)];
    std::memset(&t, 0, sizeof t);
    // Rows 0 to 94 belong to product 1 and the last two to product 7, so the order check on
    // area_94 and area_95 straddles the change of product.
    t.product_id = i < 95 ? 1 : 7;
    t.req_tag = static_cast<unsigned>(1000 + i);
    t.atu_tag = 4000000000u + static_cast<unsigned>(i);
    t.flags = static_cast<unsigned>(i % 4);
    std::snprintf(t.xml_conf_name, sizeof t.xml_conf_name, "area_%d", i);
  }
  // 63 characters and the zero left by the memset: the longest name the reader returns, as the cut
  // name in ReaderCases shows.
  std::memset(tables[96].xml_conf_name, 'x', 63);
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_fwadming_table_list(&text, &len, tables.data(), 97), 0);
  std::string doc = take_text(text, len);
  expect_sound_doc(doc);
  EXPECT_NE(doc.find("<n_tables>97</n_tables>"), std::string::npos);
  EXPECT_LT(doc.find("area_94"), doc.find("area_95"));
  fwadming_table_list* back = nullptr;
  int n = 0;
  ASSERT_EQ(desempacota_fwadming_table_list(doc.c_str(), doc_len(doc), &back, &n), 0);
  ASSERT_EQ(n, 97);
  // One memcmp over 97 rows needs the reader to return a contiguous array with its unused bytes
  // zeroed.
  EXPECT_EQ(std::memcmp(back, tables.data(), sizeof(fwadming_table_list) * 97), 0);
  std::free(back);

  fwadming_online_tag tags[2] = {{1, -5, 7, 4294967295u}, {3, 42, 0, 1}};
  ASSERT_EQ(empacota_fwadming_online_tag(&text, &len, tags, 2), 0);
  doc = take_text(text, len);
  expect_sound_doc(doc);
  fwadming_online_tag* tback = nullptr;
  ASSERT_EQ(desempacota_fwadming_online_tag(doc.c_str(), doc_len(doc), &tback, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::memcmp(tback, tags, sizeof tags), 0);
  std::free(tback);
  // The invalid pointer proves that packing zero tags succeeds and still overwrites the output
  // with null.
  text = reinterpret_cast<char*>(1);
  EXPECT_EQ(empacota_fwadming_online_tag(&text, &len, tags, 0), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(empacota_fwadming_online_tag(nullptr, &len, tags, 2), -3);
}

TEST(TableListDoc, ReaderCases) {
  const std::string row =
      "<table><product_id>1</product_id><xml_conf_name>%N</xml_conf_name><atu_tag>2</atu_tag>"
      "<req_tag>3</req_tag><flags>1</flags></table>";
  auto with_name = [&](const std::string& name) {
    std::string r = row;
    // replace returns a reference to the local string, but the deduced return type is a plain
    // string, so the caller gets a copy.
    return r.replace(r.find("%N"), 2, name);
  };
  // A row without a required element gives -6, a count above the rows -8 and a missing count -5. A
  // count of 0 is a success that ignores the row following it.
  struct Case {
    const char* what;
    std::string body;
    int rc, n;
  } cases[] = {
      {"long name cut", "<n_tables>1</n_tables>" + with_name(std::string(70, 'n')), 0, 1},
      {"row without atu_tag",
       "<n_tables>1</n_tables><table><product_id>1</product_id><xml_conf_name>a"
       "</xml_conf_name><req_tag>3</req_tag><flags>1</flags></table>",
       -6, 0},
      {"count beyond the rows", "<n_tables>2147483647</n_tables>" + with_name("a"), -8, 0},
      {"no count", with_name("a"), -5, 0},
      {"zero count", "<n_tables>0</n_tables>" + with_name("a"), 0, 0},
  };
  for (const Case& c : cases) {
    std::string doc = "<data><fwadming_table_list>" + c.body + "</fwadming_table_list></data>";
    // Neither start value may survive: a failed read has to set the pointer to null and the count
    // to 0, and the free below relies on it.
    fwadming_table_list* t = reinterpret_cast<fwadming_table_list*>(1);
    int n = -1;
    EXPECT_EQ(desempacota_fwadming_table_list(doc.c_str(), doc_len(doc), &t, &n), c.rc) << c.what;
    EXPECT_EQ(n, c.n) << c.what;
    EXPECT_EQ(t != nullptr, c.n > 0) << c.what;
    if (c.n > 0) {
      // The only case that returns a row is the 70-character name, so the cut to 63 can be checked
      // here without looking at the case.
      EXPECT_EQ(std::strlen(t->xml_conf_name), 63u);
    }
    std::free(t);
  }
}

TEST(WizardDoc, ValueAndMissingElement) {
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_wizard_conf(&text, &len, -7), 0);
  std::string doc = take_text(text, len);
  expect_sound_doc(doc);
  int conf = 0;
  ASSERT_EQ(desempacota_wizard_conf(doc.c_str(), doc_len(doc), &conf), 0);
  EXPECT_EQ(conf, -7);
  // A value other than 0 shows that the reader clears the result even when the element is missing.
  conf = 9;
  EXPECT_EQ(desempacota_wizard_conf("<data><x>1</x></data>", 21, &conf), -5);
  EXPECT_EQ(conf, 0);
  EXPECT_EQ(empacota_wizard_conf(nullptr, &len, 1), -3);
  EXPECT_EQ(desempacota_wizard_conf(doc.c_str(), doc_len(doc), nullptr), -3);
}

// What each unpacker of these documents answers to no input and to an
// empty text: the answers differ by document, as their callers expect.
TEST(AdminDocs, EmptyInputAnswers) {
  struct Case {
    const char* what;
    std::function<int(const char*, int)> unpack;
    // Expected codes for a null pointer, for an empty string of length 0, and for a text whose
    // first byte is zero although its length is not.
    int null_rc, empty_rc, nul_rc;
  } cases[] = {
      {"session",
       [](const char* t, int l) {
         sessao_def s{};
         s.timeout = 5;
         int rc = desempacota_sessao(t, l, &s);
         // 99 is no code of the reader; it marks a success that changed the timeout set above.
         return rc == 0 && s.timeout != 5 ? 99 : rc;  // untouched
       },
       0, 0, 0},
      {"table list",
       [](const char* t, int l) {
         fwadming_table_list* p = nullptr;
         int n = 0;
         int rc = desempacota_fwadming_table_list(t, l, &p, &n);
         std::free(p);
         return rc;
       },
       0, 0, -2},
      {"online tags",
       [](const char* t, int l) {
         fwadming_online_tag* p = nullptr;
         int n = 0;
         int rc = desempacota_fwadming_online_tag(t, l, &p, &n);
         std::free(p);
         return rc;
       },
       0, 0, -2},
      {"wizard",
       [](const char* t, int l) {
         int c = 0;
         return desempacota_wizard_conf(t, l, &c);
       },
       -3, -2, -2},
      {"quota items",
       [](const char* t, int l) {
         clfwallow_list_item* p = nullptr;
         int n = 0;
         int rc = desempacota_quota_list_items(t, l, &p, &n);
         std::free(p);
         return rc;
       },
       -3, -3, -2},
      {"quota reset",
       [](const char* t, int l) {
         vku64 q;
         vku32 u, w;
         return desempacota_quota_reset_pars(t, l, &q, &u, &w);
       },
       -3, -3, -2},
      {"external agents",
       [](const char* t, int l) {
         fwadmauth_ea* c = nullptr;
         int rc = desempacota_admusers_ea_conf(t, l, &c);
         // Worked out before the release, since the configuration cannot be read afterwards.
         // Success must come with an allocated but empty configuration.
         bool empty = c != nullptr && c->access.first == nullptr && c->enable == 0;
         libera_admusers_ea_conf(c);
         return rc == 0 && !empty ? 99 : rc;
       },
       0, 0, 0},
      {"X.509",
       [](const char* t, int l) {
         fwadmauth_x509* c = nullptr;
         int rc = desempacota_admusers_x509_conf(t, l, &c);
         libera_admusers_x509_conf(c);
         return rc;
       },
       -3, -3, -3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.unpack(nullptr, 0), c.null_rc) << c.what;
    EXPECT_EQ(c.unpack("", 0), c.empty_rc) << c.what;
    // The length is given by hand, one zero byte and seven characters, because strlen would stop
    // at 0.
    EXPECT_EQ(c.unpack("\0<data/>", 8), c.nul_rc) << c.what;
  }
}

}  // namespace
