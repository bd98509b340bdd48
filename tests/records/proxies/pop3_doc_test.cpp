// The POP3 and IMAP context document: both kinds round trip from one table,
// keep their raw layouts, take their defaults, and refuse each other's
// documents.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mail_support.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/proxies/pop3_doc.h"
#include "records/proxies/smtp_doc.h"
#include "support/recfixtures.h"
#include "support/testroot.h"

namespace {

// Builds lists of POP3 and IMAP contexts, packs them, releases them and reads the text back
// through the Pop3 and Imap holders. An IMAP context begins with a whole POP3 context, so one fill
// function and one list builder serve both kinds through casts. Round trips expect the second
// packing to equal the first. Hand-written documents then cover defaults, required elements and
// damaged parts, where a failure must leave no list at all.
std::string pack_pop3(const contexto_pop3* first) { return pack_list(empacota_pop3, first); }
std::string pack_imap(const contexto_imap* first) { return pack_list(empacota_imap, first); }
using Pop3 = UnpackedList<contexto_pop3, desempacota_pop3, libera_pop3>;
using Imap = UnpackedList<contexto_imap, desempacota_imap, libera_imap>;

// Fills the POP3 part of context i: two attachment rules, and an antivirus
// group that owns its member names.
void fill(contexto_pop3* c, int i) {
  std::snprintf(c->nome, sizeof(c->nome), "pop%d", i);
  c->id = static_cast<vku16>(i + 1);
  c->n_procs = 7;
  c->timeout = 45;
  std::strcpy(c->e_mail, "av@example.com");
  // Each rule is put in front of the list, so counting down from 1 leaves them in the order a0,
  // a1.
  for (int j = 1; j >= 0; j--) {
    auto* a = new_rec<regra_attach>();
    std::snprintf(a->nome, sizeof(a->nome), "a%d", j);
    std::strcpy(a->type, "image");
    std::strcpy(a->subtype, "gif");
    std::strcpy(a->string, "*.gif");
    a->envia_adm = 1;
    a->prox = c->attachs;
    c->attachs = a;
  }
  c->n_attachs = 2;
  std::strcpy(c->virus.name, "scanners");
  c->virus.type = ENT_GROUP;
  c->virus.u.set.set_size = 2;
  // The names lie in one block of fixed-size slots: "av1" at offset 0 and "av2" at
  // ENT_SET_NAME_SIZE. It comes from the record allocator because the context owns it and it goes
  // away with the list.
  c->virus.u.set.set_name = static_cast<char*>(rec_calloc(2, ENT_SET_NAME_SIZE));
  std::strcpy(c->virus.u.set.set_name, "av1");
  std::strcpy(c->virus.u.set.set_name + ENT_SET_NAME_SIZE, "av2");
  c->flags = 0xF00Du;
}

// Builds the list from the last context to the first, so the head is context 0; n of 0 gives null.
// The casts rely on contexto_imap having its POP3 part at the very start. prox is typed as a POP3
// pointer for both kinds, so an IMAP list links its nodes through that same cast.
template <typename T>
T* make_list_of(int n) {
  T* head = nullptr;
  for (int i = n - 1; i >= 0; i--) {
    T* c = new_rec<T>();
    auto* p = reinterpret_cast<contexto_pop3*>(c);
    fill(p, i);
    p->prox = reinterpret_cast<contexto_pop3*>(head);
    head = c;
  }
  return head;
}

TEST(Pop3Doc, BothKindsRoundTrip) {
  contexto_pop3* pop = make_list_of<contexto_pop3>(3);
  std::string doc = pack_pop3(pop);
  // The list is gone before the text is read, so the values checked below can only come from the
  // document.
  libera_pop3(pop);
  expect_valid_ascii(doc);
  Pop3 p(doc);
  ASSERT_EQ(p.rc, 0);
  const contexto_pop3* c = p.head->prox->prox;
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->nome, "pop2");
  EXPECT_EQ(c->timeout, 45);
  EXPECT_EQ(c->n_attachs, 2);
  EXPECT_STREQ(c->attachs->prox->nome, "a1");
  EXPECT_STREQ(c->virus.u.set.set_name + ENT_SET_NAME_SIZE, "av2");
  EXPECT_EQ(c->flags, 0xF00Du);
  EXPECT_EQ(pack_pop3(p.head), doc);

  contexto_imap* imap = make_list_of<contexto_imap>(2);
  // Only the first context gets the two IMAP fields; the second shows further down that an unset
  // one reads back as false.
  imap->connectToServerUsingSSL = true;
  imap->serverSSLPort = 993;
  doc = pack_imap(imap);
  libera_imap(imap);
  expect_valid_ascii(doc);
  // 61453 is 0xF00D in decimal. Searching for one unbroken string pins both the order and the
  // place of the IMAP fields: directly after flags and last in the element.
  EXPECT_NE(doc.find("<flags>61453</flags><connectToServerUsingSSL>1</connectToServerUsingSSL>"
                     "<serverSSLPort>993</serverSSLPort></imap>"),
            std::string::npos)
      << doc;
  Imap m(doc);
  ASSERT_EQ(m.rc, 0);
  EXPECT_TRUE(m.head->connectToServerUsingSSL);
  EXPECT_EQ(m.head->serverSSLPort, 993);
  // The link has the POP3 type, but each node of this list was made as a contexto_imap, so casting
  // back is valid.
  auto* second = reinterpret_cast<contexto_imap*>(m.head->pop3.prox);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->connectToServerUsingSSL);
  EXPECT_EQ(pack_imap(m.head), doc);
}

