// The SMTP context document as tables: the context rows, the anti-spam
// settings, the RBL slot document embedded twenty times, and the three rule
// documents, linked lists whose count goes first.
#include "records/proxies/smtp_doc.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "records/core/entity_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"

namespace {

// ---- sub-readers' lines in the log when an embedded text does not parse

void rbl_parse_failed(const char* msg) {
  std::printf("xml error on desempacota_smtp_rbl, line %d == %s\n", __LINE__, msg);
}
void rules_parse_failed(const char* msg) {
  std::printf("xml error on desempacota_smtp_rules, line %d == %s\n", __LINE__, msg);
}
void dns_parse_failed(const char* msg) {
  std::printf("xml error on desempacota_smtp_dns, line %d == %s\n", __LINE__, msg);
}
void attach_parse_failed(const char* msg) {
  std::printf("xml error on desempacota_attach, line %d == %s\n", __LINE__, msg);
}

// ---- RBL slot: a one-record document; the context embeds all twenty slots

constexpr RecField kRblRows[] = {
    RF_NUM(user_rbl_def, ativo, "ativo", 0, 0),
    RF_TEXT(user_rbl_def, zona, "zona", RF_REQ),
    RF_TEXT(user_rbl_def, url, "url", RF_REQ),
    RF_TEXT(user_rbl_def, nome, "nome", RF_REQ),
};
constexpr RecTable kRblTable = REC_TABLE(user_rbl_def, kRblRows);
const RecDocSpec kRblDoc{
    .collection = "user_rbl", .rows = &kRblTable, .flags = RD_KEEP_ON_EMPTY, .parse_failed = rbl_parse_failed};

// A slot seen as a record holding one slot, so that each repeated
// `user_rbl` element is the slot's own embedded document.
struct rbl_slot {
  user_rbl_def def;
};
static_assert(sizeof(rbl_slot) == sizeof(user_rbl_def));
constexpr RecEmbedSpec kRblEmbed = REC_EMBED_ONE_SPEC(kRblDoc, 0);
constexpr RecField kSlotRows[] = {RF_EMBED_ONE(rbl_slot, def, "", 0, kRblEmbed)};
constexpr RecTable kSlotTable = REC_TABLE(rbl_slot, kSlotRows);
// Always all twenty slots, in use or not; slot j is read from the j-th
// element, missing ones stay zero and those beyond the twentieth are ignored.
constexpr RecRepeatSpec kRblSlots{.elem = &kSlotTable, .store = RS_FIXED, .max = SMTP_N_USER_RBL, .all_slots = true};

// ---- relay names

// The relay buffer is a run of NUL-ended names inside `relay_size` bytes,
// written as one element per name: no row kind holds a packed name buffer
// as separate elements, so the row calls the document's own packer.
int write_relay(const RecWriteCtx* ctx, const void* rec) {
  const auto* c = static_cast<const contexto_smtp*>(rec);
  if (c->relay_size == 0) return REC_OK;
  char* text = nullptr;
  int len = 0;
  int rc = empacota_smtp_relay(&text, &len, c->relay_domains, c->relay_size);
  if (rc == REC_OK && text != nullptr) rc = ctx->doc->insertXMLChild(ctx->item_path, ctx->name, text, len);
  RecDoc::_xmlFree(text);
  return rc;
}

int read_relay(const RecReadCtx* ctx, void* rec) {
  auto* c = static_cast<contexto_smtp*>(rec);
  std::string path = std::string(ctx->item_rel) + "/" + ctx->name;
  char* text = nullptr;
  int len = 0;
  int rc = ctx->doc->getTAGXML(path.c_str(), &text, &len);
  if (rc != REC_OK) return rc == REC_OUT_OF_MEMORY ? rc : REC_OK;  // absent: no relay names
  std::unique_ptr<char, decltype(&RecDoc::_xmlFree)> hold(text, RecDoc::_xmlFree);
  return desempacota_smtp_relay(text, len, &c->relay_domains, &c->relay_size);
}

void release_relay(void* rec) {
  auto* c = static_cast<contexto_smtp*>(rec);
  rec_free(c->relay_domains);
  c->relay_domains = nullptr;
  c->relay_size = 0;
}

constexpr RecCustomSpec kRelay{write_relay, read_relay, release_relay};

// ---- rule documents: count first, one item per node of the list

constexpr RecField kRuleRows[] = {
    RF_TEXT(regra_smtp, nome, "nome", RF_REQ),       RF_NUM(regra_smtp, campo1, "campo1", RF_REQ, 0),
    RF_NUM(regra_smtp, forma1, "forma1", RF_REQ, 0), RF_TEXT(regra_smtp, string1, "string1", RF_REQ),
    RF_NUM(regra_smtp, campo2, "campo2", RF_REQ, 0), RF_NUM(regra_smtp, forma2, "forma2", RF_REQ, 0),
    RF_TEXT(regra_smtp, string2, "string2", RF_REQ), RF_NUM(regra_smtp, campo3, "campo3", RF_REQ, 0),
    RF_NUM(regra_smtp, forma3, "forma3", RF_REQ, 0), RF_TEXT(regra_smtp, string3, "string3", RF_REQ),
    RF_NUM(regra_smtp, operacao, "operacao", 0, 1),  RF_NUM(regra_smtp, acao, "acao", 0, 0),
    RF_NUM(regra_smtp, evento, "evento", 0, 0),      RF_NUM(regra_smtp, forward, "forward", 0, 0),
    RF_TEXT(regra_smtp, e_mail, "e_mail", 0),
};
constexpr RecTable kRuleTable = REC_TABLE(regra_smtp, kRuleRows);

constexpr RecField kRevDnsRows[] = {
    RF_TEXT(regra_rev_dns, nome, "nome", RF_REQ),     RF_NUM(regra_rev_dns, forma, "forma", RF_REQ, 0),
    RF_TEXT(regra_rev_dns, string, "string", RF_REQ), RF_NUM(regra_rev_dns, check_alias, "check_alias", RF_REQ, 0),
    RF_NUM(regra_rev_dns, acao, "acao", RF_REQ, 0),   RF_NUM(regra_rev_dns, evento, "evento", 0, 1),
};
constexpr RecTable kRevDnsTable = REC_TABLE(regra_rev_dns, kRevDnsRows);

constexpr RecField kAttachRows[] = {
    RF_TEXT(regra_attach, nome, "nome", 0),
    RF_TEXT(regra_attach, type, "type", RF_REQ),
    RF_TEXT(regra_attach, subtype, "subtype", RF_REQ),
    RF_NUM(regra_attach, acao, "acao", RF_REQ, 0),
    RF_NUM(regra_attach, operacao, "operacao", RF_REQ, 0),
    RF_NUM(regra_attach, forma, "forma", RF_REQ, 0),
    RF_NUM(regra_attach, evento, "evento", 0, 1),
    RF_TEXT(regra_attach, string, "string", RF_REQ),
    RF_NUM(regra_attach, envia_adm, "envia_adm", RF_REQ, 0),
    RF_NUM(regra_attach, notifica_emissor, "notifica_emissor", 0, 1),
    RF_NUM(regra_attach, v_remove, "v_remove", RF_REQ, 0),
    RF_TEXT(regra_attach, e_mail, "e_mail", 0),
};
constexpr RecTable kAttachTable = REC_TABLE(regra_attach, kAttachRows);

// The record's count says how many rules the document carries: a count
// above the list would give a document its own reader refuses, so only the
// rules present up to the count are written, with their number.
constexpr vku32 kRuleDocFlags = RD_NO_COLLECTION | RD_COUNT_OPTIONAL | RD_LIST_COUNTED;

const RecDocSpec kRulesDoc{.item = "regra",
                           .count_name = "n_regras",
                           .rows = &kRuleTable,
                           .link_off = REC_OFF(regra_smtp, prox),
                           .flags = kRuleDocFlags,
                           .parse_failed = rules_parse_failed};
const RecDocSpec kRevDnsDoc{.item = "regra",
                            .count_name = "n_rev_dns",
                            .rows = &kRevDnsTable,
                            .link_off = REC_OFF(regra_rev_dns, prox),
                            .flags = kRuleDocFlags,
                            .parse_failed = dns_parse_failed};

// ---- anti-spam settings

constexpr RecField kJunkgRows[] = {
    RF_TEXT(junkg_t, entity, "entity", 0),
    RF_TEXT(junkg_t, base, "base", 0),
    RF_NUM(junkg_t, algorithm, "algorithm", 0, 0),
    // Scores are percentages: anything else stands for 0.
    RF_RANGE(RF_NUM(junkg_t, thresholds[0], "threshold0", 0, 0), 0, 100),
    RF_RANGE(RF_NUM(junkg_t, thresholds[1], "threshold1", 0, 0), 0, 100),
    RF_NUM(junkg_t, actions[0], "action0", 0, 0),
    RF_NUM(junkg_t, actions[1], "action1", 0, 0),
    RF_NUM(junkg_t, actions[2], "action2", 0, 0),
    RF_TEXT(junkg_t, subject[0], "subject0", 0),
    RF_TEXT(junkg_t, subject[1], "subject1", 0),
    RF_TEXT(junkg_t, subject[2], "subject2", 0),
    RF_NUM(junkg_t, config, "config", 0, 0),
    RF_TEXT(junkg_t, copymail, "copymail", RF_REQ),
    RF_TEXT(junkg_t, trainlink, "trainlink", RF_REQ),
    RF_TEXT(junkg_t, plugin, "plugin", 0),
    RF_TEXT(junkg_t, submessage, "submessage", 0),
    RF_TEXT(junkg_t, htmlmod, "htmlmod", 0),
    RF_TEXT(junkg_t, html.msg, "html/msg", 0),
    RF_TEXT(junkg_t, html.stitle, "html/stitle", 0),
    RF_TEXT(junkg_t, text.stitle, "text/stitle", 0),
    RF_TEXT(junkg_t, text.msg, "text/msg", 0),
    RF_TEXT(junkg_t, text.spam_text, "text/spam", 0),
    RF_TEXT(junkg_t, text.ham_text, "text/ham", 0),
};
constexpr RecTable kJunkgTable = REC_TABLE(junkg_t, kJunkgRows);

// ---- the context

constexpr RecEmbedSpec kRegras = REC_EMBED_SPEC(kRulesDoc, contexto_smtp, n_regras, RE_COUNT_FROM_DOC, 0);
constexpr RecEmbedSpec kAttachs = REC_EMBED_SPEC(kAttachDoc, contexto_smtp, n_attachs, RE_COUNT_FROM_DOC, 0);
constexpr RecEmbedSpec kRevDns = REC_EMBED_SPEC(kRevDnsDoc, contexto_smtp, n_rev_dns, RE_COUNT_FROM_DOC, 0);
// An unset agent (no name, type 0 to 2) gives an entity document without
// entities, which reads back as a zero entity.
constexpr RecEmbedSpec kVirus = REC_EMBED_ONE_SPEC(kEntityDoc, 0);

constexpr RecField kSmtpRows[] = {
    RF_TEXT(contexto_smtp, nome, "nome", RF_REQ),
    RF_NUM(contexto_smtp, id, "id", RF_REQ, 0),
    RF_NUM(contexto_smtp, n_procs, "n_procs", 0, 20),
    RF_NUM(contexto_smtp, max_msg, "max_msg", 0, 0),
    RF_NUM(contexto_smtp, dns, "dns", 0, 0),
    RF_NUM(contexto_smtp, header, "header", 0, 0),
    RF_NUM(contexto_smtp, factory_rbl, "factory_rbl", 0, 0),
    RF_REPEAT(contexto_smtp, user_rbl, "user_rbls/user_rbl", 0, kRblSlots),
    RF_NUM(contexto_smtp, timeout_inicial, "timeout_inicial", 0, 300),
    RF_NUM(contexto_smtp, timeout_helo, "timeout_helo", 0, 300),
    RF_NUM(contexto_smtp, timeout_mail, "timeout_mail", 0, 300),
    RF_NUM(contexto_smtp, timeout_rcpt, "timeout_rcpt", 0, 300),
    RF_NUM(contexto_smtp, timeout_data, "timeout_data", 0, 120),
    RF_NUM(contexto_smtp, timeout_data_end, "timeout_data_end", 0, 600),
    RF_NUM(contexto_smtp, timeout_quit, "timeout_quit", 0, 120),
    RF_NUM(contexto_smtp, timeout_reset, "timeout_reset", 0, 120),
    RF_NUM(contexto_smtp, timeout_recv, "timeout_recv", 0, 300),
    RF_NUM(contexto_smtp, acao, "acao", 0, 0),
    RF_NUM(contexto_smtp, acao_dns, "acao_dns", 0, 0),
    RF_NUM(contexto_smtp, evento, "evento", 0, 0),
    RF_NUM(contexto_smtp, forward, "forward", 0, 0),
    RF_TEXT(contexto_smtp, e_mail, "email", 0),
    RF_CUSTOM("relay_domains", 0, kRelay),
    RF_EMBED(contexto_smtp, regras, "regras", 0, kRegras),
    RF_EMBED(contexto_smtp, attachs, "attachs", 0, kAttachs),
    RF_EMBED(contexto_smtp, rev_dns, "rev_dns", 0, kRevDns),
    RF_EMBED_ONE(contexto_smtp, virus, "virus", 0, kVirus),
    RF_PRESENCE(RF_SUBREC(contexto_smtp, junkg, "junkg", 0, kJunkgTable), "n_junkg"),
    RF_NUM(contexto_smtp, flags, "flags", 0, 0),
};
constexpr RecTable kSmtpTable = REC_TABLE(contexto_smtp, kSmtpRows);
}  // namespace

