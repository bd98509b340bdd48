// fwkxd's three certificate tables: peers' negotiation records, revocations
// and key-exchange CAs.  Each is its fixed-size records one after the other,
// no header, in /vekmar/config/firewall; readers and writers of a table hold
// an exclusive lock on its lock file in the run directory (created 0444,
// never removed), and a writer renames a whole new table over the old one.
//
// Link fields are written as zero and never followed when read: a reader
// links the records it returns afresh.
#pragma once

#include <cstddef>
#include <cstdio>

#include "runtime/types/vktypes.h"
#include "store/kxcert/fwkxcert.h"

struct cert_ca_ {
  vku16 versao;
  vku16 entidade;
  char nome[81];
  vku8 rsa_publica[FW_KX_BN_LEN];
  vku8 modulo_rsa[FW_KX_BN_LEN];
  vku8 md5[16];
  vku8 pad;
};
using cert_ca = cert_ca_;
static_assert(sizeof(cert_ca) == 358);
static_assert(offsetof(cert_ca, nome) == 4 && offsetof(cert_ca, rsa_publica) == 85);
static_assert(offsetof(cert_ca, modulo_rsa) == 213 && offsetof(cert_ca, md5) == 341);

struct cert_revogacao_ {
  vku16 versao;
  vku16 entidade;
  char n_redes;
  vku8 pad[3];
  vku32 ips[FW_KX_MAX_REDES];
  vku32 masks[FW_KX_MAX_REDES];
  vki32 emissao;
  vki32 expiracao;
  char id[16];
  vku8 md5[FW_KX_BN_LEN];
};
using cert_revogacao = cert_revogacao_;
static_assert(sizeof(cert_revogacao) == 280);
static_assert(offsetof(cert_revogacao, ips) == 8 && offsetof(cert_revogacao, masks) == 68);
static_assert(offsetof(cert_revogacao, emissao) == 128 && offsetof(cert_revogacao, id) == 136);
static_assert(offsetof(cert_revogacao, md5) == 152);

struct _cert_neg_salva {
  cert_negociacao cert_neg;
  char secret[32];
  char id[16];
  vki32 timestamp;
  _cert_neg_salva* prox;
};
using cert_neg_salva = _cert_neg_salva;
static_assert(sizeof(cert_neg_salva) == 928);
static_assert(offsetof(cert_neg_salva, secret) == 868 && offsetof(cert_neg_salva, id) == 900);
static_assert(offsetof(cert_neg_salva, timestamp) == 916 && offsetof(cert_neg_salva, prox) == 920);

struct _cert_rev_salva {
  cert_revogacao cert_rev;
  char local;
  char id[16];
  vku8 pad[3];
  // The file keeps the link at offset 300, four-byte aligned.
  _cert_rev_salva* prox __attribute__((packed, aligned(4)));
};
using cert_rev_salva = _cert_rev_salva;
static_assert(sizeof(cert_rev_salva) == 308);
static_assert(offsetof(cert_rev_salva, local) == 280 && offsetof(cert_rev_salva, id) == 281);
static_assert(offsetof(cert_rev_salva, prox) == 300);

// Writers: 0; 1 on a lock, file or write failure (the old table stays);
// 2 the change could not be reported (the new table is in place).
int fw_grava_cert_neg(const cert_neg_salva* cert);
int fw_grava_cert_rev(const cert_rev_salva* cert, vku32 lockNum, int sock_conf);
// Reports CONFL_CERT_CA, then sends SIGUSR1 to fwkxd (not when unreported).
int fw_grava_cert_ca(const cert_ca* cert, int size, vku32 lockNum);

// Readers: a new list (null for an absent or empty table), freed with
// fw_libera_cert_neg / fw_libera_cert_rev; 0, or 1 when the lock cannot be
// taken or the file read.
int fw_recebe_cert_neg(cert_neg_salva** cert);
int fw_recebe_cert_rev(cert_rev_salva** cert);
// A new array (free()) and its count; null and 0 for an absent or empty
// table.  0, or 1 (null and 0) when the lock, the array or the read fails.
int fw_recebe_cert_ca(cert_ca** cert, int* size);

void fw_libera_cert_neg(cert_neg_salva* list);
void fw_libera_cert_rev(cert_rev_salva* list);

// The readers over an open stream of a table's bytes (fuzzing, fixtures):
// whole records only, a cut last one ignored.  0 or 1 as above.
int fw_le_cert_neg_from(FILE* arq, cert_neg_salva** cert);
int fw_le_cert_rev_from(FILE* arq, cert_rev_salva** cert);
int fw_le_cert_ca_from(FILE* arq, cert_ca** cert, int* size);
