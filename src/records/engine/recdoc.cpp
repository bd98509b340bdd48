#include "records/engine/recdoc.h"

#include <cstdlib>

namespace {
// The parser's message is a constant text the engine does not pass on.
thread_local const char* t_parse_message = nullptr;
}  // namespace

RecDoc::RecDoc(const char* text, int len, int* err)
    : parserXML(text, len, nullptr, false, err, &t_parse_message, "1.0") {}

int RecDoc::getTAGBytes(const char* path, std::vector<vku8>* out, int depth) {
  out->clear();
  char* text = nullptr;
  int size = 0;
  int rc = getTAGString(path, &text, &size, depth);
  if (rc != REC_OK || text == nullptr) return rc;
  unsigned char* bytes = nullptr;
  size_t n = 0;
  rc = base64_decode(text, &bytes, &n);
  std::free(text);
  if (rc == REC_OK && bytes != nullptr) out->assign(bytes, bytes + n);
  std::free(bytes);
  return rc;
}
