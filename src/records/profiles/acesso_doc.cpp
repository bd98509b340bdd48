// The access-rule documents as tables.
#include "records/profiles/acesso_doc.h"

#include <cstddef>

namespace {

// No list is size 0 with an empty element; a size that is not 0 requires
// its data (a negative one is refused as a buffer of that size would be).
constexpr RecListSpec kSrcEnts{"ents_size", RL_DATA_ALWAYS | RL_NEGATIVE_OOM};

constexpr RecField kAcessoRows[] = {
    RF_NUM(acesso_def, tipo, "tipo", RF_REQ, 0),  RF_TEXT(acesso_def, nome, "nome", RF_REQ),
    RF_TEXT(acesso_def, auth, "auth", RF_REQ),    RF_TEXT(acesso_def, acl, "acl", RF_REQ),
    RF_NUM(acesso_def, enabled, "enabled", 0, 2), RF_ENTLIST(acesso_def, src_ents, "src_ents", RF_REQ, kSrcEnts),
};
constexpr RecTable kAcessoTable = REC_TABLE(acesso_def, kAcessoRows);

constexpr RecField kAcessoIpRows[] = {
    RF_TEXT(acesso_ip_def, acl, "acl", RF_REQ),
    RF_NUM(acesso_ip_def, enabled, "enabled", 0, 2),
    RF_ENTLIST(acesso_ip_def, src_ents, "src_ents", RF_REQ, kSrcEnts),
};
constexpr RecTable kAcessoIpTable = REC_TABLE(acesso_ip_def, kAcessoIpRows);

// The session daemon reads these lists on every reload: a document whose
// count does not read holds no rules rather than failing the reload.
constexpr vku32 kAcessoFlags = RD_BAD_COUNT_EMPTY | RD_NEG_COUNT_EMPTY;

}  // namespace

const RecDocSpec kAcessoDoc{.collection = "acessos",
                            .item = "acesso",
                            .count_name = "n_acesso",
                            .count_first = false,
                            .rows = &kAcessoTable,
                            .link_off = offsetof(acesso_def, prox),
                            .flags = kAcessoFlags};
const RecDocSpec kAcessoIpDoc{.collection = "acessos",
                              .item = "acesso",
                              .count_name = "n_acesso",
                              .count_first = false,
                              .rows = &kAcessoIpTable,
                              .link_off = offsetof(acesso_ip_def, prox),
                              .flags = kAcessoFlags};

int empacota_acesso(char** text, int* len, const acesso_def* head) {
  return rec_pack(&kAcessoDoc, text, len, head, 0, nullptr);
}

int empacota_acesso_ip(char** text, int* len, const acesso_ip_def* head) {
  return rec_pack(&kAcessoIpDoc, text, len, head, 0, nullptr);
}

int desempacota_acesso(const char* text, int len, acesso_def** head) {
  return rec_unpack_list(&kAcessoDoc, text, len, head);
}

int desempacota_acesso_ip(const char* text, int len, acesso_ip_def** head) {
  return rec_unpack_list(&kAcessoIpDoc, text, len, head);
}
