// Arbitrary bytes as the SSL proxy's context file, through its readers: the
// plain gzip stream (or a file that is not gzip, taken as it is) and the
// context document in it.  What the stream reader accepts is a terminated
// document of the size it gives; whatever either refuses leaves nothing
// with the caller.
#include <cstdint>
#include <cstdlib>

#include "modules/ssl/clfwssl.h"
#include "records/libera.h"
#include "support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root::root({"/vekmar/config/firewall"});
  fuzz_root::write("/vekmar/config/firewall/contextos_ssl.gz", data, size);
  char* doc = nullptr;
  int len = -1;
  const int rc = fw_recebe_ssl_empacotado(&doc, &len);
  if (rc != 0 && (doc != nullptr || len != 0)) std::abort();
  if (rc == 0 && (len < 0 || (doc == nullptr) != (len == 0) || (doc != nullptr && doc[len] != '\0'))) std::abort();
  std::free(doc);
  contexto_ssl* list = nullptr;
  const int lrc = fw_recebe_ssl(&list);
  if (lrc != 0 && list != nullptr) std::abort();
  for (const contexto_ssl* c = list; c != nullptr; c = c->prox)
    if ((c->cert_buf == nullptr && c->cert_len != 0) || (c->key_buf == nullptr && c->key_len != 0)) std::abort();
  libera_ssl(list);
  return 0;
}
