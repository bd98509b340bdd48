// The Telnet proxy contexts as tables: the context rows, and the access list
// as a document of its own embedded in each context.
#include "records/proxies/telnet_doc.h"

#include <cstdio>

namespace {

// The Telnet proxy runs more processes and shorter sessions by default than
// the other proxies.
constexpr vki64 kTelnetProcs = 255;
constexpr vki64 kTelnetTimeout = 15;

// All four elements are required, permissao included: an entry without a permission fails to read
// and never silently becomes permission 0.
constexpr RecField kAccessRows[] = {
    RF_NUM(acesso_telnet, tipo, "tipo", RF_REQ, 0),
    RF_NUM(acesso_telnet, permissao, "permissao", RF_REQ, 0),
    RF_TEXT(acesso_telnet, nome, "nome", RF_REQ),
    RF_TEXT(acesso_telnet, auth, "auth", RF_REQ),
};
constexpr RecTable kAccessTable = REC_TABLE(acesso_telnet, kAccessRows);

}  // namespace

// The one description serves both the standalone access document and the copy embedded in each
// context, so a change here alters both formats. RD_NO_COLLECTION puts n_acessos and the acesso
// elements straight under the root, count first.
const RecDocSpec kTelnetAccessDoc{.item = "acesso",
                                  .count_name = "n_acessos",
                                  .count_first = true,
                                  .rows = &kAccessTable,
                                  .link_off = offsetof(acesso_telnet, prox),
                                  .flags = RD_NO_COLLECTION};

namespace {

// RE_COUNT_FROM_DOC fills n_acessos from the embedded document's own count, which keeps it in step
// with the acesso list.
constexpr RecEmbedSpec kAccesses = REC_EMBED_SPEC(kTelnetAccessDoc, contexto_telnet, n_acessos, RE_COUNT_FROM_DOC, 0);

// Only id and nome are required. A context holding just those two reads with n_procs 255, timeout
// 15, dns and def_perm 0, and no accesses.
constexpr RecField kTelnetRows[] = {
    RF_NUM(contexto_telnet, id, "id", RF_REQ, 0),
    RF_TEXT(contexto_telnet, nome, "nome", RF_REQ),
    RF_NUM(contexto_telnet, n_procs, "n_procs", 0, kTelnetProcs),
    RF_NUM(contexto_telnet, dns, "dns", 0, 0),
    RF_NUM(contexto_telnet, timeout, "timeout", 0, kTelnetTimeout),
    RF_NUM(contexto_telnet, def_perm, "def_perm", 0, 0),
    RF_EMBED(contexto_telnet, acesso, "acessosTelnet", 0, kAccesses),
};
constexpr RecTable kTelnetTable = REC_TABLE(contexto_telnet, kTelnetRows);

}  // namespace

// Reading is lenient here: RD_COUNT_PRESENT accepts an n_contexto above the elements present, and
// RD_DROP_BAD leaves out a context that does not read instead of failing the list. A successful
// read can therefore return fewer contexts than the document announces.
const RecDocSpec kTelnetDoc{.collection = "contextosTelnet",
                            .item = "contexto",
                            .count_name = "n_contexto",
                            .count_first = false,
                            .rows = &kTelnetTable,
                            .link_off = offsetof(contexto_telnet, prox),
                            .flags = RD_EMPTY_DOC | RD_COUNT_PRESENT | RD_DROP_BAD};

int empacota_telnet(char** text, int* len, const contexto_telnet* first) {
  return rec_pack(&kTelnetDoc, text, len, first, 0, nullptr);
}

int desempacota_telnet(const char* text, int len, contexto_telnet** head) {
  return rec_unpack_list(&kTelnetDoc, text, len, head);
}

// The count is passed on because this document announces it before the items; give the list's true
// length, which for a context is n_acessos.
int empacota_acesso_telnet(char** text, int* len, const acesso_telnet* first, int count) {
  return rec_pack(&kTelnetAccessDoc, text, len, first, count, nullptr);
}

int desempacota_acesso_telnet(const char* text, int len, acesso_telnet** head, vku16* count) {
  // On this return neither output is touched. Past it both are assigned on every path, failures
  // included, so the caller's old list pointer is overwritten and must not be the only one.
  if (head == nullptr || count == nullptr) return REC_INVALID_PARAMETER;
  void* out = nullptr;
  int n = 0;
  int rc = rec_unpack(&kTelnetAccessDoc, text, len, &out, &n, nullptr);
  // The message is tested for null because printf's %s needs a real string, and a parse error code
  // may come without one.
  if (rc == REC_PARSE_ERROR && RecDoc::lastParseMessage() != nullptr)
    std::printf("xml error on desempacota_acesso_telnet, line %d == %s\n", __LINE__, RecDoc::lastParseMessage());
  // A count beyond the member's width would misstate the list; refused.
  if (rc == REC_OK && n > 0xFFFF) {
    // Without this refusal, 65536 entries would be stored as count 0 and 65537 as 1. The list is
    // released while out and n still describe it; clearing them afterwards keeps the assignments
    // below from handing out freed memory.
    rec_release(&kTelnetAccessDoc, out, n);
    out = nullptr;
    n = 0;
    rc = REC_PARSE_ERROR;
  }
  *head = static_cast<acesso_telnet*>(out);
  *count = static_cast<vku16>(n);
  return rc;
}
