// The SMTP context document: full contexts round trip and pass xmllint, the
// defaults of sparse documents, the relay buffer's bounds, the anti-spam
// thresholds, the rule counts against the lists, and failures that hand
// back nothing (LeakSanitizer sees anything left behind).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mail_support.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/proxies/smtp_doc.h"
#include "support/recfixtures.h"
#include "support/testroot.h"

namespace {

// The list stays with the caller: the tests free it with libera_smtp after packing. A null first
// is an empty list and still gives a document.
std::string pack(const contexto_smtp* first) { return pack_list(empacota_smtp, first); }
using Unpacked = UnpackedList<contexto_smtp, desempacota_smtp, libera_smtp>;

// Links n records through prox, working from the last index to the first so that each new record
// can become the head. The finished list therefore runs in index order: chain(3, fill_rule) gives
// rule0, rule1, rule2. With n of 0 the result is nullptr.
template <typename T>
T* chain(int n, void (*fill)(T*, int)) {
  T* head = nullptr;
  for (int i = n - 1; i >= 0; i--) {
    T* r = new_rec<T>();
    fill(r, i);
    r->prox = head;
    head = r;
  }
  return head;
}

void fill_rule(regra_smtp* r, int i) {
  std::snprintf(r->nome, sizeof(r->nome), "rule%d", i);
  r->campo1 = 1;
  r->forma1 = -2;
  std::strcpy(r->string1, "viagra");
  r->campo2 = 2;
  std::strcpy(r->string2, "b");
  r->campo3 = 3;
  r->forma3 = 4;
  r->operacao = static_cast<vki8>(i);
  r->acao = -1;
  r->evento = 2;
  std::strcpy(r->e_mail, "rule@example.com");
}
// The reader gives 1 to an absent evento or notifica_emissor, so the zeros here come back as zeros
// only when the writer really puts both elements out.
void fill_attach(regra_attach* a, int i) {
  std::snprintf(a->nome, sizeof(a->nome), "att%d", i);
  std::strcpy(a->type, "application");
  std::strcpy(a->subtype, "x-msdownload");
  a->acao = 1;
  a->forma = 2;
  a->evento = 0;
  std::strcpy(a->string, ".exe");
  a->notifica_emissor = 0;
  a->v_remove = 200;
}
void fill_dns(regra_rev_dns* d, int i) {
  std::snprintf(d->nome, sizeof(d->nome), "dns%d", i);
  d->forma = 1;
  std::strcpy(d->string, "dyn.example.net");
  d->check_alias = 1;
  d->acao = -3;
  d->evento = 0;
}

// A context with every part: slot 3 in use, two relay names, rules of each
// kind, an antivirus host and anti-spam settings (from context 1 on).
contexto_smtp* make_ctx(int i) {
  auto* c = new_rec<contexto_smtp>();
  std::snprintf(c->nome, sizeof(c->nome), "ctx%d", i);
  c->id = static_cast<vku16>(10 + i);
  c->n_procs = 5;
  // Above 2147483647, so the value survives only if it never passes through a signed 32-bit number
  // on its way out or back.
  c->max_msg = 4000000000u;
  c->dns = -1;
  c->factory_rbl = 3;
  // Only slot 3 is filled. The slots are an array, not a list, so the position itself is data and
  // the empty neighbours must come back empty.
  c->user_rbl[3] = {1, "zen.example.org", "http://example.org/rbl", "zen"};
  c->timeout_data_end = 900;
  c->acao_dns = -5;
  std::strcpy(c->e_mail, "postmaster@example.com");
  c->relay_domains = make_list({"example.com", "example.org"});
  // relay_domains is a run of NUL-terminated names closed by an empty one: 12 + 12 + 1 = 25 bytes
  // here. relay_size has to describe that same buffer, because the tests use it as the bound for
  // reading and filling.
  c->relay_size = static_cast<vku16>(ent_list_size(c->relay_domains));
  c->regras = chain(3, fill_rule);
  c->n_regras = 3;
  c->attachs = chain(2, fill_attach);
  c->n_attachs = 2;
  c->rev_dns = chain(1, fill_dns);
  c->n_rev_dns = 1;
  std::strcpy(c->virus.name, "antivirus");
  c->virus.type = ENT_HOST;
  std::strcpy(c->virus.u.net.ip, "10.0.0.5");
  if (i > 0) {
    c->junkg = new_rec<junkg_t>();
    std::strcpy(c->junkg->entity, "spamd");
    c->junkg->algorithm = -1;
    c->junkg->thresholds[0] = 12.5;
    c->junkg->thresholds[1] = 90;
    c->junkg->actions[2] = 3;
    std::strcpy(c->junkg->subject[1], "[SPAM?]");
    std::strcpy(c->junkg->copymail, "copy@example.com");
    std::strcpy(c->junkg->trainlink, "https://fw/train");
    std::strcpy(c->junkg->html.msg, "html message");
    std::strcpy(c->junkg->text.ham_text, "ham");
  }
  c->flags = 0x80000001u;
  return c;
}

contexto_smtp* make_ctxs(int n) {
  contexto_smtp* head = nullptr;
  for (int i = n - 1; i >= 0; i--) {
    contexto_smtp* c = make_ctx(i);
    c->prox = head;
    head = c;
  }
  return head;
}

std::string item(const std::string& inner) {
  return "<data><smtps><smtp><nome>c</nome><id>1</id>" + inner + "</smtp><n_smtp>1</n_smtp></smtps></data>";
}
// The nested form used for rule lists, relay names and the agent: the named element carries a
// version and, under xml_data, a complete document with its own data root.
std::string embedded(const std::string& name, const std::string& data) {
  return "<" + name + "><xml_version>1.0</xml_version><xml_data><data>" + data + "</data></xml_data></" + name + ">";
}

TEST(SmtpDoc, FullContextsRoundTrip) {
  contexto_smtp* in = make_ctxs(3);
  std::string doc = pack(in);
  // Freed before the text is read back, so the new records cannot lean on the old ones' memory.
  libera_smtp(in);
  expect_valid_ascii(doc);
  std::string count;
  ASSERT_EQ(run_tool({"xmllint", "--xpath", "count(//smtp[1]/user_rbls/user_rbl)", "-"}, &count, &doc), 0);
  // Strips the trailing newline of the tool's output: in 20 plus a newline the last other
  // character is at index 1, so two characters stay. For empty output npos + 1 wraps to 0 and the
  // result is empty.
  EXPECT_EQ(count.substr(0, count.find_last_not_of("\n") + 1), "20");
  Unpacked u(doc);
  ASSERT_EQ(u.rc, 0);
  const contexto_smtp* c = u.head->prox;
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->nome, "ctx1");
  EXPECT_EQ(c->max_msg, 4000000000u);
  EXPECT_EQ(c->user_rbl[3].ativo, 1);
  EXPECT_STREQ(c->user_rbl[3].nome, "zen");
  EXPECT_EQ(c->user_rbl[2].zona[0], '\0');
  EXPECT_EQ(c->relay_size, ent_list_size(c->relay_domains));
  EXPECT_EQ(std::memcmp(c->relay_domains, "example.com\0example.org\0", 25), 0);
  EXPECT_EQ(c->n_regras, 3);
  EXPECT_EQ(c->regras->prox->prox->operacao, 2);
  EXPECT_EQ(c->regras->forma1, -2);
  EXPECT_EQ(c->attachs->prox->v_remove, 200);
  EXPECT_EQ(c->attachs->evento, 0);
  EXPECT_EQ(c->rev_dns->acao, -3);
  EXPECT_STREQ(c->virus.u.net.ip, "10.0.0.5");
  ASSERT_NE(c->junkg, nullptr);
  EXPECT_EQ(c->junkg->thresholds[0], 12.5);
  EXPECT_STREQ(c->junkg->text.ham_text, "ham");
  EXPECT_EQ(u.head->junkg, nullptr);
  EXPECT_EQ(c->flags, 0x80000001u);
  // Writing the read records again must give the same text, which also covers the fields not
  // compared above one by one.
  EXPECT_EQ(pack(u.head), doc);
}

