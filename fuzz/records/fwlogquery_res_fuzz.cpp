// desempacota_fwlogquery_res on arbitrary bytes, the caller's table
// dimensions taken from the first three bytes.  A failure returns no array;
// a result that reads is written again (its records counted by the
// context) and from the second writing on the text is stable.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "records/system/fwlogquery.h"

namespace {

int g_msgs = 1, g_mods = 1;

std::string pack(const fwlogquery_ctx* c, const fwlogquery_resdata* recs) {
  char* text = nullptr;
  int len = 0;
  if (empacota_fwlogquery_res(&text, &len, c, g_msgs, g_mods, recs) != 0) std::abort();
  std::string s(text != nullptr ? text : "");
  std::free(text);
  return s;
}

// Reads a result; false when it fails, which must leave no array.
bool read(const std::string& in, fwlogquery_ctx* c, fwlogquery_resdata** recs) {
  *recs = reinterpret_cast<fwlogquery_resdata*>(1);
  int rc = desempacota_fwlogquery_res(in.c_str(), static_cast<int>(in.size()), c, g_msgs, g_mods, recs);
  if (rc != 0 && *recs != nullptr) std::abort();
  // A query without records asks for records it does not carry.
  if (rc == 0 && *recs == nullptr) c->how_many = 0;
  return rc == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > (1 << 16)) return 0;
  g_msgs = 1 + (data[0] * 256 + data[1]) % FWLOGQUERY_N_MSGS;
  g_mods = 1 + data[2] % FWLOGQUERY_N_MODULES;
  auto ctx = std::make_unique<fwlogquery_ctx>();
  fwlogquery_resdata* recs = nullptr;
  if (!read(std::string(reinterpret_cast<const char*>(data + 3), size - 3), ctx.get(), &recs)) return 0;
  std::string prev = pack(ctx.get(), recs);
  std::free(recs);
  for (int round = 0; round < 2; round++) {
    auto back = std::make_unique<fwlogquery_ctx>();
    if (!read(prev, back.get(), &recs)) std::abort();
    std::string again = pack(back.get(), recs);
    std::free(recs);
    if (round == 1 && again != prev) std::abort();
    prev = again;
  }
  return 0;
}
