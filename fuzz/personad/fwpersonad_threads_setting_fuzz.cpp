// Arbitrary bytes as the worker-count setting file.
//
// Invariants: the count is always from 1 to 15, and it is other than 15
// only when the text, without the blanks around it, is that number written
// in decimal digits alone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "personad/fwpersonad_req_threads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const int n = fwpersonad_parse_n_req_threads(text, size);
  if (n < 1 || n > FWPERSONAD_MAX_REQ_THREADS) std::abort();
  if (n != FWPERSONAD_MAX_REQ_THREADS) {
    std::string t(text, size);
    const size_t first = t.find_first_not_of(" \t\r\n");
    const size_t last = t.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) std::abort();
    t = t.substr(first, last - first + 1);
    if (t.find_first_not_of("0123456789") != std::string::npos || std::stoi(t) != n) std::abort();
  }
  return 0;
}
