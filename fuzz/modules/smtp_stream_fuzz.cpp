// Arbitrary bytes as the SMTP proxy's context file, through its reader: the
// plain gzip stream (or, as gzip readers do, a file that is not gzip taken
// as it is) and the document in it.  Whatever it accepts is a list of
// contexts with terminated texts, the one asked for alone when a context
// is asked for; whatever it refuses leaves no list.
#include <cstdint>
#include <cstdlib>

#include "modules/proxies/clfwproxy.h"
#include "records/libera.h"
#include "support/fuzz_root.h"
#include "support/text_checks.h"

namespace {

void check(int rc, contexto_smtp* list, int n_ctx) {
  if (rc < 0 || rc > 3 || (rc != 0 && list != nullptr)) std::abort();
  for (const contexto_smtp* c = list; c != nullptr; c = c->prox) {
    check_text(c->nome);
    check_text(c->e_mail);
    if (n_ctx != 0 && (c->id != n_ctx || c->prox != nullptr)) std::abort();
  }
  libera_smtp(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_root::root({"/vekmar/config/firewall"});
  fuzz_root::write("/vekmar/config/firewall/contextos-600.smtp", data, size);
  contexto_smtp* all = nullptr;
  const int rc = fw_recebe_smtp(&all, 0);
  const int first_id = all != nullptr ? all->id : 0;
  check(rc, all, 0);
  if (first_id != 0) {
    contexto_smtp* one = nullptr;
    const int one_rc = fw_recebe_smtp(&one, first_id);
    check(one_rc, one, first_id);
  }
  return 0;
}
