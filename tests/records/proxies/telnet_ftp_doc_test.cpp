// The Telnet and FTP proxy context documents: written text checked by
// xmllint, the lenient readers' drops and defaults on hand-written
// documents, and release through libera_telnet / libera_ftp alone, so the
// leak checker sees anything a drop forgets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "proxy_doc_check.h"
#include "records/libera.h"
#include "records/proxies/ftp_doc.h"
#include "records/proxies/telnet_doc.h"
#include "support/recfixtures.h"

namespace {

// ================================================================ Telnet

using Telnet = ListReading<contexto_telnet, desempacota_telnet, libera_telnet>;

// Reduces a reading to its ids in list order, so a case can state which contexts survived and
// where; no list gives an empty vector.
std::vector<int> ids(const contexto_telnet* head) {
  std::vector<int> v;
  for (const contexto_telnet* c = head; c != nullptr; c = c->prox) v.push_back(c->id);
  return v;
}

std::string pack_telnet(const contexto_telnet* first) { return pack_list(empacota_telnet, first); }

// The reader's defaults are 255 for n_procs, 15 for timeout and 0 for dns, none of which is used
// here, so a lost element would change what comes back. The name is copied without a bound and has
// to fit nome.
contexto_telnet* telnet_ctx(vku16 id, const char* name) {
  auto* c = new_rec<contexto_telnet>();
  c->id = id;
  std::strcpy(c->nome, name);
  c->n_procs = 3;
  c->dns = -1;
  c->timeout = 900;
  c->def_perm = -2;
  return c;
}

acesso_telnet* access(vki8 tipo, vki8 perm, const char* name, const char* auth) {
  auto* a = new_rec<acesso_telnet>();
  a->tipo = tipo;
  a->permissao = perm;
  std::strcpy(a->nome, name);
  std::strcpy(a->auth, auth);
  return a;
}

// Three contexts: the first with two access entries (one name in Latin-1),
// the others with none.
contexto_telnet* telnet_list() {
  contexto_telnet* a = telnet_ctx(1, "lan");
  // The byte 0xE3 is Latin-1 and not valid UTF-8 on its own, so the document passes xmllint only
  // if the writer encodes or declares it. The o after it ends the hex escape, as it is no hex
  // digit.
  a->acesso = access(1, -1, "jo\xE3o", "radius");
  a->acesso->prox = access(2, 1, "admins", "ldap");
  a->n_acessos = 2;
  a->prox = telnet_ctx(2, "dmz");
  a->prox->prox = telnet_ctx(70, std::string(15, 'x').c_str());
  return a;
}

std::string telnet_doc(const std::string& items, const std::string& count = "") {
  return "<data><contextosTelnet>" + items + count + "</contextosTelnet></data>";
}
std::string telnet_item(int id, const std::string& rest) {
  return "<contexto><id>" + std::to_string(id) + "</id>" + rest + "</contexto>";
}

TEST(TelnetDoc, RoundTripWithEmbeddedAccessLists) {
  contexto_telnet* in = telnet_list();
  std::string first = pack_telnet(in);
  libera_telnet(&in);
  EXPECT_EQ(in, nullptr);
  expect_valid_doc(first);
  EXPECT_EQ(xpath(first, "count(/data/contextosTelnet/contexto)"), "3");
  EXPECT_EQ(xpath(first, "name(/data/contextosTelnet/*[last()])"), "n_contexto");
  // The access list is a document of its own under xml_data, which is why the path passes a second
  // data element. There the count comes first, while n_contexto closes the outer list; a context
  // without entries gets no acessosTelnet at all.
  const std::string acc = "/data/contextosTelnet/contexto[1]/acessosTelnet/xml_data/data";
  EXPECT_EQ(xpath(first, "name(" + acc + "/*[1])"), "n_acessos");
  EXPECT_EQ(xpath(first, "string(" + acc + "/n_acessos)"), "2");
  EXPECT_EQ(xpath(first, "string(" + acc + "/acesso[1]/permissao)"), "-1");
  EXPECT_EQ(xpath(first, "count(/data/contextosTelnet/contexto[2]/acessosTelnet)"), "0");

  Telnet a(first);
  ASSERT_EQ(a.rc, 0);
  EXPECT_EQ(ids(a.head), (std::vector<int>{1, 2, 70}));
  const contexto_telnet* c = a.head;
  EXPECT_EQ(c->n_acessos, 2);
  EXPECT_STREQ(c->acesso->nome, "jo\xE3o");
  EXPECT_EQ(c->acesso->prox->tipo, 2);
  EXPECT_EQ(c->dns, -1);
  EXPECT_EQ(c->def_perm, -2);
  EXPECT_EQ(c->timeout, 900);
  EXPECT_EQ(c->prox->acesso, nullptr);
  EXPECT_EQ(c->prox->n_acessos, 0);
  EXPECT_EQ(pack_telnet(a.head), first);
}

TEST(TelnetDoc, EmptyListStillHasADocument) {
  std::string doc = pack_telnet(nullptr);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "string(/data/contextosTelnet/n_contexto)"), "0");
  Telnet t(doc);
  EXPECT_EQ(t.rc, 0);
  EXPECT_EQ(t.head, nullptr);
}

