// desempacota_fwpersonad_kill_sess on arbitrary bytes: a failure leaves a
// zero record; a record that reads is written and read back to the same
// record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "records/system/personad_recs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  fwpersonad_kill_sess k{};
  int rc = desempacota_fwpersonad_kill_sess(reinterpret_cast<const char*>(data), static_cast<int>(size), &k);
  static const fwpersonad_kill_sess zero{};
  if (rc != 0) {
    if (std::memcmp(&k, &zero, sizeof(k)) != 0) std::abort();
    return 0;
  }
  char* text = nullptr;
  int len = 0;
  if (empacota_fwpersonad_kill_sess(&text, &len, &k) != 0) std::abort();
  fwpersonad_kill_sess back{};
  if (desempacota_fwpersonad_kill_sess(text, len, &back) != 0) std::abort();
  std::free(text);
  if (back.tipo_req != k.tipo_req || back.ip != k.ip || back.user_num != k.user_num) std::abort();
  return 0;
}
