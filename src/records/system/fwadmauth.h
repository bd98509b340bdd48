// How administrators authenticate besides the local administrator file:
// rules over the users and groups of external authentication agents, and
// X.509 certificates with permissions per certificate pseudo-group.  The
// documents `/data/ExternalAgent` and `/data/X509` are also the stored form
// of these settings.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// A permission set: bits of the roles an administrator holds.
typedef vku32 fwadmauth_user_permission;
enum : vku32 {
  FWADMUSER_ADMINISTRADOR = 1,
  FWADMUSER_AUDITOR = 2,
  FWADMUSER_GERENTE = 4,
  FWADMUSER_CF_ADMINISTRATOR = 8,
  FWADMUSER_CF_AUDITOR = 16,
  FWADMUSER_CF_GERENTE = 32,
  FWADMUSER_SUPERUSER = 63,
  FWADMUSER_INVALIDO = 64  // an invalid set
};

enum fwadmauth_ea_access_type : vki32 { FWADMGROUP_TYPE = 0, FWADMUSER_TYPE = 1 };

typedef struct fwadmauth_ea_access_def_ {
  fwadmauth_ea_access_type type;
  char name[1732];  // the group's or user's name
  char auth[37];    // the authentication agent entity
  fwadmauth_user_permission permission;
  char* src_ents;  // source entity names, each ended by a zero byte, then an empty name; NULL for none
  struct fwadmauth_ea_access_def_* prev;
  struct fwadmauth_ea_access_def_* next;
} fwadmauth_ea_access_def;

typedef struct fwadmauth_ea_ {
  char enable;
  struct {
    fwadmauth_ea_access_def* first;
    fwadmauth_ea_access_def* last;
  } access;
  char fingerprint[45];
} fwadmauth_ea;

typedef struct fwadmauth_x509_group_permissions_ {
  char group_name[80];  // a certificate pseudo-group
  fwadmauth_user_permission permissions;
} fwadmauth_x509_group_permissions;
static_assert(sizeof(fwadmauth_x509_group_permissions) == 84);

typedef struct fwadmauth_x509_ {
  char enable;
  char* cert_buf;  // owned, cert_len bytes
  vku32 cert_len;
  char* key_buf;  // owned, key_len bytes
  vku32 key_len;
  char* key_pass;  // owned, terminated; NULL for none
  char ca_name[37];
  int n_pseudogroups;
  fwadmauth_x509_group_permissions* groups;  // owned
} fwadmauth_x509;

// -3 when any argument is NULL.  The text is released with free.
int empacota_admusers_ea_conf(char** buffer, int* t_buffer, const fwadmauth_ea* conf);
int empacota_admusers_x509_conf(char** buffer, int* t_buffer, const fwadmauth_x509* conf);

// A new record through *conf, which stays the caller's on every path where
// it was allocated (released with libera_admusers_ea_conf).  Empty input
// gives 0 and an empty record.  A rule that cannot be read is dropped; the
// rules read are bounded by the `rule` elements present.
int desempacota_admusers_ea_conf(const char* buffer, int t_buffer, fwadmauth_ea** conf);
// As above; empty input and a NULL conf give -3.  A key or password element
// that fails leaves none; a certificate element that fails fails the call,
// with the buffers read before it released.  Groups are bounded by the
// `group` elements present; a missing permission set is 64.
int desempacota_admusers_x509_conf(const char* buffer, int t_buffer, fwadmauth_x509** conf);

// Release a record and everything it owns; NULL does nothing.
void libera_admusers_ea_conf(fwadmauth_ea* conf);
void libera_admusers_x509_conf(fwadmauth_x509* conf);
