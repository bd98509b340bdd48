// Scheduled log-export rules and report rules, linked lists with their
// documents `/data/log_eve_exp_rules` and `/data/rpt_rules`.
#pragma once

#include <ctime>

#include "runtime/types/vktypes.h"

typedef enum : int { LOG_EVE_EXP_DAILY = 0, LOG_EVE_EXP_WEEKLY = 1, LOG_EVE_EXP_MONTHLY = 2 } log_eve_exp_type;
typedef enum : int {
  RPT_DAILY = 0,
  RPT_WEEKLY = 1,
  RPT_SEMIMONTHLY = 2,
  RPT_MONTHLY = 3,
  RPT_ESPECIFICALY = 4
} rpt_type;

constexpr int RULE_MAX_DEST = 3;  // FTP servers or mail messages of a rule

struct rule_ftp_dest {
  char server[37];
  char user[114];
  char pass[114];
  char path[127];
};

struct rule_smtp_dest {
  char from[64];
  char to[64];
  char subject[64];
  char msg[255];
};

typedef struct log_eve_exp_rule_ {
  struct log_eve_exp_rule_* next;
  char title[64];
  log_eve_exp_type type;
  long when;  // not carried by the document
  int format;
  int hour;
  int minute;
  union {
    int w;  // weekday, weekly rules
    int m;  // day of the month, monthly rules
  } day;
  vku32 data_exported;
  char local_path[255];  // not carried by the document
  int publish_method;    // 1 local path, 2 FTP
  union {
    struct {
      int n_ftp;  // 0 to 3
      rule_ftp_dest ftp[RULE_MAX_DEST];
    } f;
    char local_path[255];
  } publish;
} log_eve_exp_rule;

typedef struct rpt_filter_ {
  struct rpt_filter_* next;
  int filter_type;
  vku32 flags;
  char filter_data[114];
} rpt_filter;

typedef struct rpt_sub_report_ {
  struct rpt_sub_report_* next;
  rpt_filter* filters;
  int key_pri;
  int key_sec;
  int max_key_pri;
  vku32 flags;
} rpt_sub_report;

typedef struct rpt_rule_ {
  struct rpt_rule_* next;
  rpt_sub_report* reports;
  char title[64];
  rpt_type type;
  long when;  // not carried by the document
  int format;
  int hour;
  int minute;
  union {
    int w;
    int m;
  } day;
  struct {
    time_t start;
    time_t end;
  } date;  // RPT_ESPECIFICALY rules
  vku32 flags;
  char local_path[255];  // not carried by the document
  int publish_method;    // 1 local path, 2 FTP, 3 mail
  union {
    struct {
      int n_ftp;
      rule_ftp_dest ftp[RULE_MAX_DEST];
    } f;
    struct {
      int n_smtp;
      rule_smtp_dest smtp[RULE_MAX_DEST];
    } s;
    char local_path[255];
  } publish;
} rpt_rule;

// Pack the list from its first rule; a NULL list gives no document (NULL,
// 0, result 0).  A rule whose `type` is not one of its enumeration, or whose
// FTP or mail count is outside 0 to 3, is refused with -3 and nothing is
// written.  The text is released with free.
int empacota_log_eve_exp_rule(char** buffer, int* len, const log_eve_exp_rule* rules);
int empacota_rpt_rule(char** buffer, int* len, const rpt_rule* rules);
// A new list in document order (NULL for empty input or no rules); on any
// failure nothing is handed back.
int desempacota_log_eve_exp_rule(const char* buffer, int len, log_eve_exp_rule** rules);
int desempacota_rpt_rule(const char* buffer, int len, rpt_rule** rules);
// Release a list with everything it holds; NULL does nothing.
void libera_log_eve_exp_rule(log_eve_exp_rule* rules);
void libera_rpt_rule(rpt_rule* rules);
