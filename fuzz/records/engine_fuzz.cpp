// The record engine and the typed list reader on arbitrary documents: every
// unpack either fails with nothing left over or gives records that pack again
// into a document that unpacks to the same number of records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "records/engine/entlist.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/engine/typedlist.h"

namespace {

struct fz_rec {
  char name[16];
  vki8 sbyte;
  vku16 port;
  vki32 num;
  vku64 serial;
  double ratio;
  vku8 week[21];
  char* ents;
  char* pool;
  vku8* cert;
  vki32 certlen;
  vku32 grp_a;
  char grp_b[8];
  fz_rec* next;
};

const RecListSpec kEnts{"ents_size", RL_NULL_AS_ONE | RL_DATA_ALWAYS | RL_BAD_DATA_EMPTY};
const RecListSpec kPool{nullptr, RL_SIZE_OPTIONAL};
const RecBytesSpec kCert{"certlen", offsetof(fz_rec, certlen), RK_I32};

const RecField kFields[] = {
    RF_TEXT(fz_rec, name, "name", RF_REQ),      RF_NUM(fz_rec, sbyte, "sbyte", 0, -1),
    RF_NUM(fz_rec, port, "port", 0, 1812),      RF_NUM(fz_rec, num, "num", RF_REQ, 0),
    RF_NUM(fz_rec, serial, "serial", 0, 0),     RF_NUM(fz_rec, ratio, "ratio", 0, 0),
    RF_BLOCK(fz_rec, week, "week", 0, 0xFF),    RF_ENTLIST(fz_rec, ents, "ents", 0, kEnts),
    RF_ENTLIST(fz_rec, pool, "pool", 0, kPool), RF_BYTES(fz_rec, cert, "cert", 0, kCert),
    RF_NUM(fz_rec, certlen, "certlen", 0, 0),   RF_NUM(fz_rec, grp_a, "grp/a", 0, 9),
    RF_TEXT(fz_rec, grp_b, "grp/b", 0),
};

const RecDocSpec kList{
    "fzs",   "fz",    "n_fz", false, kFields, std::size(kFields), sizeof(fz_rec), offsetof(fz_rec, next),
    nullptr, nullptr, 0};

int count_list(void* head) {
  int n = 0;
  for (auto* r = static_cast<fz_rec*>(head); r != nullptr; r = r->next) {
    // Every list handed out ends with its empty name.
    if (r->ents != nullptr) (void)ent_list_size(r->ents);
    if (r->pool != nullptr) (void)ent_list_size(r->pool);
    n++;
  }
  return n;
}

void release(void* head) {
  while (head != nullptr) {
    auto* r = static_cast<fz_rec*>(head);
    head = r->next;
    rec_free_fields(kFields, std::size(kFields), r);
    rec_free(r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  int len = static_cast<int>(size);

  vki8 tipo = 0;
  char* list = nullptr;
  if (desempacota_list(text, len, &tipo, &list) == 0 && list != nullptr)
    (void)ent_list_size(list);
  else if (list != nullptr)
    std::abort();
  rec_free(list);

  void* head = nullptr;
  int n = 0;
  int rc = rec_unpack(&kList, text, len, &head, &n, nullptr);
  if (rc != 0) {
    if (head != nullptr || n != 0) std::abort();
    return 0;
  }
  if (count_list(head) != n) std::abort();
  char* again = nullptr;
  int again_len = 0;
  if (rec_pack(&kList, &again, &again_len, head, 0, nullptr) != 0) std::abort();
  void* head2 = nullptr;
  int n2 = 0;
  if (again != nullptr && (rec_unpack(&kList, again, again_len, &head2, &n2, nullptr) != 0 || n2 != n)) std::abort();
  RecDoc::_xmlFree(again);
  release(head2);
  release(head);
  return 0;
}
