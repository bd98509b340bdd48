// desempacota_log_strings on arbitrary bytes: a failure returns nothing; the
// texts that read (Latin-1) are held in UTF-8 again, as the daemon holds
// them, written again, and from the second writing on the document is
// stable.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "records/system/fwlogquery.h"
#include "runtime/xml/xmltext.h"
#include "support/doc_round_trip.h"

namespace {

// Reads a document into two text arrays and a table, converts the texts and writes them out again,
// three times in a row. Read owns everything the reader hands over and frees it on each way out of
// repack(), so the counts must match the arrays.
struct Read {
  char** msgs = nullptr;
  char** mods = nullptr;
  int n_msgs = 0, n_mods = 0;
  vku8* table = nullptr;
  ~Read() {
    for (int i = 0; i < n_msgs; i++) std::free(msgs[i]);
    for (int i = 0; i < n_mods; i++) std::free(mods[i]);
    std::free(msgs);
    std::free(mods);
    std::free(table);
  }
};

std::vector<std::string> as_utf8(char** texts, int n, std::vector<const char*>* ptrs) {
  std::vector<std::string> out(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    if (texts[i] != nullptr) vkxml::latin1_to_stored(texts[i], false, SIZE_MAX, &out[static_cast<size_t>(i)]);
  }
  // Pointers are taken only once every string is filled, and null texts stay null. They point into
  // the returned vector, so the caller must keep it until packing is done.
  for (int i = 0; i < n; i++) ptrs->push_back(texts[i] != nullptr ? out[static_cast<size_t>(i)].c_str() : nullptr);
  return out;
}

bool repack(const std::string& in, std::string* out) {
  Read r;
  int rc = desempacota_log_strings(in.c_str(), static_cast<int>(in.size()), &r.msgs, &r.n_msgs, &r.mods, &r.n_mods,
                                   &r.table);
  if (rc != 0 && (r.msgs != nullptr || r.mods != nullptr || r.table != nullptr || r.n_msgs != 0)) std::abort();
  // Success without a message array also counts as nothing read.
  if (rc != 0 || r.msgs == nullptr) return false;
  std::vector<const char*> mp, dp;
  auto keep1 = as_utf8(r.msgs, r.n_msgs, &mp);
  auto keep2 = as_utf8(r.mods, r.n_mods, &dp);
  char* text = nullptr;
  int len = 0;
  int prc = empacota_log_strings(&text, &len, mp.data(), r.n_msgs, dp.data(), r.n_mods, r.table);
  *out = fuzz_doc::take(prc, text, len);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  std::string a, b, c;
  if (!repack(std::string(reinterpret_cast<const char*>(data), size), &a)) return 0;
  // Only the second and third writings are compared, but all three reads must succeed.
  if (!repack(a, &b) || !repack(b, &c) || b != c) std::abort();
  return 0;
}
