// SSL proxy contexts and the SSL applet portal.
#pragma once

#include "runtime/types/vktypes.h"

typedef enum { HTTP_SSL_LOGO_PNG = 0, HTTP_SSL_LOGO_GIF = 1, HTTP_SSL_LOGO_JPG = 2 } cli_ssl_img_format;

typedef struct contexto_ssl_ {
  vku16 id;
  vku16 port;
  vku8* cert_buf;  // cert_len bytes, or NULL
  vku32 cert_len;
  vku8* key_buf;  // key_len bytes, or NULL
  vku32 key_len;
  char* key_pass;
  // The three 16-bit timeouts hold at most 65535, while log_tout has 32 bits; a larger value
  // assigned here would wrap.
  vku16 conn_tout;
  vku16 srv_tout;
  vku16 neg_tout;
  vku32 log_tout;
  vku16 flags;
  struct contexto_ssl_* prox;
} contexto_ssl;

typedef struct ssl_applet_conf_ {
  vki32 enabled;
  vku8* cert_buf;
  vku8* key_buf;
  char* key_pass;
  char title[64];
  char* login_instructions;
  char* usage_instructions;
  char* applet_instructions;
  vki32 cli_auth_domain;
  char cli_auth_logo[64];
  vki32 cli_auth_use_logo;
  cli_ssl_img_format cli_auth_logo_format;
  vku32 cli_auth_logo_size;
  vku8* cli_auth_logo_data;
  // The lengths stand apart from cert_buf and key_buf, so replace each pair together. They are
  // vki32 here but vku32 in contexto_ssl: a negative one turns into a huge count when converted.
  vki32 cert_len;
  vki32 key_len;
  vku16 listen_port;
  vku16 neg_tout;
  vku16 conn_tout;
  vku32 flags;
} ssl_applet_conf;
