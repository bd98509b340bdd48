// The parameters document: every field round-trips, missing elements take
// the defaults, and the action table follows the caller's expected count.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "records/system/params.h"
#include "sysdoc_support.h"

namespace {

using ParamPtr = std::unique_ptr<parametro_reg, decltype(&std::free)>;

// An acoes_size of 0 asks for the whole action table, not for an empty one: the document then says
// 391.
std::string pack(const parametro_reg* p, int acoes_size = 0, int last_log_index = 0) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_parametros(&text, &len, p, acoes_size, last_log_index), 0);
  return take_text(text, len);
}

// acoes_size works both ways: it goes in as the number of actions the caller expects and comes out
// as the number the document states. The record is a single block, so one free releases it.
struct Unpacked {
  parametro_reg* p = nullptr;
  int rc;
  int acoes_size;
  int last_log_index = -1;
  explicit Unpacked(const std::string& doc, int expected = 0) : acoes_size(expected) {
    rc = desempacota_parametros(doc.c_str(), doc_len(doc), &p, &acoes_size, &last_log_index);
  }
  ~Unpacked() { std::free(p); }
};

// Builds a record that sets fields of each kind to telling values: negatives, unsigned maxima,
// fractions and texts that need escaping. It comes zeroed from calloc, which ends every text and
// lets tests compare whole records byte by byte. The caller frees it.
parametro_reg* full_params() {
  auto* p = static_cast<parametro_reg*>(std::calloc(1, sizeof(parametro_reg)));
  std::strcpy(p->interface_ext.if_name, "eth1");
  p->interface_ext.if_unit = -3;
  p->algs = 0xFFFFFFFFu;
  p->max_timestamp_tcp = 3600;
  p->num_ips_queues = 4;
  p->timeout_interface = 65535;
  p->suporte_pptp = 0;
  p->direcionado = -7;
  p->max_size_log = 200;
  // 12.5 is exact in binary and in decimal, so the trip through text cannot round it.
  p->max_size_eve = 12.5f;
  p->syn_flood_ativo = 1;
  std::strcpy(p->log_remoto_ent, "log server \xe9 & <main>");
  // The product wraps at 256, so entry 37 holds 259 - 256 = 3, and neighbouring entries differ.
  for (int i = 0; i < PARAM_N_ACOES; i++) p->acoes[i] = static_cast<vku8>(i * 7);
  std::strcpy(p->ip_remote_ctrl_3, "10.0.0.3");
  // A tab and a control character, both of which the document turns into spaces.
  std::strcpy(p->smtp_pwd, "s\tcr\x01t");
  p->smtp_port = 587;
  p->smtp_timeout = -1;
  p->smtp_auth = smtp_auth_cram_md5;
  p->smtp_start_tls = 1;
  std::strcpy(p->smtp_test_mail_body, "line one\nline two");
  // 3153600000 seconds do not fit a signed 32-bit number, so the field must travel at full width.
  // The L suffix keeps the product out of int arithmetic.
  p->top_report_interval = 86400L * 365 * 100;
  return p;
}

TEST(ParamsDoc, RoundTripKeepsEveryField) {
  ParamPtr p(full_params(), std::free);
  std::string doc = pack(p.get(), 0, 47);
  expect_sound_doc(doc);
  EXPECT_NE(doc.find("<max_size_log>200.000000</max_size_log>"), std::string::npos);
  EXPECT_NE(doc.find("<log_remoto_ent>log server &#xE9; &amp; &lt;main&gt;</log_remoto_ent>"), std::string::npos);
  EXPECT_NE(doc.find("<acoes_size>391</acoes_size>"), std::string::npos);
  EXPECT_NE(doc.find("\n    <algs>4294967295</algs>\n"), std::string::npos) << "indented, one element per line";
  Unpacked u(doc);
  ASSERT_EQ(u.rc, 0);
  EXPECT_EQ(u.acoes_size, 391);
  EXPECT_EQ(u.last_log_index, 47);
  // Control characters other than the line feed come back as spaces.
  std::strcpy(p->smtp_pwd, "s cr t");
  EXPECT_EQ(std::memcmp(u.p, p.get(), sizeof(parametro_reg)), 0);
  // The record read back holds spaces where the original held control characters, yet both pack to
  // the same text. The change is therefore made by the packer, and a second trip changes nothing.
  EXPECT_EQ(pack(u.p, 0, 47), doc);
}

TEST(ParamsDoc, EmptyAreaTakesTheDefaults) {
  Unpacked u("<data><parametro_reg/></data>");
  ASSERT_EQ(u.rc, 0);
  const parametro_reg& p = *u.p;
  EXPECT_EQ(p.interface_ext.if_name[0], '\0');
  EXPECT_EQ(p.interface_ext.if_unit, 0);
  EXPECT_EQ(p.num_ips_queues, 1u);
  EXPECT_EQ(p.max_timestamp_tcp, 900u);
  EXPECT_EQ(p.max_timestamp_udp, 600u);
  EXPECT_EQ(p.max_timestamp_fqdn, 600u);
  EXPECT_EQ(p.timeout_interface, 600);
  EXPECT_EQ(p.min_password, 6);
  EXPECT_EQ(p.max_num_sa_cl, 5);
  // Flags with the same default are checked by their sum: five that are on, then four that are
  // off.
  EXPECT_EQ(p.autentica_crypt + p.crypt_cl_ativa + p.suporte_ftp + p.suporte_pptp + p.keep_expired_rules, 5);
  EXPECT_EQ(p.permite_crypt + p.perfil_crypt + p.enable_dns_proxy + p.loga_syslog, 0);
  EXPECT_EQ(p.max_day_log + p.max_day_eve + p.max_day_stat, 3);
  EXPECT_EQ(p.max_size_stat, 200.0f);
  EXPECT_EQ(p.timeout, 6);
  EXPECT_EQ(p.conversor_ativo, 1);
  EXPECT_EQ(p.smtp_auth, smtp_auth_off);
  EXPECT_EQ(p.top_report_interval, 100);
  // With no count from the caller and none in the document, the actions stay 0.
  for (int i = 0; i < PARAM_N_ACOES; i++) ASSERT_EQ(p.acoes[i], 0) << i;
  EXPECT_EQ(u.acoes_size, 0);
  EXPECT_EQ(u.last_log_index, 0);
}

