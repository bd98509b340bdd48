// desempacota_ctrlconn on arbitrary bytes, through the three lists of a rule.
#include "records/filters/antispoof_doc.h"
#include "records/libera.h"
#include "records/proxy_doc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_proxy_doc<FuzzListDoc<CtrlConnRule, desempacota_ctrlconn, empacota_ctrlconn, libera_ctrlconn>>(data,
                                                                                                             size);
}
