// desempacota_pop3 on arbitrary bytes.
#include "records/libera.h"
#include "records/mailctx_fuzz.h"
#include "records/proxies/pop3_doc.h"

// Only the third writing is compared, against the second; the first may still differ.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mailctx_check<contexto_pop3>(data, size, desempacota_pop3, empacota_pop3, libera_pop3);
}
