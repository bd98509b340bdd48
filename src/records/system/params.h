// The firewall's global parameters and their document `/data/parametro_reg`,
// which the configuration daemon exchanges with the administration client
// and the parameters file holds inside its gzip container.
#pragma once

#include <cstddef>
#include <ctime>

#include "records/system/interface_vekmar.h"
#include "runtime/types/vktypes.h"

// Number of event messages, each with its action byte (0 to 47 are logs).
enum { PARAM_N_ACOES = 391 };

typedef enum smtp_auth_method_ {
  smtp_auth_off = 0,
  smtp_auth_on = 1,
  smtp_auth_plain = 2,
  smtp_auth_scram_sha1 = 3,
  smtp_auth_cram_md5 = 4,
  smtp_auth_digest_md5 = 5,
  smtp_auth_login = 6,
  smtp_auth_max = 7  // the count, not a method
} smtp_auth_method;
static_assert(sizeof(smtp_auth_method) == 4);

// Copied, allocated with calloc and released with free as a whole; the
// comments give each field's parameter number.
typedef struct _parametro_reg {
  interface_vekmar interface_ext;  // 15
  vku32 algs;                      // 24
  vku32 max_timestamp_tcp;         // 1
  vku32 max_timestamp_udp;         // 2
  vku32 max_timestamp_fqdn;        // 73
  vku32 num_ips_queues;            // 71
  vku16 timeout_interface;         // 22
  vku16 min_password;              // 23
  vku16 max_num_sa_cl;             // 18
  vku16 autentica_crypt;           // 20
  vku16 permite_crypt;             // 21
  vku16 crypt_cl_ativa;            // 19
  vku16 perfil_crypt;              // 26
  vku16 suporte_ftp;               // 5
  vku16 suporte_real_audio;        // 10
  vku16 suporte_rtsp;              // 33
  vku16 suporte_h323;              // 43
  vku16 suporte_pptp;              // 42
  vku16 suporte_msn;               // 44
  vku16 suporte_sip;               // 45
  vku16 suporte_dce_rpc;           // 46
  vku16 keep_expired_rules;        // 48
  vku16 enable_dns_proxy;          // 74
  vku16 reserved;                  // carried, not interpreted
  vki16 direcionado;               // 0
  vki16 loga_conversao;            // 35
  vku16 loga_syslog;               // 3
  vku16 max_day_log;               // 4
  vku16 max_day_eve;               // 29
  vku16 max_day_stat;              // 28
  float max_size_log;              // 68
  float max_size_eve;              // 70
  float max_size_stat;             // 69
  vki16 timeout;                   // 7
  vki16 conversor_ativo;           // 8
  vki16 syn_flood_ativo;           // 9
  char log_remoto_ent[37];         // 30
  vku8 acoes[PARAM_N_ACOES];       // 60: action byte of each message number
  char path[100];                  // 63
  char user[15];                   // 64
  char comunidade[50];             // 65
  char ip_snmp[16];                // 66
  char ip_remote_ctrl_1[16];       // 31 (the three together)
  char ip_remote_ctrl_2[16];
  char ip_remote_ctrl_3[16];
  char mail[100];  // 62: the mail group down to smtp_test_mail_body
  char smtp_server[100];
  vki32 smtp_port;
  char smtp_user[32];
  char smtp_pwd[32];
  char smtp_from[100];
  vki16 smtp_timeout;
  smtp_auth_method smtp_auth;
  vki32 smtp_tls;
  vki32 smtp_start_tls;
  vki32 smtp_send_test_mail;
  char smtp_test_mail_subject[64];
  char smtp_test_mail_body[100];
  time_t top_report_interval;  // 72
} parametro_reg;
static_assert(sizeof(time_t) == 8);
static_assert(sizeof(parametro_reg) == 1320);
static_assert(offsetof(parametro_reg, algs) == 16 && offsetof(parametro_reg, timeout_interface) == 36);
static_assert(offsetof(parametro_reg, max_size_log) == 84 && offsetof(parametro_reg, timeout) == 96);
static_assert(offsetof(parametro_reg, log_remoto_ent) == 102 && offsetof(parametro_reg, acoes) == 139);
static_assert(offsetof(parametro_reg, path) == 530 && offsetof(parametro_reg, mail) == 759);
static_assert(offsetof(parametro_reg, smtp_port) == 960 && offsetof(parametro_reg, smtp_auth) == 1132);
static_assert(offsetof(parametro_reg, smtp_test_mail_body) == 1212);
static_assert(offsetof(parametro_reg, top_report_interval) == 1312);

// Packs the record.  `acoes_size` action bytes are written (391 unless it
// lies from 1 to 391); `last_log_index` is written as given.  A NULL record
// gives a NULL text, length 0 and 0.  The text is released with free.
int empacota_parametros(char** text, int* len, const parametro_reg* parametro, int acoes_size, int last_log_index);

// Unpacks into a new zero-filled record (released with free).  A non-NULL
// `acoes_size` holding 1 or more on entry is the number of action bytes the
// caller expects; it receives the document's count.  `last_log_index`, when
// not NULL, receives the document's value.  Missing numbers take their
// defaults, missing texts are empty, and a text that cannot be converted
// fails the document.  Empty input gives 0 and leaves *parametros as the
// caller set it; any failure gives NULL.
int desempacota_parametros(const char* text, int len, parametro_reg** parametros, int* acoes_size, int* last_log_index);
