// sitecat_unpack_cat_list (and the request reader) on arbitrary bytes.  A
// list that reads is written again and must read back with the same numbers
// in the same (reversed-twice) order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "records/sitecat/sitecat_doc.h"
#include "runtime/xml/xmlhelperstl.h"

namespace {

std::vector<vki32> ids_of(const sitecat_cat* l) {
  std::vector<vki32> out;
  for (; l != nullptr; l = l->prox) out.push_back(l->id);
  return out;
}

void check_terminated(const sitecat_cat* l) {
  for (; l != nullptr; l = l->prox)
    if (std::memchr(l->nome, 0, sizeof l->nome) == nullptr || std::memchr(l->desc, 0, sizeof l->desc) == nullptr)
      std::abort();
}

// Writes the list again and reads it back: same numbers, reversed.
void check_round_trip(const sitecat_cat* list) {
  char* text = nullptr;
  int len = 0;
  if (sitecat_pack_cat_list(&text, &len, list, nullptr, 0, nullptr) != 0) std::abort();
  sitecat_cat* back = nullptr;
  if (sitecat_unpack_cat_list(text, len, &back, nullptr, nullptr, nullptr) != 0) std::abort();
  std::vector<vki32> a = ids_of(list), b = ids_of(back);
  if (a.size() != b.size() || !std::equal(a.begin(), a.end(), b.rbegin())) std::abort();
  free_cat_list(back);
  XmlHelperStl::_xmlFree(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const int len = static_cast<int>(size);
  sitecat_cat* list = nullptr;
  unsigned char serial[16];
  vku32 t = 0;
  char* lingua = nullptr;
  if (sitecat_unpack_cat_list(text, len, &list, serial, &t, &lingua) == 0) {
    check_terminated(list);
    if (lingua == nullptr || lingua[5] != '\0') std::abort();
    check_round_trip(list);
  } else if (list != nullptr || lingua != nullptr) {
    std::abort();
  }
  free_cat_list(list);
  std::free(lingua);

  if (sitecat_unpack_cat_list_ex(text, len, &list, nullptr, nullptr, nullptr, false) == 0) free_cat_list(list);
  sitecat_cats_req req;
  std::memset(&req, 'x', sizeof req);
  if (sitecat_unpack_cat_list_req(text, len, &req) == 0 && std::memchr(req.lingua, 0, sizeof req.lingua) == nullptr)
    std::abort();
  return 0;
}