// The action table against the caller's expected count.
TEST(ParamsDoc, ActionTableFill) {
  ParamPtr p(full_params(), std::free);
  // 9 is neither 0 nor 1, the two values the reader may fill in, so copied bytes and filled ones
  // can be told apart.
  std::memset(p->acoes, 9, sizeof(p->acoes));
  std::string short_doc = pack(p.get(), 300);
  {
    // The caller expects the full table and the document brings 300 entries: those are copied, the
    // rest become 1, and acoes_size still reports 300.
    Unpacked u(short_doc, PARAM_N_ACOES);
    ASSERT_EQ(u.rc, 0);
    EXPECT_EQ(u.acoes_size, 300);
    for (int i = 0; i < PARAM_N_ACOES; i++) ASSERT_EQ(u.p->acoes[i], i < 300 ? 9 : 1) << i;
  }
  {
    Unpacked u(short_doc);  // no expectation: only the document's bytes
    for (int i = 0; i < PARAM_N_ACOES; i++) ASSERT_EQ(u.p->acoes[i], i < 300 ? 9 : 0) << i;
  }
  std::string full = pack(p.get(), 0);
  // Steps over the seven characters of the opening tag to the first character of the encoded
  // table.
  size_t from = full.find("<acoes>") + 7;
  // Base64 writes four characters for every three bytes or part of them: 391 bytes make 131
  // groups, or 524 characters.
  EXPECT_EQ(full.find("</acoes>") - from, 524u);
  // The first document loses the whole element, tags included. The second gets a character outside
  // the base64 alphabet. Both still state 391 entries.
  struct Case {
    const char* what;
    std::string doc;
  } broken[] = {
      {"missing", full.substr(0, from - 7) + full.substr(full.find("</acoes>") + 8)},
      {"malformed", full.substr(0, from) + "#" + full.substr(from + 1)},
  };
  for (const Case& c : broken) {
    Unpacked u(c.doc);
    ASSERT_EQ(u.rc, 0) << c.what;
    // With no usable table the reader falls back to 1 for every action except 319 and 320, which
    // are 0.
    for (int i = 0; i < PARAM_N_ACOES; i++) ASSERT_EQ(u.p->acoes[i], i == 319 || i == 320 ? 0 : 1) << c.what << i;
  }
}

TEST(ParamsDoc, TextsCutAndRefused) {
  ParamPtr p(full_params(), std::free);
  std::memset(p->interface_ext.if_name, 'e', sizeof(p->interface_ext.if_name));  // no terminator
  std::memset(p->user, 'u', sizeof(p->user));
  std::string doc = pack(p.get());
  expect_sound_doc(doc);
  {
    Unpacked u(doc);
    ASSERT_EQ(u.rc, 0);
    // The name is cut to leave room for its terminator, and the unit beside it is not disturbed.
    EXPECT_STREQ(u.p->interface_ext.if_name, "eeeeeeeeeeeee");
    EXPECT_EQ(u.p->interface_ext.if_unit, -3);
    EXPECT_EQ(std::string(u.p->user), std::string(14, 'u'));
  }
  // A text beyond Latin-1 fails the document; a missing one is empty.
  std::string bad = doc;
  // The packer wrote the empty mail text as the seven characters of a self-closed element, which
  // are swapped for a character above the Latin-1 range.
  bad.replace(bad.find("<mail/>"), 7, "<mail>&#x263A;</mail>");
  Unpacked u(bad);
  EXPECT_EQ(u.rc, -10);
  EXPECT_EQ(u.p, nullptr);
}

TEST(ParamsDoc, NullAndEmptyArguments) {
  char* text = reinterpret_cast<char*>(1);
  int len = 5;
  // A null record is nothing to pack and succeeds, but a null place for the text is refused.
  EXPECT_EQ(empacota_parametros(&text, &len, nullptr, 0, 0), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empacota_parametros(nullptr, &len, nullptr, 0, 0), -3);
  EXPECT_EQ(desempacota_parametros("<data/>", 7, nullptr, nullptr, nullptr), -3);
  // Empty input leaves the caller's pointer as it was.
  parametro_reg mine{};
  parametro_reg* p = &mine;
  EXPECT_EQ(desempacota_parametros(nullptr, 10, &p, nullptr, nullptr), 0);
  EXPECT_EQ(desempacota_parametros("<data/>", 0, &p, nullptr, nullptr), 0);
  // The single byte counted here is the terminator, so this too is empty input.
  EXPECT_EQ(desempacota_parametros("", 1, &p, nullptr, nullptr), 0);
  EXPECT_EQ(p, &mine);
  // Text that is present but does not parse does reset the pointer. The record it pointed to is a
  // local one, so nothing is lost.
  EXPECT_EQ(desempacota_parametros("<data>", 6, &p, nullptr, nullptr), -2);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
