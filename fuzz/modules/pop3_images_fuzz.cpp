// Arbitrary bytes as the POP3 proxy's context and rule files, through the
// image reader.  The input's first two bytes are the context asked for (0:
// all), the third the number of whole context records in the context file
// and the fourth, halved, the bytes of a cut record after them; the rest is
// the rule file.  Whatever it accepts has terminated texts, exactly
// `n_attachs` rules per context and no pointer from the files; whatever it
// refuses leaves no list.
#include <cstdint>
#include <cstdlib>

#include "modules/proxies/clfwproxy.h"
#include "records/libera.h"
#include "support/text_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int n_ctx = data[0] | data[1] << 8;
  size_t ctx_len = data[2] * sizeof(contexto_pop3) + (data[3] >> 1);
  const uint8_t* rest = data + 4;
  size_t left = size - 4;
  if (ctx_len > left) ctx_len = left;
  contexto_pop3* list = reinterpret_cast<contexto_pop3*>(0x1);
  const int rc = clfwpop3_parse_images(rest, ctx_len, rest + ctx_len, left - ctx_len, n_ctx, &list);
  if (rc != 0) {
    if ((rc != 1 && rc != 2) || list != nullptr) std::abort();
    return 0;
  }
  for (const contexto_pop3* c = list; c != nullptr; c = c->prox) {
    if (n_ctx != 0 && (c->id != n_ctx || c->prox != nullptr)) std::abort();
    check_text(c->nome);
    check_text(c->e_mail);
    check_text(c->virus.name);
    int n = 0;
    for (const regra_attach* r = c->attachs; r != nullptr; r = r->prox, n++) {
      check_text(r->nome);
      check_text(r->type);
      check_text(r->subtype);
      check_text(r->string);
      check_text(r->e_mail);
    }
    if (n != c->n_attachs) std::abort();
  }
  libera_contexto_pop3(&list);
  return 0;
}
