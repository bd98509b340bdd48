/*
 * Pulls texts, numbers and name lists out of a parsed settings document, and loads such a document
 * from its container. A reader opens it with clfwmod_load_doc, picks fields by XPath and later
 * hands name arrays back to clfwmod_free_names.
 */
#include "modules/common/clfwmod_doc.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/xml/xmlhelperstl.h"

namespace {

// Room for 36 characters and the closing zero.
constexpr size_t kNameSize = 37;

struct XPathObj {
  xmlXPathObjectPtr p;
  ~XPathObj() {
    if (p != nullptr) XmlHelperStl::_xmlXPathFreeObject(p);
  }
};

}  // namespace

void clfwmod_doc_text(xmlDocPtr doc, const char* xpath, char* field, size_t size) {
  const std::string s = XmlHelperStl::getXPathNodeText(doc, xpath);
  // The size must be at least 1, since size - 1 would wrap at 0.
  const size_t n = strnlen(s.c_str(), size - 1);  // an embedded zero ends the text
  std::memcpy(field, s.data(), n);
  field[n] = '\0';
}

bool clfwmod_doc_i32(xmlDocPtr doc, const char* xpath, vki32* out) {
  *out = 0;
  const std::string s = XmlHelperStl::getXPathNodeText(doc, xpath);
  if (s.empty()) return true;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // The whole text must be the number: "12" passes, "12a" stops at the letter and fails, and
  // 2147483648 is one past the 32-bit range.
  if (errno != 0 || end == s.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<vki32>(v);
  return true;
}

bool clfwmod_doc_names(xmlDocPtr doc, const char* xpath, char*** names, int* count) {
  *names = nullptr;
  *count = 0;
  XPathObj set{XmlHelperStl::getXPathNodeSet(doc, xpath)};
  if (set.p == nullptr || set.p->nodesetval == nullptr || set.p->nodesetval->nodeNr <= 0) return true;
  const int n = set.p->nodesetval->nodeNr;
  auto** arr = static_cast<char**>(std::calloc(static_cast<size_t>(n), sizeof(char*)));
  if (arr == nullptr) return false;
  for (int i = 0; i < n; ++i) {
    arr[i] = static_cast<char*>(std::calloc(1, kNameSize));
    if (arr[i] == nullptr) {
      // Only the names before this one exist, so a failure at index 3 frees 0 to 2 and the array.
      int made = i;
      clfwmod_free_names(&arr, &made);
      return false;
    }
    const std::string s = XmlHelperStl::getFirstChildText(doc, set.p->nodesetval->nodeTab[i], "name");
    // At most 36 bytes are copied into zeroed memory, so the name stays terminated.
    std::memcpy(arr[i], s.data(), strnlen(s.c_str(), kNameSize - 1));
  }
  *names = arr;
  *count = n;
  return true;
}

void clfwmod_free_names(char*** names, int* count) {
  if (*names != nullptr)
    for (int i = 0; i < *count; ++i) std::free((*names)[i]);
  std::free(*names);
  *names = nullptr;
  *count = 0;
}

int clfwmod_load_doc(const char* sys_path, xmlDocPtr* doc) {
  *doc = nullptr;
  char* buf = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(sys_path).c_str(), &buf, &len);
  // errno has to be read before another call can change it; it separates a missing file from an
  // unreadable one.
  if (rc == -1 && errno == ENOENT) return 1;
  if (rc != 0) return -1;
  *doc = buf != nullptr ? XmlHelperStl::createDocFromMemData(buf, len) : nullptr;
  std::free(buf);
  return *doc != nullptr ? 0 : -2;
}
