/*
 * Writes the global authentication settings as a one-record text document and reads them back,
 * both driven by one table of rows. Packing and unpacking share the same document description, so
 * a changed row alters the writer and the reader together. The reader allocates the record itself
 * and hands it over only after the whole unpack succeeds, so the caller gets either a filled
 * record or NULL.
 */
#include "records/core/auth_global_doc.h"

#include <cstring>

#include "records/engine/recmem.h"

namespace {

// A list that is NULL or holds no name is written with size 0.
constexpr RecListSpec kAuthList{"auth_list_size", RL_EMPTY_AS_ZERO | RL_DATA_ALWAYS};
constexpr RecListSpec kCaList{"ca_list_size", RL_EMPTY_AS_ZERO | RL_DATA_ALWAYS};

// `flags` falls back to the older `try_next` (its first bit alone), then to 1.
constexpr RecField kRows[] = {
    RF_ALT(RF_NUM(auth_global, flags, "flags", 0, AUTH_GLOBAL_TRY_NEXT), "try_next"),
    RF_BIT(RF_NUM(auth_global, flags, "try_next", RF_NO_READ, 0), AUTH_GLOBAL_TRY_NEXT),
    RF_NUM(auth_global, dominio, "dominio", RF_REQ, 0),
    RF_NUM(auth_global, acesso_ip, "acesso_ip", 0, 0),
    RF_NUM(auth_global, ordem_pesquisa, "ordem_pesquisa", 0, 0),
    RF_TEXT(auth_global, acl_default, "acl_default", 0),
    RF_TEXT(auth_global, securid_auth, "securid_auth", 0),
    RF_NUM(auth_global, auth_enabled, "auth_enabled", RF_REQ, 0),
    RF_NUM(auth_global, ca_enabled, "ca_enabled", RF_REQ, 0),
    RF_NUM(auth_global, securid_enabled, "securid_enabled", RF_REQ, 0),
    RF_ENTLIST(auth_global, auth_list, "auth_list", RF_REQ, kAuthList),
    RF_ENTLIST(auth_global, ca_list, "ca_list", RF_REQ, kCaList),
};

}  // namespace

// The extern declaration in the header gives this const table external linkage; without it, C++
// would keep the table private to this file.
const RecTable kAuthGlobalTable = REC_TABLE(auth_global, kRows);

namespace {
const RecDocSpec kDoc{.collection = "auth_global", .rows = &kAuthGlobalTable};
}

int empacota_auth_global(char** text, int* len, const auth_global* ag) { return rec_pack_one(&kDoc, text, len, ag); }

int desempacota_auth_global(const char* text, int len, auth_global** ag) {
  if (ag == nullptr) return REC_INVALID_PARAMETER;
  *ag = nullptr;
  // Empty input is a success that leaves *ag NULL, so callers must test the pointer as well as the
  // result. A leading zero byte counts as empty whatever `len` says.
  if (text == nullptr || len <= 0 || text[0] == '\0') return REC_OK;
  auto* rec = static_cast<auth_global*>(rec_calloc(1, sizeof(auth_global)));
  if (rec == nullptr) return REC_OUT_OF_MEMORY;
  int rc = rec_unpack_one(&kDoc, text, len, rec);
  if (rc != REC_OK) {
    rec_free(rec);
    return rc;
  }
  *ag = rec;
  return REC_OK;
}
