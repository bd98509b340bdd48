// Small context lists for the proxy store tests, built with the record
// allocator so that each list is released with its own release function.
#pragma once

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "records/engine/recmem.h"
#include "records/libera.h"

namespace proxyfix {

// Each builder relies on the record starting out zeroed: it fills in just the fields its tests
// look at, and nothing sets the link of the last node, so the null that ends a list comes from
// here.
template <typename T>
T* rec() {
  return static_cast<T*>(rec_calloc(1, sizeof(T)));
}

template <size_t N>
void put(char (&field)[N], const std::string& text) {
  // N comes from the array itself, so text longer than N - 1 characters is cut and still ends in a
  // NUL. The "%s" keeps a percent sign in the text from being read as a format.
  std::snprintf(field, N, "%s", text.c_str());
}

// Links `nodes` in order through `link` and returns the first.
template <typename T>
T* chain(const std::vector<T*>& nodes, T* T::*link) {
  // Written as i + 1 < size() because size() - 1 would wrap around on an empty vector.
  for (size_t i = 0; i + 1 < nodes.size(); i++) nodes[i]->*link = nodes[i + 1];
  return nodes.empty() ? nullptr : nodes.front();
}

inline contexto_ftp* ftp_list(std::initializer_list<int> ids) {
  std::vector<contexto_ftp*> v;
  for (int id : ids) {
    auto* c = rec<contexto_ftp>();
    c->id = static_cast<vku16>(id);
    c->timeout = 300;
    c->default_act = FWFTP_DENY;
    auto* r = rec<clfwftp_rule>();
    // The command is an allocation of its own from the record allocator, not a pointer to the
    // literal, since it is released along with the list.
    r->command = rec_strdup("RETR");
    // The four letters of RETR, without the closing NUL.
    r->command_len = 4;
    c->rules = r;
    v.push_back(c);
  }
  return chain(v, &contexto_ftp::prox);
}

inline contexto_telnet* telnet_list(std::initializer_list<int> ids) {
  std::vector<contexto_telnet*> v;
  for (int id : ids) {
    auto* c = rec<contexto_telnet>();
    c->id = static_cast<vku16>(id);
    put(c->nome, "tn" + std::to_string(id));
    auto* a = rec<acesso_telnet>();
    put(a->nome, "host" + std::to_string(id));
    put(a->auth, "none");
    c->acesso = a;
    // Must agree with the single record hung on acesso above.
    c->n_acessos = 1;
    v.push_back(c);
  }
  return chain(v, &contexto_telnet::prox);
}

inline contexto_smtp* smtp_list(std::initializer_list<int> ids) {
  std::vector<contexto_smtp*> v;
  for (int id : ids) {
    auto* c = rec<contexto_smtp>();
    c->id = static_cast<vku16>(id);
    put(c->nome, "smtp" + std::to_string(id));
    put(c->e_mail, "postmaster@example.com");
    v.push_back(c);
  }
  return chain(v, &contexto_smtp::prox);
}

// POP3 contexts with the given ids and rule counts; rule k of the whole
// store is named "r<k>".
inline contexto_pop3* pop3_list(std::initializer_list<std::pair<int, int>> id_rules) {
  std::vector<contexto_pop3*> v;
  // Counted outside the loop over contexts, so the names run on: {{1, 2}, {2, 1}} gives r0 and r1
  // to the first context and r2 to the second.
  int k = 0;
  for (auto [id, n] : id_rules) {
    auto* c = rec<contexto_pop3>();
    c->id = static_cast<vku16>(id);
    put(c->nome, "pop" + std::to_string(id));
    c->n_attachs = static_cast<vku16>(n);
    c->flags = 3;
    std::vector<regra_attach*> rules;
    for (int j = 0; j < n; j++, k++) {
      auto* r = rec<regra_attach>();
      put(r->nome, "r" + std::to_string(k));
      put(r->type, "application");
      r->acao = 1;
      rules.push_back(r);
    }
    // With n at 0 the chain is null, which agrees with an n_attachs of 0.
    c->attachs = chain(rules, &regra_attach::prox);
    v.push_back(c);
  }
  return chain(v, &contexto_pop3::prox);
}

inline contexto_imap* imap_list(std::initializer_list<int> ids) {
  std::vector<contexto_imap*> v;
  for (int id : ids) {
    auto* c = rec<contexto_imap>();
    c->pop3.id = static_cast<vku16>(id);
    put(c->pop3.nome, "imap" + std::to_string(id));
    c->serverSSLPort = 993;
    c->connectToServerUsingSSL = true;
    v.push_back(c);
  }
  // These contexts are linked through the pop3 record inside them, and prox points at the next
  // context's pop3 part. That is not a link from contexto_imap to contexto_imap, so chain() does
  // not fit and the loop is written out.
  for (size_t i = 0; i + 1 < v.size(); i++) v[i]->pop3.prox = &v[i + 1]->pop3;
  return v.empty() ? nullptr : v.front();
}

inline fwrpcmap_ctx* pmap_list(std::initializer_list<int> ids) {
  std::vector<fwrpcmap_ctx*> v;
  for (int id : ids) {
    auto* c = rec<fwrpcmap_ctx>();
    c->id = static_cast<vku16>(id);
    c->default_act = PMAP_DENY;
    auto* r = rec<fwrpcmap_rule>();
    r->prog = 100003;
    c->rules = r;
    v.push_back(c);
  }
  return chain(v, &fwrpcmap_ctx::next);
}

inline clfwdce_ctx* dce_list(std::initializer_list<int> ids) {
  std::vector<clfwdce_ctx*> v;
  for (int id : ids) {
    auto* c = rec<clfwdce_ctx>();
    c->id = static_cast<vku16>(id);
    auto* r = rec<clfwdce_rule>();
    // Gives 0x00, 0x11, up to 0xFF (15 * 17 = 255, the most a byte holds). All sixteen differ, so
    // bytes stored in the wrong order show up.
    for (int b = 0; b < 16; b++) r->uuid.data[b] = static_cast<vku8>(b * 17);
    r->action = FWDCE_DENY;
    c->rules = r;
    v.push_back(c);
  }
  return chain(v, &clfwdce_ctx::next);
}

// The ids of a list, in order.
template <typename T, typename Link>
std::vector<int> ids_of(const T* head, Link next) {
  // next is a callable that returns the following node, or null at the end, so one loop serves
  // lists linked through prox and through next. A null head gives an empty vector.
  std::vector<int> out;
  for (const T* c = head; c != nullptr; c = next(c)) out.push_back(c->id);
  return out;
}

}  // namespace proxyfix
