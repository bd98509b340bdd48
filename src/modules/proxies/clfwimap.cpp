// The IMAP proxy's contexts: the gzip container contextos.imap.
#include "modules/proxies/clfwproxy.h"
#include "modules/proxies/clfwproxy_pack.h"
#include "modules/proxies/clfwproxy_store.h"
#include "records/libera.h"
#include "records/proxies/pop3_doc.h"

int fw_grava_imap(const contexto_imap* ctxs, vku32 lockNum) {
  return proxy_store_save(kImapStore, lockNum, [ctxs](ProxyPayload* p) {
    // The -11 goes through proxy_store_save unchanged and before anything is written, so
    // contextos.imap stays as it was.
    return proxy_pack_into(&p->main, [ctxs](char** t, int* l) { return empacota_imap(t, l, ctxs); }) ? 0 : -11;
  });
}

int fw_recebe_imap(contexto_imap** ctxs) {
  if (ctxs == nullptr) return -11;
  *ctxs = nullptr;
  ProxyPayload p;
  int raw = 0;
  const ProxyLoad got = proxy_store_load(kImapStore, &p, &raw);
  if (got == ProxyLoad::missing) return 0;
  // This store has no lock, so what is left is a failed load, and `raw` then holds load_gz_file's
  // own non-zero code.
  if (got != ProxyLoad::ok) return raw;
  if (desempacota_imap(p.main.data(), static_cast<int>(p.main.size()), ctxs) != 0) {
    libera_contexto_imap(ctxs);
    return -11;
  }
  return 0;
}
