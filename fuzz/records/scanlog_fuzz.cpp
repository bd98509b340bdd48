// desempacota_scanlog on arbitrary bytes, the caller's table dimensions
// taken from the first three bytes.  A context that reads is written again
// with the dimensions the reader handed back, and from the second writing
// on the document is stable.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "records/system/fwlogquery.h"
#include "support/doc_round_trip.h"

namespace {

std::string pack(const fwlogquery_ctx* c, int msgs, int mods) {
  char* text = nullptr;
  int len = 0;
  int rc = empacota_scanlog(&text, &len, c, msgs, mods);
  return fuzz_doc::take(rc, text, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1 << 16)) return 0;
  int msgs = 1 + (data[0] * 256 + data[1]) % FWLOGQUERY_N_MSGS;
  int mods = 1 + data[2] % FWLOGQUERY_N_MODULES;
  auto ctx = std::make_unique<fwlogquery_ctx>();
  if (desempacota_scanlog(reinterpret_cast<const char*>(data + 3), static_cast<int>(size - 3), ctx.get(), &msgs,
                          &mods) != 0)
    return 0;
  if (msgs < 1 || mods < 1 || msgs * mods > FWLOGQUERY_MSG_MOD_SIZE) std::abort();
  std::string prev = pack(ctx.get(), msgs, mods);
  for (int round = 0; round < 2; round++) {
    auto back = std::make_unique<fwlogquery_ctx>();
    if (desempacota_scanlog(prev.c_str(), static_cast<int>(prev.size()), back.get(), &msgs, &mods) != 0) std::abort();
    std::string again = pack(back.get(), msgs, mods);
    if (round == 1 && again != prev) std::abort();
    prev = again;
  }
  return 0;
}
