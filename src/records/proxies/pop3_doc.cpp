// The POP3 and IMAP context document as one table: an IMAP context begins
// with a POP3 context, so the IMAP table is the POP3 rows (same offsets)
// followed by the IMAP context's own two rows.
#include "records/proxies/pop3_doc.h"

#include <array>
#include <cstddef>

#include "records/core/entity_doc.h"
#include "records/proxies/smtp_doc.h"

namespace {

// The row count of the attachment list lives in n_attachs, which has no row of its own in
// kPop3Rows: it is reached only through this spec.
constexpr RecEmbedSpec kAttachs = REC_EMBED_SPEC(kAttachDoc, contexto_pop3, n_attachs, RE_COUNT_FROM_DOC, 0);
constexpr RecEmbedSpec kVirus = REC_EMBED_ONE_SPEC(kEntityDoc, 0);

constexpr RecField kPop3Rows[] = {
    RF_TEXT(contexto_pop3, nome, "nome", RF_REQ),
    RF_NUM(contexto_pop3, id, "id", RF_REQ, 0),
    RF_NUM(contexto_pop3, n_procs, "n_procs", 0, 20),
    RF_NUM(contexto_pop3, timeout, "timeout", 0, 600),
    RF_TEXT(contexto_pop3, e_mail, "e_mail", 0),
    RF_EMBED(contexto_pop3, attachs, "attachs", 0, kAttachs),
    RF_EMBED_ONE(contexto_pop3, virus, "virus", 0, kVirus),
    RF_NUM(contexto_pop3, flags, "flags", RF_REQ, 0),
};

// These offsets count from the start of contexto_imap, 360 and 362, so they fall just past the
// 360-byte POP3 part and cannot overlap its rows.
constexpr RecField kImapOwnRows[] = {
    RF_NUM(contexto_imap, connectToServerUsingSSL, "connectToServerUsingSSL", 0, 0),
    RF_NUM(contexto_imap, serverSSLPort, "serverSSLPort", 0, 943),
};

static_assert(offsetof(contexto_imap, pop3) == 0, "the IMAP table reuses the POP3 rows at their offsets");

// Both lengths are deduced from the arrays, so a row added to either table is picked up without a
// constant to update. With 8 POP3 rows and 2 IMAP rows the result has 10, the IMAP ones at indexes
// 8 and 9.
template <size_t A, size_t B>
constexpr std::array<RecField, A + B> join_rows(const RecField (&a)[A], const RecField (&b)[B]) {
  std::array<RecField, A + B> out{};
  for (size_t i = 0; i < A; i++) out[i] = a[i];
  for (size_t i = 0; i < B; i++) out[A + i] = b[i];
  return out;
}
// Must keep static storage, because kImapTable holds a pointer into it rather than a copy.
constexpr auto kImapRows = join_rows(kPop3Rows, kImapOwnRows);

constexpr RecTable kPop3Table = REC_TABLE(contexto_pop3, kPop3Rows);
// The size is that of the whole IMAP context, 368 bytes; with the POP3 part's 360 the two added
// rows would lie outside the record.
constexpr RecTable kImapTable{kImapRows.data(), kImapRows.size(), sizeof(contexto_imap)};

}  // namespace

const RecDocSpec kPop3Doc{.collection = "ctxs",
                          .item = "pop3",
                          .count_name = "n_ctx",
                          .count_first = false,
                          .rows = &kPop3Table,
                          .link_off = REC_OFF(contexto_pop3, prox),
                          .flags = RD_EMPTY_DOC};
// The POP3 part's link leads to the next IMAP context.
const RecDocSpec kImapDoc{.collection = "ctxs",
                          .item = "imap",
                          .count_name = "n_ctx",
                          .count_first = false,
                          .rows = &kImapTable,
                          .link_off = REC_OFF(contexto_imap, pop3.prox),
                          .flags = RD_EMPTY_DOC};

namespace {

// T must be the record type that the spec's table describes, since the cast from void* checks
// nothing. The count is dropped, as callers walk the list by its links.
template <typename T>
int unpack_ctxs(const RecDocSpec* spec, const char* text, int len, T** head) {
  // Tested before unpacking, so that no list is built without a place to hand it over.
  if (head == nullptr) return REC_INVALID_PARAMETER;
  void* out = nullptr;
  int n = 0;
  int rc = rec_unpack(spec, text, len, &out, &n, nullptr);
  *head = static_cast<T*>(out);
  return rc;
}

}  // namespace

int empacota_pop3(char** text, int* len, const contexto_pop3* first) {
  return rec_pack(&kPop3Doc, text, len, first, 0, nullptr);
}
int desempacota_pop3(const char* text, int len, contexto_pop3** head) {
  return unpack_ctxs(&kPop3Doc, text, len, head);
}
// Each node reached through pop3.prox must be a full contexto_imap, although the link is typed
// contexto_pop3*: the added rows read at offsets 360 and 362.
int empacota_imap(char** text, int* len, const contexto_imap* first) {
  return rec_pack(&kImapDoc, text, len, first, 0, nullptr);
}
int desempacota_imap(const char* text, int len, contexto_imap** head) {
  return unpack_ctxs(&kImapDoc, text, len, head);
}
