// desempacota_ftp on arbitrary bytes: contexts and their command rules.
#include "records/libera.h"
#include "records/proxies/ftp_doc.h"
#include "records/proxy_doc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_proxy_doc<FuzzListDoc<contexto_ftp, desempacota_ftp, empacota_ftp, libera_ftp>>(data, size);
}
