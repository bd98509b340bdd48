// The records exchanged with the generic cluster-state daemon fwstatexd:
// operation requests, cluster data conversations and file replication.
// Host byte order, except inside the payloads that say otherwise.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

constexpr const char* FWSTATEXD_ITEXTO_PATH = "/vekmar/bin/firewall/run/socket.fwstatexd.itexto";
constexpr const char* FWSTATEXD_CONV_PATH = "/vekmar/bin/firewall/run/socket.fwstatexd.conv";
constexpr const char* FWSTATEXD_FILE_PATH = "/vekmar/bin/firewall/run/socket.fwstatexd.file";
constexpr const char* FWSTATEXD_FILE_RESP_PATTERN = "/vekmar/bin/firewall/run/socket.fwstatexd.file.%d";

enum FwstatexdOp : vki32 {
  FWSTATEXD_CONF_FLUSH_IDS = 0,
  FWSTATEXD_CONF_ADD_IDS_RULE = 1,
  FWSTATEXD_CONF_DEL_CON_TCP = 2,
  FWSTATEXD_CONF_DEL_CON_UDP = 3,
  FWSTATEXD_CONF_DEL_TUNNEL_CLI = 4,
  FWSTATEXD_CONF_DEL_CON_TCP6 = 5,
  FWSTATEXD_CONF_DEL_CON_UDP6 = 6,
};

constexpr int FWSTATEX_MAX_DATA = 1300;

// An operation request: one datagram of `len` + 8 bytes.
struct fwstatex_data {
  vki32 len;
  vki32 st;
  char buffer[FWSTATEX_MAX_DATA];
};
static_assert(sizeof(fwstatex_data) == 1308);
static_assert(offsetof(fwstatex_data, buffer) == 8);

// The payload of FWSTATEXD_CONF_DEL_CON_TCP: the TCP connection to remove,
// addresses and ports in network order.
struct remove_conexao {
  vku32 ip_origem;
  vku32 ip_destino;
  vku16 porta_origem;
  vku16 porta_destino;
};
static_assert(sizeof(remove_conexao) == 12);

enum StatexdConv : vki32 {
  FWSTATEXD_CONV_ACTIVE_CONNS_TCP = 0,
  FWSTATEXD_CONV_ACTIVE_CONNS_UDP = 1,
  FWSTATEXD_CONV_LOCAL_LOG = 2,
  FWSTATEXD_CONV_TUNNEL_CLIS = 3,
  FWSTATEXD_CONV_IFSTATS = 4,
  FWSTATEXD_CONV_MSND_USERS = 5,
  FWSTATEXD_CONV_CANCEL = 6,
  FWSTATEXD_CONV_ACTIVE_CONNS_TCP6 = 7,
  FWSTATEXD_CONV_ACTIVE_CONNS_UDP6 = 8,
  FWSTATEXD_CONV_WWW_SESS = 9,
  FWSTATEXD_CONV_PATCH_HISTORY = 10,
  FWSTATEXD_CONV_CORRECTION_LEVEL = 11,
  FWSTATEXD_CONV_CLUSTER_SPECIFIC = 12,
  FWSTATEXD_CONV_CLUSTER_STAT = 13,
  // 14: reserved
  FWSTATEXD_CONV_TCPIP_SPEC = 15,
  FWSTATEXD_CONV_LOCAL_LOG_STATUS = 16,
  FWSTATEXD_CONV_LOCAL_LOG_SIZE = 17,
  // 18: reserved
  FWSTATEXD_CONV_LAST = 19,
};

// Largest query information: one log-query context.
constexpr int FWSTATEXD_MAX_INFO = 20024;

// Opens a cluster data conversation; `info_size` bytes of query follow.
struct GenConvPkt {
  StatexdConv data;
  vki32 info_size;
};
static_assert(sizeof(GenConvPkt) == 8);

enum FwstatexResp : vki32 {
  FWSTATEX_RESP_SUCESS = 0,
  FWSTATEX_RESP_ERROR_NOT_READY = 1,
  FWSTATEX_RESP_ERROR_IN_USE = 2,
  FWSTATEX_RESP_ERROR_CANT_OPEN_FILE = 3,
  FWSTATEX_RESP_ERROR_CANT_MAP_FILE = 4,
  FWSTATEX_RESP_ERROR_CANT_BROADCAST = 5,
  FWSTATEX_RESP_ERROR_NO_MEMORY = 6,
  FWSTATEX_RESP_ERROR_THREAD_ERROR = 7,
  FWSTATEX_RESP_ERROR_TIMED_OUT = 8,
  FWSTATEX_RESP_ERROR_SEND = 9,
  FWSTATEX_RESP_ERROR_ABORTED_NEWCONF = 10,
  FWSTATEX_RESP_ERROR_IN_MUTEX = 11,
  FWSTATEX_RESP_ERROR_GET_DATA = 12,
  FWSTATEX_RESP_ERROR = 13,
};

// The head of the daemon's answer; `totallen` bytes follow on success.
struct RespConvHeader {
  FwstatexResp status;
  vki32 totallen;
};
static_assert(sizeof(RespConvHeader) == 8);

enum StatexdFile : vki32 {
  FWSTATEXD_FILE_PATCH = 0,
  FWSTATEXD_FILE_GENERIC = 1,
  FWSTATEXD_FILE_ESCRAVO = 2,
  FWSTATEXD_FILE_AUX_CONF = 3,
  FWSTATEXD_FILE_USERNAME = 4,
  FWSTATEXD_FILE_LAST = 5,
};

constexpr int FWSTATEXD_FILE_NO_WAIT = 1;  // bit of GenFilePkt::opt
constexpr size_t FWSTATEXD_FILENAME_LEN = 256;

// A file replication request and its reply (the reply's `file` carries the
// daemon's result).
struct GenFilePkt {
  vki32 pid;
  vki32 opt;
  StatexdFile file;
  char filename[FWSTATEXD_FILENAME_LEN];
};
static_assert(sizeof(GenFilePkt) == 268);
