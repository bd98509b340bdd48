// X.509 pseudo-groups: a name given to every certificate of one authority
// whose subject matches a set of field filters.  Kept raw in
// `groups_ca.tab` and carried as the document `/data/pseudo-groups`.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

// The subject filter; also the subject fields of a smart-card user's
// certificate.  Stored byte for byte inside fw_x509_group_ca, so the layout
// is fixed.  An empty text field matches any value.
typedef struct fw_x509_group_ {
  vku16 id;  // identifier of the certificate authority
  char name[64];
  char email[128];
  char company[64];
  char dep[64];
  char city[64];
  char state[64];
  char country[4];
} fw_x509_group;
static_assert(sizeof(fw_x509_group) == 454);
static_assert(offsetof(fw_x509_group, name) == 2 && offsetof(fw_x509_group, email) == 66);
static_assert(offsetof(fw_x509_group, company) == 194 && offsetof(fw_x509_group, dep) == 258);
static_assert(offsetof(fw_x509_group, city) == 322 && offsetof(fw_x509_group, state) == 386);
static_assert(offsetof(fw_x509_group, country) == 450);

// One record of `groups_ca.tab`.
typedef struct fw_x509_group_ca_ {
  char nome[32];
  fw_x509_group group;
} fw_x509_group_ca;
static_assert(sizeof(fw_x509_group_ca) == 486);
static_assert(offsetof(fw_x509_group_ca, group) == 32);

// -3 for NULL outputs or a NULL array with a count; no array or a count of
// 0 gives a NULL text, length 0 and 0.  The text is released with free.
int empacota_pseudo_groups(char** buffer, int* bufLen, const fw_x509_group_ca* groups, int n_groups);

// A group without `nome` or `group/id` is skipped and leaves no gap; a
// missing filter field stays empty.  A document without groups, or empty
// input, gives NULL and 0 with result 0.  The array is released with free;
// any failure gives NULL and 0.
int desempacota_pseudo_groups(const char* buffer, int nBuffer, fw_x509_group_ca** groups, int* n_groups);
