/*
 * Converts a type code and an entity-name list to and from a document of one record. Both entry
 * points go through a temporary typed_list and the same row table, so writing and reading share
 * one layout.
 */
#include "records/engine/typedlist.h"

#include <cstddef>

#include "records/engine/recfield.h"

namespace {

struct typed_list {
  vki8 tipo;
  char* list;
};

// The size follows the data; a NULL list is written with size 0 and no data.
constexpr RecListSpec kListSpec{"list_size", RL_SIZE_AFTER};

constexpr RecField kFields[] = {
    RF_NUM(typed_list, tipo, "tipo", RF_REQ, 0),
    RF_ENTLIST(typed_list, list, "list_array", RF_REQ, kListSpec),
};
constexpr RecTable kTable = REC_TABLE(typed_list, kFields);

const RecDocSpec kDoc{.collection = "list", .rows = &kTable, .link_off = kRecNoLink};

}  // namespace

int empacota_list(char** text, int* len, vki8 tipo, const char* list) {
  // The record only borrows the caller's list; the cast is there because the member is a plain
  // char*.
  typed_list rec{tipo, const_cast<char*>(list)};
  return rec_pack_one(&kDoc, text, len, &rec);
}

int desempacota_list(const char* text, int len, vki8* tipo, char** list) {
  if (tipo == nullptr || list == nullptr) return REC_INVALID_PARAMETER;
  *tipo = 0;
  *list = nullptr;
  typed_list rec{};
  int rc = rec_unpack_one(&kDoc, text, len, &rec);
  // On failure the caller's outputs keep the 0 and NULL set above.
  if (rc != REC_OK) return rc;
  *tipo = rec.tipo;
  *list = rec.list;
  return REC_OK;
}