// A context that cannot be read is dropped and the rest go on with result 0: an absent nome or id,
// or an access entry without auth, costs its whole context. n_contexto is only an upper limit, so
// 2000000000 with one context reads that one, and 1 with two reads the first. The document as a
// whole fails when a contexto has no count beside it (-5), or when the count or the XML is
// unreadable (-2).
TEST(TelnetDoc, LenientReaderDropsWhatItCannotRead) {
  const std::string acl_ok =
      "<acessosTelnet><xml_version>1.0</xml_version><xml_data><data><n_acessos>1</n_acessos><acesso><tipo>1</tipo>"
      "<permissao>1</permissao><nome>a</nome><auth>b</auth></acesso></data></xml_data></acessosTelnet>";
  const std::string acl_bad =
      "<acessosTelnet><xml_version>1.0</xml_version><xml_data><data><n_acessos>1</n_acessos><acesso><tipo>1</tipo>"
      "<permissao>1</permissao><nome>a</nome></acesso></data></xml_data></acessosTelnet>";
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    std::vector<int> ids;
  } cases[] = {
      {"second of three lacks nome",
       telnet_doc(telnet_item(1, "<nome>a</nome>") + telnet_item(2, "") + telnet_item(3, "<nome>c</nome>"),
                  "<n_contexto>3</n_contexto>"),
       0,
       {1, 3}},
      {"id missing", telnet_doc("<contexto><nome>a</nome></contexto>", "<n_contexto>1</n_contexto>"), 0, {}},
      {"access list without auth",
       telnet_doc(telnet_item(1, "<nome>a</nome>" + acl_bad) + telnet_item(2, "<nome>b</nome>" + acl_ok),
                  "<n_contexto>2</n_contexto>"),
       0,
       {2}},
      {"contexto without n_contexto", telnet_doc(telnet_item(1, "<nome>a</nome>")), -5, {}},
      {"n_contexto without contexto", telnet_doc("", "<n_contexto>2</n_contexto>"), 0, {}},
      {"neither", telnet_doc(""), 0, {}},
      {"count above the contexts present",
       telnet_doc(telnet_item(4, "<nome>a</nome>"), "<n_contexto>2000000000</n_contexto>"),
       0,
       {4}},
      {"count below",
       telnet_doc(telnet_item(4, "<nome>a</nome>") + telnet_item(5, "<nome>b</nome>"), "<n_contexto>1</n_contexto>"),
       0,
       {4}},
      {"count not a number", telnet_doc(telnet_item(4, "<nome>a</nome>"), "<n_contexto>x</n_contexto>"), -2, {}},
      {"negative count", telnet_doc(telnet_item(4, "<nome>a</nome>"), "<n_contexto>-1</n_contexto>"), -2, {}},
      {"not XML", "<data><contextosTelnet>", -2, {}},
  };
  for (const Case& c : cases) {
    Telnet t(c.doc);
    EXPECT_EQ(t.rc, c.rc) << c.what;
    EXPECT_EQ(ids(t.head), c.ids) << c.what;
  }
  Telnet d(telnet_doc(telnet_item(1, "<nome>a</nome>"), "<n_contexto>1</n_contexto>"));
  ASSERT_NE(d.head, nullptr);
  EXPECT_EQ(d.head->n_procs, 255);
  EXPECT_EQ(d.head->timeout, 15);
  EXPECT_EQ(d.head->dns, 0);
}

