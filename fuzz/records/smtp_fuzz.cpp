// desempacota_smtp on arbitrary bytes, with every sub-document it embeds.
#include "records/libera.h"
#include "records/mailctx_fuzz.h"
#include "records/proxies/smtp_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mailctx_check<contexto_smtp>(data, size, desempacota_smtp, empacota_smtp, libera_smtp);
}
