// Arbitrary replies of the log-query daemon through the reader of their
// header: what it accepts has a check word that fits its count and a count
// that a reply may hold; what it refuses leaves nothing behind.  Each input
// is also tried with its check word made to fit, so the count's bounds are
// reached, not only the check word's refusal.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "store/eventlog/fwcllog.h"

namespace {

void check(const uint8_t* data, size_t size) {
  auto out = std::make_unique<fwlogquery_ctx>();
  std::memset(out.get(), 0x5A, sizeof *out);
  int r = fwlogquery_parse_reply(data, size, out.get());
  if (r == 0) {
    if (size < sizeof(fwlogqueryd_pkt)) std::abort();
    if (out->how_many < 0 || out->how_many > FWLOGQUERY_MAX_RESULTS) std::abort();
    vki32 id;
    std::memcpy(&id, data, sizeof id);
    if (id != fwlogquery_check_word(out->how_many)) std::abort();
  } else {
    if (r != -2) std::abort();
    const std::vector<uint8_t> zero(sizeof *out, 0);
    if (std::memcmp(out.get(), zero.data(), zero.size()) != 0) std::abort();  // nothing half-read
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(data, size);
  if (size >= offsetof(fwlogqueryd_pkt, ctx) + offsetof(fwlogquery_ctx, how_many) + sizeof(vki32)) {
    std::vector<uint8_t> fixed(data, data + size);
    vki32 how_many;
    std::memcpy(&how_many, fixed.data() + offsetof(fwlogqueryd_pkt, ctx) + offsetof(fwlogquery_ctx, how_many),
                sizeof how_many);
    vki32 id = fwlogquery_check_word(how_many);
    std::memcpy(fixed.data(), &id, sizeof id);
    check(fixed.data(), fixed.size());
  }
  return 0;
}