// Running out of memory is never taken for a context to drop: the reader
// fails with -4 and hands back nothing.
TEST(TelnetDoc, MemoryFailureFailsTheDocument) {
  contexto_telnet* in = telnet_list();
  std::string doc = pack_telnet(in);
  libera_telnet(&in);
  int failures = 0;
  // Each round lets the failure strike one step later, until n is past the reader's last
  // allocation and the reading succeeds. In that way each allocation gets its turn to fail, and
  // the break ends the loop.
  for (unsigned long n = 1;; n++) {
    // Not null to begin with, so the check for nullptr after a failure shows that the reader wrote
    // it.
    contexto_telnet* head = reinterpret_cast<contexto_telnet*>(1);
    int rc;
    {
      // The inner block ends the failure as soon as the reader returns; the checks and the
      // comparison below allocate memory themselves.
      AllocFailure fail(n);
      rc = desempacota_telnet(doc.c_str(), static_cast<int>(doc.size()), &head);
    }
    if (rc == 0) {
      // A success must equal an undisturbed reading, or a context lost to a failed allocation
      // could pass as a full result.
      Telnet all(doc);
      EXPECT_EQ(pack_telnet(head), pack_telnet(all.head));
      libera_telnet(&head);
      break;
    }
    EXPECT_EQ(rc, -4) << n;
    EXPECT_EQ(head, nullptr);
    failures++;
  }
  // Guards against a loop that succeeds at once and so checks nothing.
  EXPECT_GT(failures, 3);
}

TEST(TelnetAccessDoc, ReadsEntriesAndReportsTextThatDoesNotParse) {
  acesso_telnet* in = access(3, 0, "ops", "local");
  char* text = nullptr;
  int len = 0;
  ASSERT_EQ(empacota_acesso_telnet(&text, &len, in, 1), 0);
  std::string doc = take_doc(text, len);
  expect_valid_doc(doc);
  EXPECT_EQ(xpath(doc, "count(/data/*)"), "2");  // no collection element
  acesso_telnet* out = nullptr;
  vku16 n = 9;
  ASSERT_EQ(desempacota_acesso_telnet(doc.c_str(), static_cast<int>(doc.size()), &out, &n), 0);
  EXPECT_EQ(n, 1);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out->auth, "local");
  // These entries belong to no context, so libera_telnet cannot free them; they are released
  // through kTelnetAccessDoc with their own count.
  rec_release(&kTelnetAccessDoc, out, n);
  rec_release(&kTelnetAccessDoc, in, 1);

  testing::internal::CaptureStdout();
  const char bad[] = "<data><acesso>";
  out = reinterpret_cast<acesso_telnet*>(1);
  EXPECT_EQ(desempacota_acesso_telnet(bad, static_cast<int>(sizeof bad - 1), &out, &n), -2);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("xml error on desempacota_acesso_telnet, line "), std::string::npos) << said;
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(n, 0);
}

// =================================================================== FTP

using Ftp = ListReading<contexto_ftp, desempacota_ftp, libera_ftp>;

// "id:command/action,..." per context, for comparing a reading at once.
std::string shape(const contexto_ftp* head) {
  // A semicolon closes each context, so 1:; is a context without rules and an empty string is no
  // context. A null command prints as nothing, as an empty one would; the tests look at the
  // pointer itself where that matters.
  std::string s;
  for (const contexto_ftp* c = head; c != nullptr; c = c->prox) {
    s += std::to_string(c->id) + ":";
    for (const clfwftp_rule* r = c->rules; r != nullptr; r = r->prox)
      s += std::string(r->command != nullptr ? r->command : "") + "/" + std::to_string(r->action) + ",";
    s += ";";
  }
  return s;
}