const RecDocSpec kSmtpDoc{.collection = "smtps",
                          .item = "smtp",
                          .count_name = "n_smtp",
                          .count_first = false,
                          .rows = &kSmtpTable,
                          .link_off = REC_OFF(contexto_smtp, prox),
                          .flags = RD_EMPTY_DOC};

namespace {

// A rule document's list and its count, which the record keeps in 16 bits.
template <typename T>
int unpack_rules(const RecDocSpec* spec, const char* text, int len, T** head, vku16* count) {
  if (head == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  *head = nullptr;
  *count = 0;
  void* out = nullptr;
  int n = 0;
  int rc = rec_unpack(spec, text, len, &out, &n, nullptr);
  if (rc != REC_OK) return rc;
  if (n > 0xFFFF) {
    rec_release(spec, out, n);
    return REC_PARSE_ERROR;
  }
  *head = static_cast<T*>(out);
  *count = static_cast<vku16>(n);
  return REC_OK;
}

int add_names(RecDoc* doc, const char* relay, vku16 relay_size, vki64* n) {
  // Only names that leave the final empty name inside the buffer, as the
  // reader takes them; a buffer without terminator is never overread.
  size_t off = 0;
  while (relay != nullptr && off < relay_size && relay[off] != '\0') {
    size_t l = strnlen(relay + off, relay_size - off);
    if (off + l + 1 >= relay_size) break;
    std::string name(relay + off, l);
    int rc = doc->insertChild("/data", "relay_domain", name.c_str());
    if (rc != REC_OK) return rc;
    off += l + 1;
    ++*n;
  }
  return REC_OK;
}

}  // namespace

const RecDocSpec kAttachDoc{.item = "attach",
                            .count_name = "n_attachs",
                            .rows = &kAttachTable,
                            .link_off = REC_OFF(regra_attach, prox),
                            .flags = kRuleDocFlags,
                            .parse_failed = attach_parse_failed};

int empacota_smtp(char** text, int* len, const contexto_smtp* first) {
  return rec_pack(&kSmtpDoc, text, len, first, 0, nullptr);
}

int desempacota_smtp(const char* text, int len, contexto_smtp** head) {
  if (head == nullptr) return REC_INVALID_PARAMETER;
  void* out = nullptr;
  int n = 0;
  int rc = rec_unpack(&kSmtpDoc, text, len, &out, &n, nullptr);
  *head = static_cast<contexto_smtp*>(out);
  return rc;
}

int empacota_smtp_rbl(char** text, int* len, const user_rbl_def* slot) {
  return rec_pack_one(&kRblDoc, text, len, slot);
}

int desempacota_smtp_rbl(const char* text, int len, user_rbl_def* slot) {
  return rec_unpack_one(&kRblDoc, text, len, slot);
}

int empacota_smtp_relay(char** text, int* len, const char* relay, vku16 relay_size) {
  if (text == nullptr || len == nullptr) return REC_INVALID_PARAMETER;
  *text = nullptr;
  *len = 0;
  if (relay_size == 0) return REC_OK;
  int rc = REC_OK;
  RecDoc doc(&rc);
  if (rc != REC_OK) return rc;
  vki64 n = 0;
  if ((rc = doc.insertChild(nullptr, "data", "")) != REC_OK) return rc;
  if ((rc = doc.insertChild("/data", "relay_size", static_cast<vki64>(relay_size))) != REC_OK) return rc;
  if ((rc = add_names(&doc, relay, relay_size, &n)) != REC_OK) return rc;
  if ((rc = doc.insertChild("/data", "n_relay_domain", n)) != REC_OK) return rc;
  return doc.getXmlTree(text, len);
}

int desempacota_smtp_relay(const char* text, int len, char** relay, vku16* relay_size) {
  if (relay == nullptr || relay_size == nullptr) return REC_INVALID_PARAMETER;
  *relay = nullptr;
  *relay_size = 0;
  if (text == nullptr || len <= 0 || text[0] == '\0') return REC_OK;
  int rc = REC_OK;
  RecDoc doc(text, len, &rc);
  if (rc != REC_OK) {
    if (RecDoc::lastParseMessage() != nullptr)
      std::printf("xml error on desempacota_smtp_relay, line %d == %s\n", __LINE__, RecDoc::lastParseMessage());
    return rc;
  }
  vki64 size = 0, n = 0;
  if (doc.getTAGValue("/data/relay_size", &size) != REC_OK) size = 0;
  if (doc.getTAGValue("/data/n_relay_domain", &n) != REC_OK) n = 0;
  if (size < 0 || size > 0xFFFF || n < 0) return REC_PARSE_ERROR;
  if (size == 0) return REC_OK;
  std::unique_ptr<char, decltype(&rec_free)> buf(static_cast<char*>(rec_calloc(static_cast<size_t>(size), 1)),
                                                 rec_free);
  if (buf == nullptr) return REC_OUT_OF_MEMORY;
  std::vector<char> name(static_cast<size_t>(size));
  size_t used = 0;
  for (vki64 i = 0; i < n && i <= INT32_MAX; i++) {
    rc = doc.getTAGString("/data/relay_domain", name.data(), static_cast<int>(size), static_cast<int>(i));
    if (rc != REC_OK) return rc;
    size_t l = std::strlen(name.data());
    // An empty name ends the list; a name that would leave no room for the
    // final empty name ends it too, with the names taken so far.
    if (l == 0 || used + l + 1 >= static_cast<size_t>(size)) break;
    std::memcpy(buf.get() + used, name.data(), l);
    used += l + 1;
  }
  *relay = buf.release();
  *relay_size = static_cast<vku16>(size);
  return REC_OK;
}

int empacota_smtp_rules(char** text, int* len, const regra_smtp* first, vku16 count) {
  return rec_pack(&kRulesDoc, text, len, first, count, nullptr);
}
int desempacota_smtp_rules(const char* text, int len, regra_smtp** head, vku16* count) {
  return unpack_rules(&kRulesDoc, text, len, head, count);
}
int empacota_smtp_dns(char** text, int* len, const regra_rev_dns* first, vku16 count) {
  return rec_pack(&kRevDnsDoc, text, len, first, count, nullptr);
}
int desempacota_smtp_dns(const char* text, int len, regra_rev_dns** head, vku16* count) {
  return unpack_rules(&kRevDnsDoc, text, len, head, count);
}
int empacota_attach(char** text, int* len, const regra_attach* first, vku16 count) {
  return rec_pack(&kAttachDoc, text, len, first, count, nullptr);
}
int desempacota_attach(const char* text, int len, regra_attach** head, vku16* count) {
  return unpack_rules(&kAttachDoc, text, len, head, count);
}
