// Instant-messaging proxy records.
#pragma once

#include "runtime/types/vktypes.h"

// Bits of fwchatprox_prof.flags.
typedef enum {
  CLFWCHATPROX_PROF_FLAGS_BLOCKED = 1,
  CLFWCHATPROX_PROF_FLAGS_ALLOWED = 2,
  CLFWCHATPROX_PROF_FLAGS_CONTROLLED = 4,  // the rules listed in `rules` apply
  CLFWCHATPROX_PROF_FLAGS_ALLOWHOTMAIL = 8,
  CLFWCHATPROX_PROF_FLAGS_LOGCHAT = 16
} clfwchatprox_conf_flags;

// Log levels of a rule.
typedef enum { CLFWCHATPROX_NONE = 1, CLFWCHATPROX_SHORT = 2, CLFWCHATPROX_COMPLETE = 4 } clfwchatprox_log_flags;

// The instant-messaging part of an access profile.
typedef struct fwchatprox_prof_ {
  vku32 flags;
  vku32 version_block;
  vki32 n_rules;
  vki32* rules;  // serial numbers of the rules that apply
} fwchatprox_prof;
static_assert(sizeof(fwchatprox_prof) == 24);  // part of the 976-byte profile

typedef struct fwchatprox_rule_ {
  vku32 serial_number;
  vku32 flags;
  char* src_ents;  // entity-name lists
  char* dst_ents;
  vku8 enabled;
  vku8 week[7][24];
  char* file_ents;
  char* services;  // names of fwchatprox_service records
  vku8 accept;
  vku8 log;
  char quota_ent[37];
  struct fwchatprox_rule_* next;
} fwchatprox_rule;
static_assert(sizeof(fwchatprox_rule::week) == 7 * 24);

typedef struct fwchatprox_user_ {
  vku32 rule_serial;
  char name[196];
  char auth_name[128];
  vku32 last_ip;
  vki64 time;
} fwchatprox_user;

typedef struct fwchatprox_service_ {
  vki8 icon;
  char name[64];
  char string[64];
  char description[128];
} fwchatprox_service;

// Indexes of the message texts.
typedef enum {
  MSN_MSG_YOUR_TIME_EXPIRED = 0,
  MSN_MSG_PEER_TIME_EXPIRED,
  MSN_MSG_YOU_CANT_SEND_MSG,
  MSN_MSG_PEER_CANT_RECV_MSN,
  MSN_MSG_YOU_CANT_SEND_FILE,
  MSN_MSG_PEER_CART_RECV_FILE,
  MSN_MSG_YOU_CANT_SEND_INVITE,
  MSN_MSG_PEER_CANT_RECV_INVITE,
  MSN_MSG_INTERNAL_FOOTER,
  MSN_MSG_EXTERNAL_FOOTER,
  MSN_MSG_INTERNAL_MOTD,
  MSN_MSG_EXTERNAL_MOTD,
  MSN_MSG_YOUR_BYTES_EXPIRED,
  MSN_MSG_PEER_BYTES_EXPIRED,
  MSN_MSG_MONITORED_BY_VEKMAR,
  MSN_MSG_ARRAY_LEN
} fwchatprox_messages;
static_assert(MSN_MSG_ARRAY_LEN == 15);

enum { MSN_MSG_TEXT_SIZE = 900 };

// Element name of each message text, by index.
inline constexpr const char* msg_titles[MSN_MSG_ARRAY_LEN] = {
    "timeover",        "peer_timeover", "msn_block",          "peer_msg_block",  "file_block",
    "peer_file_block", "service_block", "peer_service_block", "internal_footer", "external_footer",
    "internal_motd",   "external_motd", "overbytes",          "peer_overbytes",  "monitored_by_vekmar"};

typedef struct fwchatprox_config_ {
  vki32 process_max_fds;
  vki64 proxy_messages_interval;
  vku8 flags;
} fwchatprox_config;

typedef struct fwchatprox_access_ {
  vki32 enabled;
  char* passports;  // name list of messenger accounts
  char profile[64];
  struct fwchatprox_access_* next;
} fwchatprox_access;

typedef struct fwchatproxd_av_conf_ {
  vki32 enabled;
  vki32 allow_errors;
  char server1[16];
  char server2[16];
  char server3[16];
  char password[16];
} fwchatproxd_av_conf;
