// The records exchanged with the configuration-log and cluster-state daemon
// fwledgerd over local datagram sockets, and the dealers file through which
// it finds the local dealer of each cluster-state number.
//
// Everything is in the host's byte order: the records only cross local
// sockets and local files.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

constexpr vku32 HCNF_MAGIC = 0x38A7BE80;
constexpr vku32 CONFL_ST_PKT_ID = 0xA309EF12;

enum HCnfOp : vki32 {
  HCNFOP_GETLOCK = 0,
  HCNFOP_GRANTLOCK = 1,
  HCNFOP_REFUSELOCK = 2,
  HCNFOP_RELLOCK = 3,
  HCNFOP_EXPIRELOCK = 4,
  HCNFOP_PINGLOCK = 5,
  HCNFOP_QUERYLOCK = 6,
  HCNFOP_LOCKED = 7,
  HCNFOP_LOCKING = 8,
  HCNFOP_UNLOCKED = 9,
  HCNFOP_CNFCHANGED = 10,
  HCNFOP_STARTMULT = 11,
  HCNFOP_ENDMULT = 12,
  HCNFOP_ST_CHG = 13,
  HCNFOP_ST_CHG_ACK = 14,
  HCNFOP_REGISTER_ST = 15,
  HCNFOP_OK = 16,
  HCNFOP_ERR = 17,
  HCNFOP_INVALID = 18,
};

constexpr size_t HCNF_USER_LEN = 40;  // NUL included: at most 39 characters

// One datagram of the lock protocol, and the head of a cluster-state change.
struct HCnfPkt {
  vku32 magicNum;
  vku32 lockNum;
  vki32 pid;
  HCnfOp op;
  union {
    vku32 stNum;
    vku32 confNum;
    char userName[HCNF_USER_LEN];
  } d;
};
static_assert(sizeof(HCnfPkt) == 56);
static_assert(offsetof(HCnfPkt, op) == 12 && offsetof(HCnfPkt, d) == 16);

constexpr int CONFL_ST_MAX_DATA = 2500;

// The head of a state change; `len` bytes of data follow it directly.
struct ConfLStPkt {
  vku32 id;
  vku32 seq;
  vki32 st;
  vku32 st_id;
  vki32 st_timeout;
  vki32 st_cancel;
  vku32 st_cancel_id;
  vki32 len;
};
static_assert(sizeof(ConfLStPkt) == 32);
static_assert(offsetof(ConfLStPkt, len) == 28);

// What a dealer receives: the head and its data, nothing else.
constexpr size_t CONFL_ST_MAX_DELIVERY = sizeof(ConfLStPkt) + CONFL_ST_MAX_DATA;  // 2532
// What a sender hands fwledgerd: the lock-protocol head in front of that.
constexpr size_t CONFL_ST_MAX_COMMIT = sizeof(HCnfPkt) + CONFL_ST_MAX_DELIVERY;  // 2588

constexpr size_t CONFL_ST_SOCK_LEN = 100;

// One record of the dealers file st_dealers-500.conf.
struct ConfLStReg {
  vki32 st;
  char sock[CONFL_ST_SOCK_LEN];  // the dealer's reply path, NUL-terminated
  vki32 sock_len;
  vki32 held_until;  // written as 0; a hold lives only in memory
};
static_assert(sizeof(ConfLStReg) == 112);
static_assert(offsetof(ConfLStReg, sock_len) == 104 && offsetof(ConfLStReg, held_until) == 108);

// System paths (callers put them under the sandbox root).
constexpr const char* FWLEDGERD_SOCK_PATH = "/vekmar/bin/firewall/run/fwledgerd.sock";
constexpr const char* FWLEDGERD_RESP_PATTERN = "/vekmar/bin/firewall/run/fwledgerd_resp_sock.%d";
constexpr const char* FWLEDGERD_PID_PATH = "/vekmar/bin/firewall/run/fwledgerd.pid";
constexpr const char* CONFL_LOG_PATH = "/vekmar/config/firewall/fwledgerd-600.log";
constexpr const char* CONFL_DEALERS_PATH = "/vekmar/config/firewall/st_dealers-500.conf";
