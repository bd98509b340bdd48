// Identity texts and identity list documents from peers: an accepted text
// must print back as itself, an accepted list must pack and unpack the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkid.h"
#include "runtime/xml/parserxml.h"

namespace {

void check_text(const std::string& text) {
  vkid id = 0;
  if (vkid_parse(text.c_str(), &id) == 0) {
    char back[VKID_TEXT_SIZE];
    vkid_show(id, back);
    if (std::strcmp(back, text.c_str()) != 0) std::abort();
  } else if (id != 0 || vkid_str2bin(text.c_str()) != 0) {
    std::abort();
  }
}

void check_list(const std::string& doc) {
  vkid* ids = nullptr;
  int n = 0;
  int rc = vkid_unpack_vkid(doc.data(), static_cast<int>(doc.size()), &ids, &n);
  if (rc != 0 && (ids != nullptr || n != 0)) std::abort();
  if (rc == 0 && n > 0) {
    char* text = nullptr;
    int len = 0;
    if (vkid_pack_vkid(&text, &len, ids, n) != 0) std::abort();
    vkid* again = nullptr;
    int m = 0;
    if (vkid_unpack_vkid(text, len, &again, &m) != 0 || m != n ||
        std::memcmp(again, ids, sizeof(vkid) * static_cast<size_t>(n)) != 0)
      std::abort();
    std::free(again);
    parserXML::_xmlFree(text);
  }
  std::free(ids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);  // terminated copy
  check_text(input);
  check_list(input);
  return 0;
}
