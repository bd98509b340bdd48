// Records of the configuration protocol's administration side: the session
// description, the configuration-table and online-tag lists, and the wizard
// setting, with their documents.
#pragma once

#include <cstddef>

#include "runtime/sys/vkplatform.h"
#include "runtime/types/vktypes.h"

typedef struct sessao_def_ {
  int timeout;
  int versao;  // firewall version, major and minor
  int subversao;
  unsigned char release;
  unsigned char corr_level;
  char plataforma;
  char plataforma_hw;
  char flags1;
  short fuso;  // time-zone offset of the firewall
  char nome[40];
  char nivel;  // access level of the administrator
  char flags2;
  vku32 ip_firewall;  // network order
  vku32 ip_cliente;
  char ip_firewall_str[46];  // IPv4 or IPv6 text
  char ip_cliente_str[46];
  vku32 gui_date_required;
  vku32 ipv6_enabled;
  vku32 last_patch_applied;
  char hotfixes[512];
  char beta;
  VkPlatform platform;
  vku32 language;
  vku8 sys_type;
} sessao_def;

// A NULL record packs `data` with an empty `sessao`.  The text is released
// with free.
int empacota_sessao(char** buf, int* t_buf, const sessao_def* sessaoDef);
// Fills the caller's record; empty input leaves it untouched.  The first
// required element that fails ends the call with its code, the fields read
// before it staying in the record.
int desempacota_sessao(const char* xml_buf, int xml_buf_size, sessao_def* sessaoDef);

typedef struct fwadming_table_list_ {
  int product_id;  // 1: the firewall
  unsigned req_tag;
  unsigned atu_tag;
  unsigned flags;
  char xml_conf_name[64];
} fwadming_table_list;

typedef struct fwadming_online_tag_ {
  int product_id;
  int tag;
  int required_flags;
  unsigned flags;
} fwadming_online_tag;

// -3 for NULL outputs; no array or a count of 0 gives a NULL text, length 0
// and 0.  The text is released with free.
int empacota_fwadming_table_list(char** buffer, int* len, const fwadming_table_list* tables, int n_tables);
int empacota_fwadming_online_tag(char** buffer, int* len, const fwadming_online_tag* online_tags, int n_online_tags);
// A new array released with free.  Every element of a row is required; a
// count beyond the rows present fails (-8) before anything is allocated.  A
// NULL text or a length of 0 gives NULL and 0; on failure NULL and 0.
int desempacota_fwadming_table_list(const char* buffer, int len, fwadming_table_list** p_tables, int* p_n_tables);
int desempacota_fwadming_online_tag(const char* buffer, int len, fwadming_online_tag** p_online_tags,
                                    int* p_n_online_tags);

// The wizard setting `/data/wiz_conf`.  The reader takes no input as empty:
// a NULL text gives -3 and an empty one does not parse; a missing element
// gives -5 with *conf 0.
int empacota_wizard_conf(char** pbuf, int* plen, int conf);
int desempacota_wizard_conf(const char* buf, int buf_len, int* conf);
