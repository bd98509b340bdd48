// Web proxy settings: the global record, its header maps and the login page
// of site-login sessions.
#pragma once

#include "records/core/entity.h"
#include "records/profiles/site.h"
#include "runtime/types/vktypes.h"

typedef enum { HTTP_LOGO_PNG = 0, HTTP_LOGO_GIF = 1, HTTP_LOGO_JPG = 2 } cli_img_format;
typedef enum {
  HTTP_SITE_LOGIN_LOGO_PNG = 0,
  HTTP_SITE_LOGIN_LOGO_GIF = 1,
  HTTP_SITE_LOGIN_LOGO_JPG = 2
} http_site_login_logo_format;

typedef struct http_header_map_ {
  char server[256];
  char** headers;  // n_headers owned texts; an entry may be NULL
  vku32 n_headers;
  struct http_header_map_* next;
  struct http_header_map_* prev;
} http_header_map;

typedef struct http_header_map_list_ {
  http_header_map* first;
  http_header_map* last;
} http_header_map_list;

typedef struct http_site_login_ {
  vki32 enable;
  vku8* cert_buf;  // cert_len bytes
  vku8* key_buf;   // key_len bytes
  char* key_pass;
  vki32 cert_len;
  vki32 key_len;
  char title[64];
  char* login_instructions;
  vku32 timeout;  // site-login timeout in seconds
  vku32 flags;
  char logo_name[64];
  http_site_login_logo_format logo_format;
  vku32 logo_size;
  vku8* logo_data;  // logo_size bytes
  char redirectURL[64];
} http_site_login;

// The web proxy's global settings.  A record of variable length: the logo's
// cli_auth_logo_size bytes follow the fixed part in the same allocation.
typedef struct http_reg_ {
  vki8 cache;
  vki8 java;
  vki8 wlp;
  vki8 ssl;
  vki8 redirect;
  vki8 autentica_http;
  char ip_cache[16];
  char url[256];
  vki32 mostrar_splash;
  char splash_url[128];
  vku16 client_timeout;
  vku16 keep_alive_timeout;
  vku16 server_timeout;
  vku16 https_timeout;
  vku16 port_cache;
  vku16 n_procs;
  vki16 ssl_size;
  vku16 hit_list_timeout;
  Entity* ssl_ents;  // ssl_size entities
  char url_ent_name[37];
  vki8 av_enabled;
  vku16 av_download_http_screen;
  char av_ent_name[37];
  vku8 av_refresh_t;
  vku16 av_max_downloads;
  vku16 av_max_retry;
  char av_url[256];
  http_av_def av_online;
  http_av_def av_download;
  char blocked_files_url[256];
  vku32 blocked_files_pars;
  http_av_def block_files;
  vku32 flags;
  vku32 block_site_pars;
  vki32 check_user_agent;
  char* user_agent_list;  // name lists, each may be NULL
  char* url_rewrite_old;
  char* url_rewrite_new;
  char* hdr_stripping_old;
  char* hdr_stripping_new;
  http_header_map_list header_maps;
  http_site_login s_login;
  char cli_auth_title[64];
  vki32 cli_auth_skey;
  vki32 cli_auth_domain;
  char cli_auth_logo[64];
  vki32 cli_auth_use_logo;
  cli_img_format cli_auth_logo_format;
  vku32 cli_auth_logo_size;
  vku8 cli_auth_logo_data[];
} http_reg;
