// SMTP proxy contexts, their rules and anti-spam settings.  The attachment
// rule is shared with the POP3 and IMAP contexts.
#pragma once

#include <cstddef>

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

enum { SMTP_N_USER_RBL = 20 };

typedef struct user_rbl_def_ {
  vku8 ativo;  // slot in use
  char zona[40];
  char url[40];
  char nome[15];
} user_rbl_def;

typedef struct regra_smtp_ {
  char nome[16];
  vki8 campo1;
  vki8 forma1;
  char string1[80];
  vki8 campo2;
  vki8 forma2;
  char string2[80];
  vki8 campo3;
  vki8 forma3;
  char string3[80];
  vki8 operacao;
  vki8 acao;
  vki8 evento;
  vki8 forward;
  char e_mail[80];
  struct regra_smtp_* prox;
} regra_smtp;

typedef struct regra_rev_dns_ {
  char nome[16];
  vki8 forma;
  char string[80];
  vki8 check_alias;
  vki8 acao;
  vki8 evento;
  struct regra_rev_dns_* prox;
} regra_rev_dns;

// Stored raw by the POP3 proxy's client: 280 bytes, natural alignment.
typedef struct regra_attach_ {
  char nome[16];
  char type[16];
  char subtype[72];
  vki8 acao;
  vki8 operacao;
  vki8 forma;
  vki8 evento;
  char string[80];
  vki8 envia_adm;
  vki8 notifica_emissor;
  vku8 v_remove;
  char e_mail[80];
  struct regra_attach_* prox;
} regra_attach;
static_assert(sizeof(regra_attach) == 280);
static_assert(offsetof(regra_attach, type) == 16 && offsetof(regra_attach, subtype) == 32);
static_assert(offsetof(regra_attach, acao) == 104 && offsetof(regra_attach, operacao) == 105);
static_assert(offsetof(regra_attach, forma) == 106 && offsetof(regra_attach, evento) == 107);
static_assert(offsetof(regra_attach, string) == 108 && offsetof(regra_attach, envia_adm) == 188);
static_assert(offsetof(regra_attach, notifica_emissor) == 189);
static_assert(offsetof(regra_attach, v_remove) == 190 && offsetof(regra_attach, e_mail) == 191);
static_assert(offsetof(regra_attach, prox) == 272);

typedef struct junkg_html_t_ {
  char stitle[50];
  char msg[80];
} junkg_html_t;

typedef struct junkg_text_t_ {
  char stitle[50];
  char msg[80];
  char spam_text[80];
  char ham_text[80];
} junkg_text_t;

// Anti-spam settings of a context.
typedef struct junkg_t_ {
  char entity[37];
  char base[128];
  vki32 algorithm;
  double thresholds[2];  // 0 to 100
  vki32 actions[3];
  char subject[3][255];
  vki32 config;
  char copymail[119];
  char trainlink[255];
  char plugin[37];
  char submessage[37];
  char htmlmod[37];
  junkg_html_t html;
  junkg_text_t text;
} junkg_t;

typedef struct contexto_smtp_ {
  char nome[37];
  vku16 id;
  vku16 n_procs;
  vku32 max_msg;
  vki8 dns;
  vki8 header;
  vku16 factory_rbl;
  user_rbl_def user_rbl[SMTP_N_USER_RBL];
  vku16 timeout_inicial;
  vku16 timeout_helo;
  vku16 timeout_mail;
  vku16 timeout_rcpt;
  vku16 timeout_data;
  vku16 timeout_data_end;
  vku16 timeout_quit;
  vku16 timeout_reset;
  vku16 timeout_recv;
  vki8 acao;
  vki8 acao_dns;
  vki8 evento;
  vki8 forward;
  char e_mail[80];
  vku16 n_regras;
  vku16 relay_size;
  vku16 n_attachs;
  vku16 n_rev_dns;
  char* relay_domains;  // relay_size bytes of names, ended by an empty name
  regra_smtp* regras;
  regra_attach* attachs;
  regra_rev_dns* rev_dns;
  Entity virus;    // the antivirus agent, held by value; all zero when none
  junkg_t* junkg;  // NULL when the context has no anti-spam settings
  struct contexto_smtp_* prox;
  vku32 flags;
} contexto_smtp;
