// Telnet and FTP proxy contexts.
#pragma once

#include "runtime/types/vktypes.h"

// Node of a context's access list, chained through prox; the owner's n_acessos must always match
// the chain's length.
typedef struct acesso_telnet_ {
  vki8 tipo;
  vki8 permissao;
  char nome[64];
  char auth[64];
  struct acesso_telnet_* prox;
} acesso_telnet;

typedef struct contexto_telnet_ {
  vku16 id;
  char nome[16];
  vku16 n_procs;
  vki8 dns;
  vku16 timeout;
  vki8 def_perm;
  vku16 n_acessos;
  acesso_telnet* acesso;
  struct contexto_telnet_* prox;
} contexto_telnet;

typedef enum { FWFTP_ALLOW = 0, FWFTP_DENY = 1 } clfwftp_action;
// Pins the enum to four bytes, so action and default_act keep their width and the records their
// layout.
static_assert(sizeof(clfwftp_action) == 4);

// Rules form a singly linked list from contexto_ftp.rules; freeing a rule includes freeing its
// command.
typedef struct clfwftp_rule_ {
  struct clfwftp_rule_* prox;
  char* command;  // owned, NUL-terminated
  vki32 command_len;
  clfwftp_action action;
} clfwftp_rule;

typedef struct contexto_ftp_ {
  struct contexto_ftp_* prox;
  vku16 id;
  vku16 timeout;
  vku16 n_procs;
  vku8 dns;
  clfwftp_action default_act;
  clfwftp_rule* rules;
  vku8 block_h_ports;
  vki32 log_down_up;
} contexto_ftp;