TEST(SmtpDoc, EmptyListAndUnsetAgent) {
  std::string doc = pack(nullptr);
  EXPECT_NE(doc.find("<smtps><n_smtp>0</n_smtp></smtps>"), std::string::npos) << doc;
  Unpacked u(doc);
  EXPECT_EQ(u.rc, 0);
  EXPECT_EQ(u.head, nullptr);

  // An unset agent is an entity document without entities; nothing to read
  // back, and no rule element for a count of 0 or an empty list.
  contexto_smtp* c = make_ctx(0);
  Entity zero{};
  libera_entity_parts(&c->virus);
  c->virus = zero;
  // The three lists stay attached while their counts go to 0, so the count alone keeps the rules
  // out of the document. libera_smtp still has to free the lists in full.
  c->n_regras = 0;
  c->n_attachs = 0;
  c->n_rev_dns = 0;
  doc = pack(c);
  libera_smtp(c);
  EXPECT_NE(doc.find("<Entities><n_entity>0</n_entity></Entities>"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("<regras>"), std::string::npos);
  EXPECT_EQ(doc.find("<attachs>"), std::string::npos);
  EXPECT_EQ(doc.find("<rev_dns>"), std::string::npos);
  Unpacked v(doc);
  ASSERT_EQ(v.rc, 0);
  EXPECT_EQ(std::memcmp(&v.head->virus, &zero, sizeof(zero)), 0);
  EXPECT_EQ(v.head->regras, nullptr);
  EXPECT_EQ(v.head->n_regras, 0);
}

// The record's count decides how many rules travel, never more than the
// list holds: the document stays readable by its own reader.
TEST(SmtpDoc, RuleCountMeetsTheList) {
  // The list holds three rules. A count of 5 must come down to 3, and a count of 2 leaves the
  // third rule out of the document though it is still freed with the record.
  for (vku16 n : {5, 2}) {
    contexto_smtp* c = make_ctx(0);
    c->n_regras = n;
    std::string doc = pack(c);
    libera_smtp(c);
    Unpacked u(doc);
    ASSERT_EQ(u.rc, 0) << doc;
    int got = 0;
    for (const regra_smtp* r = u.head->regras; r != nullptr; r = r->prox) got++;
    EXPECT_EQ(got, n < 3 ? n : 3);
    EXPECT_EQ(u.head->n_regras, got);
    EXPECT_EQ(pack(u.head), doc);
  }
}

// A value outside 0 to 100 becomes 0 and is not pulled to the nearest limit: 150 gives 0, not 100.
// Both limits themselves are kept.
TEST(SmtpDoc, ThresholdsArePercentages) {
  struct Case {
    double value;
    double back;
  } cases[] = {{150, 0}, {-1, 0}, {100, 100}, {0, 0}};
  for (const Case& t : cases) {
    contexto_smtp* c = make_ctx(1);
    c->junkg->thresholds[1] = t.value;
    std::string doc = pack(c);
    libera_smtp(c);
    Unpacked u(doc);
    ASSERT_EQ(u.rc, 0);
    EXPECT_EQ(u.head->junkg->thresholds[1], t.back) << t.value;
    // Read from a document as someone else wrote it.
    std::string raw = item("<n_junkg>1</n_junkg><junkg><threshold0>" + std::to_string(t.value) +
                           "</threshold0><copymail>a</copymail><trainlink>b</trainlink></junkg>");
    // std::to_string writes 150 as 150.000000. copymail is supplied since a junkg without it fails
    // with -6, as FailuresHandBackNothing shows.
    Unpacked r(raw);
    ASSERT_EQ(r.rc, 0) << raw;
    EXPECT_EQ(r.head->junkg->thresholds[0], t.back) << raw;
  }
}

// A name is kept only if it fits with its terminator and one more byte remains for the empty name
// that closes the list. Both names take 10 bytes: size 21 holds both, size 20 has no closing byte
// after the second and drops it, and size 10 cannot even keep the first. Unused space reads as
// zeros, and relay_size stays as given.
TEST(SmtpDoc, RelayNamesKeepTheFinalEmptyName) {
  struct Case {
    int size;
    std::string want;
  } cases[] = {
      {21, std::string("abcdefghi\0jklmnopqr\0", 21)},
      {20, std::string("abcdefghi\0", 10) + std::string(10, '\0')},
      {10, std::string(10, '\0')},
  };
  for (const Case& c : cases) {
    std::string raw = item(embedded("relay_domains", "<relay_size>" + std::to_string(c.size) +
                                                         "</relay_size><relay_domain>abcdefghi</relay_domain>"
                                                         "<relay_domain>jklmnopqr</relay_domain>"
                                                         "<n_relay_domain>2</n_relay_domain>"));
    Unpacked u(raw);
    ASSERT_EQ(u.rc, 0) << raw;
    ASSERT_EQ(u.head->relay_size, c.size);
    EXPECT_EQ(std::string(u.head->relay_domains, u.head->relay_size), c.want) << c.size;
    // The writer takes the same names the reader keeps.
    Unpacked again(pack(u.head));
    ASSERT_EQ(again.rc, 0);
    EXPECT_EQ(std::string(again.head->relay_domains, again.head->relay_size), c.want);
  }
  // A buffer whose last name runs to its end is never read past it.
  auto* c = make_ctx(0);
  // Overwrites every NUL inside relay_size, the closing one too. A writer that searched for a
  // terminator without that bound would leave the buffer; bounded, it finds no complete name and
  // writes 0.
  std::memset(c->relay_domains, 'x', c->relay_size);
  std::string doc = pack(c);
  libera_smtp(c);
  EXPECT_NE(doc.find("<n_relay_domain>0</n_relay_domain>"), std::string::npos);
}

TEST(SmtpDoc, SparseDocumentsTakeTheirDefaults) {
  // operacao, acao and evento are left out of this rule. The reader fills operacao with 1 and
  // evento with 0, whereas the two kinds of rule below take 1 for an absent evento.
  const std::string rules =
      embedded("regras",
               "<n_regras>1</n_regras><regra><nome>r</nome><campo1>1</campo1><forma1>1</forma1><string1>s</string1>"
               "<campo2>1</campo2><forma2>1</forma2><string2>s</string2><campo3>1</campo3><forma3>1</forma3>"
               "<string3>s</string3></regra>");
  const std::string attachs =
      embedded("attachs",
               "<n_attachs>1</n_attachs><attach><type>t</type><subtype>s</subtype><acao>1</acao><operacao>1</operacao>"
               "<forma>1</forma><string>x</string><envia_adm>0</envia_adm><v_remove>1</v_remove></attach>");
  const std::string dns = embedded("rev_dns",
                                   "<n_rev_dns>1</n_rev_dns><regra><nome>d</nome><forma>1</forma><string>x</string>"
                                   "<check_alias>0</check_alias><acao>1</acao></regra>");
  Unpacked u(item(rules + attachs + dns));
  ASSERT_EQ(u.rc, 0);
  const contexto_smtp* c = u.head;
  EXPECT_EQ(c->n_procs, 20);
  EXPECT_EQ(c->timeout_inicial, 300);
  EXPECT_EQ(c->timeout_data, 120);
  EXPECT_EQ(c->timeout_data_end, 600);
  EXPECT_EQ(c->timeout_recv, 300);
  EXPECT_EQ(c->relay_domains, nullptr);
  EXPECT_EQ(c->junkg, nullptr);
  EXPECT_EQ(c->user_rbl[0].ativo, 0);
  ASSERT_NE(c->regras, nullptr);
  EXPECT_EQ(c->regras->operacao, 1);
  EXPECT_EQ(c->regras->evento, 0);
  ASSERT_NE(c->attachs, nullptr);
  EXPECT_EQ(c->attachs->evento, 1);
  EXPECT_EQ(c->attachs->notifica_emissor, 1);
  EXPECT_EQ(c->attachs->nome[0], '\0');
  ASSERT_NE(c->rev_dns, nullptr);
  EXPECT_EQ(c->rev_dns->evento, 1);
  EXPECT_EQ(c->n_regras + c->n_attachs + c->n_rev_dns, 3);
}

// Any part that fails fails the whole list, and the caller holds nothing.
TEST(SmtpDoc, FailuresHandBackNothing) {
  // A complete context ahead of the failing one: by then the reader already holds a finished
  // record, which it has to release before it returns the error.
  const std::string good = "<smtp><nome>a</nome><id>1</id></smtp>";
  const std::string rbl =
      "<user_rbls>" + embedded("user_rbl", "<user_rbl><zona>z</zona><url>u</url></user_rbl>") + "</user_rbls>";
  struct Case {
    std::string inner;
    int rc;
  } cases[] = {
      {"<n_junkg>1</n_junkg><junkg><trainlink>b</trainlink></junkg>", -6},
      {"<n_junkg>1</n_junkg>", -6},
      {rbl, -5},
      {embedded("regras", "<n_regras>2</n_regras><regra><nome>r</nome></regra>"), -8},
      {embedded("relay_domains", "<relay_size>9</relay_size><n_relay_domain>1</n_relay_domain>"), -5},
      {embedded("virus",
                "<Entities><n_entity>1</n_entity><entity><name>v</name><type>1</type><flags>0</flags>"
                "</entity></Entities>"),
       -6},
  };
  for (const Case& c : cases) {
    std::string doc = "<data><smtps>" + good + "<smtp><nome>b</nome><id>2</id>" + c.inner +
                      "</smtp><n_smtp>2</n_smtp></smtps></data>";
    Unpacked u(doc);
    EXPECT_EQ(u.rc, c.rc) << doc;
    EXPECT_EQ(u.head, nullptr);
  }
  // An n_junkg of 0 means no settings, whatever stands beside it.
  Unpacked none(item("<n_junkg>0</n_junkg><junkg><trainlink>b</trainlink></junkg>"));
  // The same block fails with -6 in the first case above, where n_junkg is 1; with 0 it is not
  // read.
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.head->junkg, nullptr);
}

