// Arbitrary bytes as ctrlconn-500.dat.  Whatever the reader accepts is a
// list ending in null whose rules hold three closed name lists; whatever it
// refuses hands out nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "modules/ctrlconn/clfwctrlconn.h"
#include "records/engine/entlist.h"

namespace {
void walk(const char* list) {
  if (list == nullptr) std::abort();
  for (const char* n = list; *n != '\0'; n += std::strlen(n) + 1) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CtrlConnRule* head = reinterpret_cast<CtrlConnRule*>(&size);
  const int rc = clfwctrlconn_parse(data, size, &head);
  if (rc != 0) {
    if (head != nullptr || (rc != -1 && rc != -2 && rc != -3)) std::abort();
    return 0;
  }
  size_t bytes = 0;
  for (const CtrlConnRule* r = head; r != nullptr; r = r->next) {
    walk(r->src);
    walk(r->dst);
    walk(r->serv);
    bytes += sizeof(CtrlConnRule) + 6;
  }
  if (bytes > size) std::abort();
  clfwctrlconn_destroy(&head);
  return 0;
}