std::string pack_ftp(const contexto_ftp* first) { return pack_list(empacota_ftp, first); }

// A null command leaves command and command_len as new_rec made them. Otherwise the length
// excludes the NUL: RETR gives 4.
clfwftp_rule* ftp_rule(const char* command, clfwftp_action action) {
  auto* r = new_rec<clfwftp_rule>();
  if (command != nullptr) {
    r->command = rec_strdup(command);
    r->command_len = static_cast<vki32>(std::strlen(command));
  }
  r->action = action;
  return r;
}

contexto_ftp* ftp_list() {
  auto* a = new_rec<contexto_ftp>();
  a->id = 1;
  a->timeout = 30;
  a->n_procs = 4;
  a->dns = 2;
  a->default_act = FWFTP_DENY;
  a->block_h_ports = 0;
  a->log_down_up = -1;
  a->rules = ftp_rule("RETR", FWFTP_ALLOW);
  a->rules->prox = ftp_rule(nullptr, FWFTP_DENY);  // a rule whose command is empty
  a->rules->prox->prox = ftp_rule("STOR", FWFTP_DENY);
  a->prox = new_rec<contexto_ftp>();
  a->prox->id = 2;
  return a;
}

// The count defaults to 9, more than any list here holds, because the reader takes it only as an
// upper limit; an empty string leaves it out.
std::string ftp_doc(const std::string& items, const std::string& count = "<n_contexto>9</n_contexto>") {
  return "<data><contextosFTP>" + items + count + "</contextosFTP></data>";
}
std::string ftp_item(int id, const std::string& rest) {
  return "<contexto><id>" + std::to_string(id) + "</id><default_act>1</default_act>" + rest + "</contexto>";
}
// A null argument leaves the element out altogether, which is not the same as an empty element: a
// missing command drops the rule, an empty one keeps it.
std::string rule(const char* cmd, const char* action) {
  return std::string("<rule>") + (cmd != nullptr ? "<command>" + std::string(cmd) + "</command>" : "") +
         (action != nullptr ? "<action>" + std::string(action) + "</action>" : "") + "</rule>";
}

TEST(FtpDoc, RoundTripWithRulesAndAnEmptyCommand) {
  contexto_ftp* in = ftp_list();
  std::string first = pack_ftp(in);
  libera_ftp(&in);
  EXPECT_EQ(in, nullptr);
  expect_valid_doc(first);
  EXPECT_EQ(xpath(first, "count(/data/contextosFTP/contexto[1]/rule)"), "3");
  EXPECT_EQ(xpath(first, "name(/data/contextosFTP/contexto[1]/*[last()])"), "n_rules");
  EXPECT_EQ(xpath(first, "string(/data/contextosFTP/contexto[1]/n_rules)"), "3");
  EXPECT_EQ(xpath(first, "string-length(/data/contextosFTP/contexto[1]/rule[2]/command)"), "0");
  EXPECT_EQ(xpath(first, "string(/data/contextosFTP/n_contexto)"), "2");

  Ftp a(first);
  ASSERT_EQ(a.rc, 0);
  // FWFTP_ALLOW prints as 0 and FWFTP_DENY as 1. The middle rule, with no command, keeps its place
  // as /1, and the second context has an id and no rules.
  EXPECT_EQ(shape(a.head), "1:RETR/0,/1,STOR/1,;2:;");
  const contexto_ftp* c = a.head;
  EXPECT_EQ(c->rules->command_len, 4);
  EXPECT_EQ(c->rules->prox->command, nullptr);
  EXPECT_EQ(c->rules->prox->command_len, 0);
  EXPECT_EQ(c->log_down_up, -1);
  EXPECT_EQ(c->block_h_ports, 0);
  EXPECT_EQ(pack_ftp(a.head), first);

  // The context's own release leaves it with no rules.
  contexto_ftp* one = ftp_list();
  // Frees the rules and clears the pointer, so that libera_ftp afterwards does not free them a
  // second time.
  libera_ftp_internal(one);
  EXPECT_EQ(one->rules, nullptr);
  libera_ftp(&one);
}