// Each sub-reader names itself when its text does not parse.
TEST(SmtpDoc, SubReadersReportTheirParseErrors) {
  const std::string bad = "<data><x></data>";
  const int len = static_cast<int>(bad.size());
  struct Case {
    const char* name;
    // The lambdas capture nothing and so convert to plain function pointers; each supplies the
    // output variables its reader's signature asks for, which lets one loop drive five readers.
    int (*run)(const std::string&, int);
  } cases[] = {
      {"desempacota_smtp_rbl",
       [](const std::string& t, int l) {
         user_rbl_def slot{};
         return desempacota_smtp_rbl(t.c_str(), l, &slot);
       }},
      {"desempacota_smtp_relay",
       [](const std::string& t, int l) {
         char* buf = nullptr;
         vku16 n = 0;
         return desempacota_smtp_relay(t.c_str(), l, &buf, &n);
       }},
      {"desempacota_smtp_rules",
       [](const std::string& t, int l) {
         regra_smtp* r = nullptr;
         vku16 n = 0;
         return desempacota_smtp_rules(t.c_str(), l, &r, &n);
       }},
      {"desempacota_smtp_dns",
       [](const std::string& t, int l) {
         regra_rev_dns* r = nullptr;
         vku16 n = 0;
         return desempacota_smtp_dns(t.c_str(), l, &r, &n);
       }},
      {"desempacota_attach",
       [](const std::string& t, int l) {
         regra_attach* r = nullptr;
         vku16 n = 0;
         return desempacota_attach(t.c_str(), l, &r, &n);
       }},
  };
  for (const Case& c : cases) {
    // The readers report on standard output. Capture has to be closed by GetCapturedStdout before
    // the next turn starts another, since gtest allows one at a time.
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.run(bad, len), -2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string("xml error on ") + c.name + ", line "), std::string::npos) << out;
    // Empty text is no document and no error.
    EXPECT_EQ(c.run("", 0), 0);
  }
  // The initialisers fill ativo, zona, url and nome in that order. With no text the reader returns
  // 0 and leaves the slot alone, so keep must still be in zona.
  user_rbl_def slot{1, "keep", "", ""};
  EXPECT_EQ(desempacota_smtp_rbl(nullptr, 0, &slot), 0);
  EXPECT_STREQ(slot.zona, "keep");
}

}  // namespace
