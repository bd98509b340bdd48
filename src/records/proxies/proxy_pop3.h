// POP3 and IMAP proxy contexts.
#pragma once

#include <cstddef>

#include "records/core/entity.h"
#include "records/proxies/proxy_smtp.h"
#include "runtime/types/vktypes.h"

// Written raw to a file by the POP3 proxy's client: 360 bytes, little-endian,
// natural alignment.  The two pointers mean nothing on disk.
typedef struct contexto_pop3_ {
  char nome[37];
  vku16 id;
  vku16 n_procs;
  vku16 timeout;
  char e_mail[80];
  vku16 n_attachs;
  regra_attach* attachs;
  Entity virus;  // the antivirus agent, held by value; all zero when none
  struct contexto_pop3_* prox;
  vku32 flags;
} contexto_pop3;
static_assert(sizeof(contexto_pop3) == 360);
static_assert(offsetof(contexto_pop3, id) == 38 && offsetof(contexto_pop3, n_procs) == 40);
static_assert(offsetof(contexto_pop3, timeout) == 42 && offsetof(contexto_pop3, e_mail) == 44);
static_assert(offsetof(contexto_pop3, n_attachs) == 124 && offsetof(contexto_pop3, attachs) == 128);
static_assert(offsetof(contexto_pop3, virus) == 136 && offsetof(contexto_pop3, prox) == 344);
static_assert(offsetof(contexto_pop3, flags) == 352);

// An IMAP context: a POP3 context (whose prox leads to the next IMAP
// context) and two more settings.
typedef struct contexto_imap_ {
  contexto_pop3 pop3;
  bool connectToServerUsingSSL;
  vku16 serverSSLPort;
} contexto_imap;
static_assert(sizeof(contexto_imap) == 368);
static_assert(offsetof(contexto_imap, connectToServerUsingSSL) == 360 && offsetof(contexto_imap, serverSSLPort) == 362);