TEST(FtpDoc, EmptyListGivesNoDocument) {
  // Junk values to start with: the writer must reset both, since for FTP no list means no text,
  // where Telnet writes a document with n_contexto 0.
  char* text = reinterpret_cast<char*>(1);
  int len = 5;
  EXPECT_EQ(empacota_ftp(&text, &len, nullptr), 0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(empacota_ftp(nullptr, &len, nullptr), -3);
  EXPECT_EQ(desempacota_ftp("x", 1, nullptr), -3);
}

// Rules drop like contexts do: one without action or command goes and its neighbours stay. The two
// counts differ when absent, though. Without n_rules the rules are ignored and the context stays,
// while contexts without n_contexto fail the document with -5. A count above what is present reads
// what is there, even at 2147483647.
TEST(FtpDoc, ReaderDropsBadRulesAndContexts) {
  struct Case {
    const char* what;
    std::string doc;
    int rc;
    std::string shape;
  } cases[] = {
      {"rule without action dropped, the next read",
       ftp_doc(ftp_item(1, rule("USER", "0") + rule("PASS", nullptr) + rule("QUIT", "1") + "<n_rules>3</n_rules>")), 0,
       "1:USER/0,QUIT/1,;"},
      {"rule without command dropped", ftp_doc(ftp_item(1, rule(nullptr, "0") + "<n_rules>1</n_rules>")), 0, "1:;"},
      {"n_rules 2 with one rule", ftp_doc(ftp_item(1, rule("LIST", "1") + "<n_rules>2</n_rules>")), 0, "1:LIST/1,;"},
      {"huge n_rules", ftp_doc(ftp_item(1, rule("LIST", "1") + "<n_rules>2147483647</n_rules>")), 0, "1:LIST/1,;"},
      {"no n_rules: no rules", ftp_doc(ftp_item(1, rule("LIST", "1"))), 0, "1:;"},
      {"context without default_act dropped",
       ftp_doc("<contexto><id>5</id></contexto>" + ftp_item(6, "") +
               "<contexto><default_act>0</default_act></contexto>"),
       0, "6:;"},
      {"count above the contexts", ftp_doc(ftp_item(3, ""), "<n_contexto>2000000000</n_contexto>"), 0, "3:;"},
      {"no contextosFTP", "<data><other/></data>", 0, ""},
      {"contexts without n_contexto", ftp_doc(ftp_item(3, ""), ""), -5, ""},
      {"not XML", "this is not XML", -2, ""},
      {"cut document", ftp_doc(ftp_item(3, "")).substr(0, 40), -2, ""},
  };
  // The cut document ends after 40 characters, just behind the id's end tag, so contexto is still
  // open and the parser fails with -2.
  for (const Case& c : cases) {
    Ftp f(c.doc);
    EXPECT_EQ(f.rc, c.rc) << c.what;
    EXPECT_EQ(shape(f.head), c.shape) << c.what;
  }
  Ftp d(ftp_doc(ftp_item(1, "")));
  ASSERT_NE(d.head, nullptr);
  EXPECT_EQ(d.head->timeout, 600);
  EXPECT_EQ(d.head->n_procs, 20);
  EXPECT_EQ(d.head->block_h_ports, 1);
  EXPECT_EQ(d.head->default_act, FWFTP_DENY);
}

// The element is there, so the rule is kept, while its missing text becomes a null command with
// length 0. Writing that rule must put the empty element out again, or the second reading would
// drop the rule.
TEST(FtpDoc, EmptyCommandElementReadsAsNoText) {
  Ftp f(ftp_doc(ftp_item(1, "<rule><command/><action>1</action></rule><n_rules>1</n_rules>")));
  ASSERT_EQ(f.rc, 0);
  ASSERT_NE(f.head->rules, nullptr);
  EXPECT_EQ(f.head->rules->command, nullptr);
  EXPECT_EQ(f.head->rules->command_len, 0);
  std::string again = pack_ftp(f.head);
  expect_valid_doc(again);
  Ftp g(again);
  EXPECT_EQ(shape(g.head), "1:/1,;");
}

}  // namespace
