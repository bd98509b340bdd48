// The settings of the appliance's VPN access servers: the IPsec
// remote-access server (`IpsecCli`), the L2TP server (`L2TPConf`) and the
// PPTP server with RADIUS authentication (`PPTPRadiusConf`).  Their module
// clients store the same documents as their configuration files.
#pragma once

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

struct IpsecCliConf {
  vku32 flags;
  char* addr_pool_ents;      // entity-name list owned by the record, or NULL
  char* protected_net_ents;  // entity-name list owned by the record, or NULL
  char shared_secret_or_fqdn[64];
  char dns_1[ENT_NAME_SIZE];
  char dns_2[ENT_NAME_SIZE];
  char dns_3[ENT_NAME_SIZE];
  char wins_1[ENT_NAME_SIZE];
  char wins_2[ENT_NAME_SIZE];
  char wins_3[ENT_NAME_SIZE];
};

struct L2TPConf {
  vku32 flags;
  char sharedSecretOrFQDN[64];
  char* addr_pool_ents;  // entity-name list owned by the record, or NULL
  char dns_1[ENT_NAME_SIZE];
  char dns_2[ENT_NAME_SIZE];
};

enum PPTPRadiusSecurity : int {
  PRS_PAP = 0,
  PRS_CHAP = 1,
  PRS_MSCHAPv2 = 2,
  PRS_MSCHAPv2_MPPE = 3,
  PRS_MSCHAPv2_MPPE_128 = 4
};

struct PPTPRadiusConf {
  vku32 flags;
  char* addr_pool_ents;  // entity-name list owned by the record, or NULL
  char dns_1[ENT_NAME_SIZE];
  char dns_2[ENT_NAME_SIZE];
  PPTPRadiusSecurity security;
};

// Packers: -3 for NULL outputs; a NULL record gives a NULL text, length 0
// and 0.  Texts are released with free.
//
// Unpackers fill the caller's record: -3 for a NULL record; empty input
// (NULL or length 0) gives a zero record and 0; a text beginning with NUL
// does not parse.  The record is cleared first without releasing what it
// held (callers release first).  A missing required element fails with its
// code, the values read before it staying; a name list whose length is
// negative or beyond its data, or a length without data, fails with -2 or
// the data's code.  On failure no list is left in the record.
int empacota_ipsec_cli(char** buffer, int* len, const IpsecCliConf* ipsec_cli);
int desempacota_ipsec_cli(const char* buffer, int len, IpsecCliConf* ipsec_cli);
// Releases both lists and, when `free_conf_too` is not 0, the record.
void clfwipseccli_destroy(IpsecCliConf* conf, int free_conf_too);

int empacota_l2tp(char** buffer, int* len, const L2TPConf* l2tp);
int desempacota_l2tp(const char* buffer, int len, L2TPConf* l2tp);
void libera_l2tp(L2TPConf* l2tp);

// A missing or unreadable `security` reads as PRS_PAP.
int empacota_pptpradius(char** buffer, int* len, const PPTPRadiusConf* pptpConf);
int desempacota_pptpradius(const char* buffer, int len, PPTPRadiusConf* pptpConf);
void libera_pptpradius(PPTPRadiusConf* pptpConf);
