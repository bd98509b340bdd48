// Application and IDS filters and rules, and the IDS registration.
#pragma once

#include <cstddef>

#include "records/core/entity.h"
#include "runtime/types/vktypes.h"

typedef struct ids_reg_ {
  vki16 ids_enabled;
  Entity ids_ent;  // the IDS agent; all zero when none
} ids_reg;
static_assert(sizeof(ids_reg) == 216);

// One application-filter rule, a node of a singly linked list.
typedef struct clfwbpf_rule_ {
  struct clfwbpf_rule_* next;
  char* src_ents;  // entity-name lists
  char* dst_ents;
  vku32* filters;  // n_filters filter ids
  vki32 n_filters;
  vku32 actions;
  char pipe[37];
  vki32 peso;
  vki32 enabled;
  vki32 block_timeout;
  vki32 herdada;
  vki32 reserved;  // not carried
  vku32 flags;
} clfwbpf_rule;

// One IDS rule, a node of a singly linked list.
typedef struct clfwbpf_ids_rule_ {
  struct clfwbpf_ids_rule_* next;
  char* src_ents;
  char* dst_ents;
  vku32* filters;
  vku32* full_grps;
  vki32 n_full_grps;
  vki32 n_filters;
  vki32 enabled;
  vki32 accept;
  vki32 block_timeout;
  vki32 reserved;  // not carried
} clfwbpf_ids_rule;

typedef struct clfwbpf_group_ {
  vku32 id;
  char name[256];
} clfwbpf_group;

typedef struct clfwbpf_ids_classification_ {
  vku32 id;
  char name[52];
} clfwbpf_ids_classification;

typedef enum {
  BPF_FLOW_TO_SERVER = 0,
  BPF_FLOW_TO_CLIENT = 1,
  BPF_FLOW_BOTH = 2,
  BPF_FLOW_N_DIRECTIONS = 3
} clfwbpf_flow;
typedef enum { BPFP_TCP = 0, BPFP_UDP = 1, BPFP_ICMP = 2, BPFP_IP = 3, BPFP_N_PROTOS = 4 } clfwbpf_proto;
typedef enum {
  BPFD_PKT = 0,
  BPFD_FILE = 1,
  BPFD_HTTP_HDR = 2,
  BPFD_HTTP_URL = 3,
  BPFD_HTTP_BODY = 4,
  BPFD_N_DATA = 5
} clfwbpf_data;

enum { CLFWBPF_OP_DATA_SIZE = 64, CLFWBPF_USER_FILTER_ID = 1000000000 };

typedef struct clfwbpf_ids_filter_op_ {
  vku32 priv;  // not carried
  vku32 data_len;
  vku32 depth;
  vku32 offset;
  vku32 flags;
  clfwbpf_data where;
  vku8 data[CLFWBPF_OP_DATA_SIZE];
} clfwbpf_ids_filter_op;
static_assert(sizeof(clfwbpf_ids_filter_op) == 88);

typedef struct clfwbpf_ids_filter_ {
  vku32 priv;  // not carried
  clfwbpf_ids_filter_op* ops;
  vku32 id;
  vku32 flags;
  clfwbpf_flow flow;
  clfwbpf_proto proto;
  vku32 id_group;
  vku32 id_class;
  vki32 concat;
  vki32 n_ops;
  char name[128];
  char ref_url[160];
  char src_port[32];
  char dst_port[32];
} clfwbpf_ids_filter;
static_assert(sizeof(clfwbpf_ids_filter) == 400);
static_assert(offsetof(clfwbpf_ids_filter, ops) == 8 && offsetof(clfwbpf_ids_filter, name) == 48);

// One byte pattern of an application filter.
typedef struct clfwbpf_filter_op_ {
  vku32 op;
  vku32 data_len;
  vku32 flags;
  vku8 data[CLFWBPF_OP_DATA_SIZE];
  vku32 priv;
  vku32 offset;
  vku32 depth;
  clfwbpf_data where;
} clfwbpf_filter_op;
static_assert(sizeof(clfwbpf_filter_op) == 92 && offsetof(clfwbpf_filter_op, priv) == 76);

// An application filter: its patterns with protocol, ports and flow.
typedef struct clfwbpf_filter_ {
  vku32 priv;
  clfwbpf_filter_op* ops;
  vku32 id;
  vku32 flags;
  clfwbpf_flow flow;
  vki32 concat;
  vki32 n_ops;
  char name[128];
  vku32 group_id;
  clfwbpf_proto proto;
  char src_port[32];
  char dst_port[32];
} clfwbpf_filter;
static_assert(sizeof(clfwbpf_filter) == 240 && offsetof(clfwbpf_filter, name) == 36);
static_assert(offsetof(clfwbpf_filter, group_id) == 164 && offsetof(clfwbpf_filter, dst_port) == 204);
