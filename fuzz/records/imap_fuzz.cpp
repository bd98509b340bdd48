// desempacota_imap on arbitrary bytes.
#include "records/libera.h"
#include "records/mailctx_fuzz.h"
#include "records/proxies/pop3_doc.h"

// Hands the reader, writer and release function to mailctx_check, with contexto_imap as the record
// type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return mailctx_check<contexto_imap>(data, size, desempacota_imap, empacota_imap, libera_imap);
}
