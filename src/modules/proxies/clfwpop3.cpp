// The POP3 proxy's contexts as binary images: each context's 360-byte record
// in contextos-500.pop3 and, in filtros-450.pop3, the 280-byte attachment
// rules of all contexts one after another in the order of the contexts, so a
// context's rules start after the sum of the `n_attachs` before it.  Records
// are stored as they lie in memory with their links zeroed; both files are
// saved and read under the lock of the POP3 proxy's program file.
#include <cstdint>
#include <cstring>

#include "modules/proxies/clfwproxy.h"
#include "modules/proxies/clfwproxy_store.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "store/entity/clfwentity.h"

namespace {

constexpr size_t kCtxSize = sizeof(contexto_pop3);
constexpr size_t kRuleSize = sizeof(regra_attach);

template <size_t N>
void terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

// The context's image: links zeroed, the antivirus entity's pointers, which
// mean nothing outside this process, cleared, and the rule count that of
// the rules written with it, so a reader never takes another context's
// rules for this one's.
void put_ctx(std::string* out, const contexto_pop3& c, vku16 n_rules) {
  contexto_pop3 img;
  std::memcpy(&img, &c, kCtxSize);
  img.attachs = nullptr;
  img.prox = nullptr;
  img.n_attachs = n_rules;
  fw_ent_detach(&img.virus);
  out->append(reinterpret_cast<const char*>(&img), kCtxSize);
}

void put_rule(std::string* out, const regra_attach& r) {
  regra_attach img;
  std::memcpy(&img, &r, kRuleSize);
  img.prox = nullptr;
  out->append(reinterpret_cast<const char*>(&img), kRuleSize);
}

contexto_pop3* take_ctx(const char* at) {
  auto* c = static_cast<contexto_pop3*>(rec_alloc(kCtxSize));
  if (c == nullptr) return nullptr;
  std::memcpy(c, at, kCtxSize);
  c->attachs = nullptr;
  c->prox = nullptr;
  fw_ent_detach(&c->virus);
  terminate(c->nome);
  terminate(c->e_mail);
  terminate(c->virus.name);
  return c;
}

// The context's `n_attachs` rules from `at`, linked in order; false when
// memory runs out (what was linked stays with the context).
bool take_rules(contexto_pop3* c, const char* at) {
  regra_attach** tail = &c->attachs;
  for (vku16 i = 0; i < c->n_attachs; i++, at += kRuleSize) {
    auto* r = static_cast<regra_attach*>(rec_alloc(kRuleSize));
    if (r == nullptr) return false;
    std::memcpy(r, at, kRuleSize);
    r->prox = nullptr;
    terminate(r->nome);
    terminate(r->type);
    terminate(r->subtype);
    terminate(r->string);
    terminate(r->e_mail);
    *tail = r;
    tail = &r->prox;
  }
  return true;
}

}  // namespace

int clfwpop3_parse_images(const void* ctx_bytes, size_t ctx_len, const void* rule_bytes, size_t rule_len, int n_ctx,
                          contexto_pop3** ctxs) {
  if (ctxs == nullptr) return 1;
  *ctxs = nullptr;
  if (ctx_len % kCtxSize != 0 || (ctx_len > 0 && ctx_bytes == nullptr)) return 1;
  const char* ctx_at = static_cast<const char*>(ctx_bytes);
  const char* rules = static_cast<const char*>(rule_bytes);
  contexto_pop3** tail = ctxs;
  size_t rules_before = 0;  // the rules of the contexts already passed
  bool found = false;
  for (size_t off = 0; off < ctx_len && !found; off += kCtxSize) {
    contexto_pop3 head;
    std::memcpy(&head, ctx_at + off, kCtxSize);
    const size_t first = rules_before;
    rules_before += head.n_attachs;
    if (n_ctx != 0 && static_cast<int>(head.id) != n_ctx) continue;
    found = n_ctx != 0;
    // The rules are checked against the rule bytes before anything is
    // allocated for them.
    if (rules_before * kRuleSize > rule_len) {
      libera_contexto_pop3(ctxs);
      return 1;
    }
    contexto_pop3* c = take_ctx(ctx_at + off);
    if (c == nullptr) {
      libera_contexto_pop3(ctxs);
      return 1;
    }
    *tail = c;
    tail = &c->prox;
    if (!take_rules(c, rules + first * kRuleSize)) {
      libera_contexto_pop3(ctxs);
      return 1;
    }
  }
  return n_ctx != 0 && !found ? 2 : 0;
}

int fw_grava_pop3(const contexto_pop3* ctxs, vku32 lockNum) {
  return proxy_store_save(kPop3Store, lockNum, [ctxs](ProxyPayload* p) {
    for (const contexto_pop3* c = ctxs; c != nullptr; c = c->prox) {
      vku16 n = 0;
      for (const regra_attach* r = c->attachs; r != nullptr && n < UINT16_MAX; r = r->prox, n++)
        put_rule(&p->companion, *r);
      put_ctx(&p->main, *c, n);
    }
    return 0;
  });
}

int fw_recebe_pop3(contexto_pop3** ctxs, int n_ctx) {
  if (ctxs == nullptr) return 1;
  *ctxs = nullptr;
  ProxyPayload p;
  int raw = 0;
  switch (proxy_store_load(kPop3Store, &p, &raw)) {
    case ProxyLoad::ok:
      break;
    case ProxyLoad::missing:
      return n_ctx != 0 ? 2 : 0;
    default:
      return 1;
  }
  return clfwpop3_parse_images(p.main.data(), p.main.size(), p.companion.data(), p.companion.size(), n_ctx, ctxs);
}