// Null packs to a document with count 0, not to an empty text, and reads back as null with rc 0.
TEST(Pop3Doc, EmptyListsAndAbsentRules) {
  std::string doc = pack_pop3(nullptr);
  EXPECT_NE(doc.find("<ctxs><n_ctx>0</n_ctx></ctxs>"), std::string::npos) << doc;
  Pop3 p(doc);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.head, nullptr);
  EXPECT_NE(pack_imap(nullptr).find("<ctxs><n_ctx>0</n_ctx></ctxs>"), std::string::npos);

  // A count of 0 leaves the rules out even when the list has some.
  contexto_pop3* c = make_list_of<contexto_pop3>(1);
  // The two rules stay linked in the context; the writer goes by the count and leaves out the
  // attachs element.
  c->n_attachs = 0;
  doc = pack_pop3(c);
  libera_pop3(c);
  EXPECT_EQ(doc.find("<attachs>"), std::string::npos);
  Pop3 back(doc);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.head->attachs, nullptr);
}

// Supplies the name and id, so that `inner` decides the rest. The count follows the context, as in
// the written form.
std::string ctx_doc(const char* kind, const std::string& inner) {
  return std::string("<data><ctxs><") + kind + "><nome>n</nome><id>1</id>" + inner + "</" + kind +
         "><n_ctx>1</n_ctx></ctxs></data>";
}

// Elements left out take defaults: 20 processes and a timeout of 600 for both kinds' shared part,
// and for IMAP no SSL and port 943.
TEST(Pop3Doc, SparseItemsAndRefusals) {
  Pop3 sparse(ctx_doc("pop3", "<flags>3</flags>"));
  ASSERT_EQ(sparse.rc, 0);
  EXPECT_EQ(sparse.head->n_procs, 20);
  EXPECT_EQ(sparse.head->timeout, 600);
  EXPECT_EQ(sparse.head->virus.name[0], '\0');

  // `written` is what packing the read context must contain. The "<" after a port number ends the
  // match, so 943 cannot match a longer number. The second case shows that any non-zero SSL value,
  // here 5, is written back as 1.
  struct Case {
    const char* inner;
    bool ssl;
    vku16 port;
    const char* written;
  } cases[] = {
      {"<flags>0</flags>", false, 943, "<connectToServerUsingSSL>0</connectToServerUsingSSL><serverSSLPort>943<"},
      {"<flags>0</flags><connectToServerUsingSSL>5</connectToServerUsingSSL>", true, 943,
       "<connectToServerUsingSSL>1</connectToServerUsingSSL>"},
      {"<flags>0</flags><connectToServerUsingSSL>0</connectToServerUsingSSL><serverSSLPort>10993</serverSSLPort>",
       false, 10993, "<serverSSLPort>10993<"},
  };
  for (const Case& c : cases) {
    Imap m(ctx_doc("imap", c.inner));
    ASSERT_EQ(m.rc, 0) << c.inner;
    EXPECT_EQ(m.head->connectToServerUsingSSL, c.ssl) << c.inner;
    EXPECT_EQ(m.head->serverSSLPort, c.port) << c.inner;
    EXPECT_NE(pack_imap(m.head).find(c.written), std::string::npos) << c.inner;
  }

  // flags is required here; an IMAP document is not a POP3 one; a broken
  // attachment document or antivirus entity fails the whole list.
  Pop3 no_flags(ctx_doc("pop3", ""));
  EXPECT_EQ(no_flags.rc, -6);
  EXPECT_EQ(no_flags.head, nullptr);
  // Only a negative code is asked for here, not a particular one.
  Pop3 wrong_kind(ctx_doc("imap", "<flags>0</flags>"));
  EXPECT_LT(wrong_kind.rc, 0);
  EXPECT_EQ(wrong_kind.head, nullptr);
  // A good first context precedes the bad one, so the failure comes when a list has already begun.
  // Handing back null then means the finished part was dropped too.
  const std::string two_ok = "<pop3><nome>a</nome><id>1</id><flags>0</flags></pop3>";
  for (const char* bad : {"<attachs><xml_version>1.0</xml_version><xml_data><data><n_attachs>1</n_attachs><attach>"
                          "<type>t</type></attach></data></xml_data></attachs>",
                          "<virus><xml_version>1.0</xml_version><xml_data><data><Entities><n_entity>1</n_entity>"
                          "<entity><name>v</name><type>0</type><flags>0</flags></entity></Entities></data>"
                          "</xml_data></virus>"}) {
    std::string doc = "<data><ctxs>" + two_ok + "<pop3><nome>b</nome><id>2</id><flags>0</flags>" + bad +
                      "</pop3><n_ctx>2</n_ctx></ctxs></data>";
    Pop3 p(doc);
    EXPECT_EQ(p.rc, -6) << doc;
    EXPECT_EQ(p.head, nullptr);
  }
}

}  // namespace
