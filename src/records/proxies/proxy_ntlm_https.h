// NTLM domain-join settings and status, and HTTPS-inspection settings.
#pragma once

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

enum { NTLM_FLAG_ENABLED = 1 };

// Every text is owned and may be NULL.
typedef struct ntlm_conf_ {
  vki32 flags;
  char* ad_ip;
  char* ad_hostname;
  char* ad_username;
  char* ad_password;
  char* ent_name;
  char* ad_workgroup;
} ntlm_conf;

enum { NTLM_STATUS_OK = 0, NTLM_STATUS_FAILED = 1, NTLM_STATUS_NONE = 2 };

typedef struct ntlm_status_ {
  vki32 flags;
  char* buffer;  // error text of a failed join, or NULL
} ntlm_status;

typedef struct https_ca_cert_ {
  char name[128];
  vku8* cert_buf;  // cert_len bytes
  vku32 cert_len;
  char crl_url[128];
} https_ca_cert;

typedef struct https_conf_ {
  vku32 flags;
  vku8* cert_buf;
  vku32 cert_len;
  vku8* key_buf;
  vku32 key_len;
  char* key_pass;
  vku8* error_cert_buf;
  vku32 error_cert_len;
  vku8* error_key_buf;
  vku32 error_key_len;
  char* error_key_pass;
  https_ca_cert* ssl_ca_certs;
  vki16 ssl_ca_certs_size;
  Entity* excluded_ssl_pat_ents;
  vki16 excluded_ssl_pat_size;
} https_conf;
