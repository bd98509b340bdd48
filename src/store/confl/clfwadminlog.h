// The change log and the configuration lock (fwledgerd's client side), the
// cluster-state client, and the generic-state client of fwstatexd.
//
// Every configuration writer reports the one area it saved with
// confl_conf_changed_ex(tag, lockNum, sock); a writer that runs without an
// administrator's lock (lockNum 0) records nothing.
//
// Replies, acknowledgements and delivered state changes are accepted only
// from root processes: the datagram sockets made here ask the kernel for the
// sender's credentials, and a datagram from any other user is dropped, so no
// unprivileged local process can grant a lock or inject a state change.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <ctime>

#include "runtime/types/vktypes.h"
#include "store/confl/fwledgerd.h"
#include "store/confl/fwstatexd.h"

// The configuration areas: the values travel to fwledgerd and are stored in
// the change log, so they never change.
enum ConfLTag : vki32 {
  CONFL_CONF = 0,
  CONFL_ENTITY = 1,
  CONFL_CTRL_CONN = 2,
  CONFL_ADMIN = 3,
  CONFL_TCPIP = 4,
  CONFL_PARAMETERS = 5,
  CONFL_NAT = 6,
  CONFL_CONV_1_N = 7,
  CONFL_RULE = 8,
  CONFL_IDS = 9,
  CONFL_ANTI_SPOOFING = 10,
  CONFL_SYN_FLOOD = 11,
  CONFL_CRYPT_CL = 12,
  CONFL_CRYPT = 13,
  CONFL_AUTH = 14,
  CONFL_ACESSO = 15,
  CONFL_ACESSO_IP = 16,
  CONFL_ACL = 17,
  CONFL_AD_SITES = 18,
  CONFL_PSEUD_GROUPS = 19,
  CONFL_RADIUS_GROUPS = 20,
  CONFL_STAT = 21,
  CONFL_SNMP = 22,
  CONFL_SMTP = 23,
  CONFL_POP3 = 24,
  CONFL_TELNET = 25,
  CONFL_HTTP = 26,
  CONFL_FTP = 27,
  CONFL_SOCKS = 28,
  CONFL_CERT_CA = 29,
  CONFL_CERT_REV = 30,
  CONFL_CERT_LOCAL = 31,
  CONFL_CERT_X509_DEL_INST = 32,
  CONFL_CERT_X509_DEL_REQ = 33,
  CONFL_CERT_X509_DEL_KEY = 34,
  CONFL_CERT_X509_INST = 35,
  CONFL_CERT_X509_REQ = 36,
  CONFL_CERT_X509_NEW_L_KEY = 37,
  CONFL_BALLINK = 38,
  CONFL_TIMEZONE = 39,
  CONFL_NTP_CONF = 40,
  CONFL_RAMDISK = 41,
  CONFL_LOCAL_USERS = 42,
  CONFL_TUNNELD_CONF = 43,
  CONFL_PMAP = 44,
  CONFL_DNS = 45,
  CONFL_CHAVE = 46,
  CONFL_APP_RULES = 47,
  CONFL_IDS_RULES = 48,
  CONFL_IDS_FILTER = 49,
  CONFL_PSCAN = 50,
  CONFL_SSL = 51,
  CONFL_SLAVE_0_1 = 52,
  CONFL_SLAVE_0_2 = 53,
  CONFL_SLAVE_0_3 = 54,
  CONFL_SLAVE_0_4 = 55,
  CONFL_SLAVE_0_5 = 56,
  CONFL_SLAVE_0_6 = 57,
  CONFL_SLAVE_0_7 = 58,
  CONFL_SLAVE_0_8 = 59,
  CONFL_SLAVE_1_1 = 60,
  CONFL_SLAVE_1_2 = 61,
  CONFL_SLAVE_1_3 = 62,
  CONFL_SLAVE_1_4 = 63,
  CONFL_SLAVE_1_5 = 64,
  CONFL_SLAVE_1_6 = 65,
  CONFL_SLAVE_1_7 = 66,
  CONFL_SLAVE_1_8 = 67,
  CONFL_SLAVE_2_1 = 68,
  CONFL_SLAVE_2_2 = 69,
  CONFL_SLAVE_2_3 = 70,
  CONFL_SLAVE_2_4 = 71,
  CONFL_SLAVE_2_5 = 72,
  CONFL_SLAVE_2_6 = 73,
  CONFL_SLAVE_2_7 = 74,
  CONFL_SLAVE_2_8 = 75,
  CONFL_SLAVE_3_1 = 76,
  CONFL_SLAVE_3_2 = 77,
  CONFL_SLAVE_3_3 = 78,
  CONFL_SLAVE_3_4 = 79,
  CONFL_SLAVE_3_5 = 80,
  CONFL_SLAVE_3_6 = 81,
  CONFL_SLAVE_3_7 = 82,
  CONFL_SLAVE_3_8 = 83,
  CONFL_SLAVE_4_1 = 84,
  CONFL_SLAVE_4_2 = 85,
  CONFL_SLAVE_4_3 = 86,
  CONFL_SLAVE_4_4 = 87,
  CONFL_SLAVE_4_5 = 88,
  CONFL_SLAVE_4_6 = 89,
  CONFL_SLAVE_4_7 = 90,
  CONFL_SLAVE_4_8 = 91,
  CONFL_SLAVE_5_1 = 92,
  CONFL_SLAVE_5_2 = 93,
  CONFL_SLAVE_5_3 = 94,
  CONFL_SLAVE_5_4 = 95,
  CONFL_SLAVE_5_5 = 96,
  CONFL_SLAVE_5_6 = 97,
  CONFL_SLAVE_5_7 = 98,
  CONFL_SLAVE_5_8 = 99,
  CONFL_SLAVE_6_1 = 100,
  CONFL_SLAVE_6_2 = 101,
  CONFL_SLAVE_6_3 = 102,
  CONFL_SLAVE_6_4 = 103,
  CONFL_SLAVE_6_5 = 104,
  CONFL_SLAVE_6_6 = 105,
  CONFL_SLAVE_6_7 = 106,
  CONFL_SLAVE_6_8 = 107,
  CONFL_SLAVE_7_1 = 108,
  CONFL_SLAVE_7_2 = 109,
  CONFL_SLAVE_7_3 = 110,
  CONFL_SLAVE_7_4 = 111,
  CONFL_SLAVE_7_5 = 112,
  CONFL_SLAVE_7_6 = 113,
  CONFL_SLAVE_7_7 = 114,
  CONFL_SLAVE_7_8 = 115,
  CONFL_RPT_RULE = 116,
  CONFL_MSN_MESSAGES = 117,
  CONFL_MSN_RULES = 118,
  CONFL_MSN_SERVICES = 119,
  CONFL_MSN_CONFIG = 120,
  CONFL_MSN_ACCESS = 121,
  CONFL_SNORT_DL_CONF = 122,
  CONFL_SSL_APPLET = 123,
  CONFL_WZD = 124,
  CONFL_SYSLOGD_CONF = 125,
  CONFL_TCPIP6 = 126,
  CONFL_ADM_AUTH_X509 = 127,
  CONFL_ADM_AUTH_EA = 128,
  CONFL_DCE_RPC = 129,
  CONFL_PIPES_RULES = 130,
  CONFL_CLUSTER_IF_VIPS = 131,
  CONFL_PPPOE_CONF = 132,
  CONFL_DNS_CONF = 133,
  CONFL_IPV4_CONF = 134,
  CONFL_IPV6_CONF = 135,
  CONFL_SPEC_CONF = 136,
  CONFL_DHCP_CONF = 137,
  CONFL_RPROTO_CONF = 138,
  CONFL_MONITORED_IFS = 139,
  CONFL_ADVANCED_ROUTES = 140,
  CONFL_LOG_EVE_EXP_RULE = 141,
  CONFL_MSN_AV_CONF = 142,
  CONFL_3G_CONF = 143,
  CONFL_HTTPS = 144,
  CONFL_L2TP = 145,
  CONFL_PPTPRADIUS = 146,
  CONFL_CLUSTER = 147,
  CONFL_IPSEC_CLI = 148,
  CONFL_VLAN_GATEWAY = 149,
  CONFL_NTLM = 150,
  CONFL_FAILOVER_RULES = 151,
  // 152: reserved
  // 153: reserved
  CONFL_QUAGGA_CONF = 154,
  CONFL_WIFI = 155,
  CONFL_CACHE_PARAM_CONF = 156,
  CONFL_SNORT_DL_BASE_CONF = 157,
  CONFL_IMAP = 158,
  CONFL_BALLINK_PROBE = 159,
  CONFL_BALLINK_POLICIES = 160,
  CONFL_OPENVPN_CONF = 161,
  CONFL_INT_CACHE_CONF = 162,
  CONFL_CAPTIVE_PORTAL_CONF = 163,
  CONFL_XSG_CONF = 164,
  CONFL_APP_FILTER_CONF = 165,
  CONFL_LAST = 166,
};

// The cluster-state numbers, shared with fwledgerd and every dealer.
enum ConfLStNum : vki32 {
  CONFL_NULL_ST = 0,
  CONFL_ST_PERSONAD_LOGIN = 1,
  CONFL_ST_PERSONAD_LOGOUT = 2,
  CONFL_ST_PERSONAD_PING = 3,
  CONFL_ST_PERSONAD_KILL_SESS = 4,
  CONFL_ST_PERSONAD_LOGIN_CRYPT = 5,
  CONFL_ST_UNUSED = 6,
  CONFL_ST_PERSONAD_LOGOUT_CRYPT = 7,
  CONFL_ST_PERSONAD_PING_CRYPT = 8,
  CONFL_ST_KXD_CHALLENGE = 9,
  CONFL_ST_KXD_KERNEL_CIPHERD = 10,
  CONFL_ST_KXD_KERNEL_SA_OUT = 11,
  CONFL_ST_KXD_KERNEL_SA_IN = 12,
  CONFL_ST_KXD_SAMGRD_REV_CERT = 13,
  CONFL_ST_KXD_SAMGRD_NEG_CERT = 14,
  CONFL_ST_ADMIND_RCO_UDP = 15,
  CONFL_ST_ADMIND_RCO_TCP = 16,
  CONFL_ST_ADMIND_IDS_FLUSH = 17,
  CONFL_ST_ADMIND_GUI_CONNECTED_UNUSED = 18,
  CONFL_ST_ADMIND_HORA = 19,
  CONFL_ST_ADMIND_KILL_FWKXD = 20,
  CONFL_ST_ADMIND_REBOOT = 21,
  CONFL_ST_ADMIND_USER_WITH_LOCK = 22,
  CONFL_ST_ADMIND_MSG_USER_WITH_LOCK = 23,
  CONFL_ST_STATEXD_IDS_FLUSH = 24,
  CONFL_ST_STATEXD_ADD_IDS_RULE = 25,
  CONFL_ST_STATEXD_DEL_CON_TCP = 26,
  CONFL_ST_STATEXD_DEL_CON_UDP = 27,
  CONFL_CIPHERD_SA_SETUP = 28,
  CONFL_CIPHERD_SA_TEARDOWN = 29,
  CONFL_IPSEC_ADD_SA = 30,
  CONFL_IPSEC_DEL_SA = 31,
  CONFL_TUNNEL_ADD_HOST = 32,
  CONFL_TUNNEL_DEL_HOST = 33,
  CONFL_TUNNEL_GET_HOSTS = 34,
  CONFL_TUNNEL_REP_HOSTS = 35,
  CONFL_ST_SCANWATCHD_RULE = 36,
  CONFL_ST_SCANWATCHD_OP = 37,
  CONFL_ST_DEEPD_IDS_RULE = 38,
  CONFL_ST_TLSPROXD_KILL_SESS = 39,
  CONFL_ST_TLSPROXD_LOGIN = 40,
  CONFL_ST_TLSPROXD_LOGOUT = 41,
  CONFL_ST_STATEXD_DEL_TUNNEL_CLI = 42,
  CONFL_ST_NEW_USER_CODE = 43,
  CONFL_ST_BPF_UPDATE_EXP_DATE = 44,
  CONFL_ST_BPF_UPDATE_ST = 45,
  CONFL_ST_APPLY_BPF_UPDATES = 46,
  CONFL_ST_EVENTD_PKT = 47,
  CONFL_ST_DOWNLOAD_BPF_UPDATE_NOW = 48,
  CONFL_ST_BPF_GET_EXP_DATE_NOW = 49,
  CONFL_ST_SIPD_START = 50,
  CONFL_ST_SIPD_ADD_CLUSTER_CONN = 51,
  CONFL_ST_SIPD_DEL_CLUSTER_CONN = 52,
  CONFL_ST_ALLOWD_CONSUME = 53,
  CONFL_ST_ALLOWD_RESET = 54,
  CONFL_ST_ZEBRA_ROUTE_OP = 55,
  CONFL_ST_L2TP_ADD_HOST = 56,
  CONFL_ST_L2TP_DEL_HOST = 57,
  CONFL_ST_IPSEC_CLI_ADD_HOST = 58,
  CONFL_ST_IPSEC_CLI_DEL_HOST = 59,
  CONFL_ST_STATEXD_DEL_CON_TCP6 = 60,
  CONFL_ST_STATEXD_DEL_CON_UDP6 = 61,
  CONFL_ST_STATEXD_PATCH_ROLLBACK = 62,
  CONFL_ST_STATEXD_CLUSTER_SPECIFIC = 63,
  CONFL_ST_NO_STATE = 64,
  CONFL_ST_PPTPRADIUS_ADD_HOST = 65,
  CONFL_ST_PPTPRADIUS_DEL_HOST = 66,
  CONFL_ST_OPENVPN_CONF = 67,
  CONFL_ST_APPLY_INTERNAL_ENTS = 68,
  CONFL_ST_LAST = 69,
};

// OR-ed into the state number given to confl_commit_st_perm: send and do
// not wait for the acknowledgement.
constexpr vki32 CONFL_ST_NO_WAIT = 0x40000000;

struct ConfLChangedArg {
  ConfLTag tag;
  vku32 lockNum;
};

// A set of configuration areas: tag t is bit t % 32 of word t / 32.
struct ConfLSet {
  vku32 d[6];
};
static_assert(sizeof(ConfLSet) == 24);

void confl_set_add(ConfLSet* set, ConfLTag tag);
bool confl_set_has(const ConfLSet& set, ConfLTag tag);

constexpr size_t CONFL_AUTH_LEN = 12;

// One record of the change log fwledgerd-600.log.
struct ConfLReg {
  vki64 timestamp;
  ConfLSet confs;
  vku32 version;
  char userName[HCNF_USER_LEN];
  vku8 auth[CONFL_AUTH_LEN];
};
static_assert(sizeof(ConfLReg) == 88);
static_assert(offsetof(ConfLReg, confs) == 8 && offsetof(ConfLReg, version) == 32 &&
              offsetof(ConfLReg, userName) == 36 && offsetof(ConfLReg, auth) == 76);

constexpr vku16 CONFL_OPEN_READ = 1;
constexpr vku16 CONFL_OPEN_WRITE = 2;

// An open change log, owned by the caller.  Closed while fd is -1.
struct ConfLogCtx {
  int fd = -1;
  ConfLReg prevReg{};  // the record the next step of the walk returns
  vku16 flags = 0;
  vku32 nRegs = 0;
  vku32 offset = 0;  // 1-based position of prevReg; 0 once the walk is over
};

// ---- The lock protocol ------------------------------------------------------

// Seconds to wait for fwledgerd's reply to a lock-protocol request.
constexpr int CONFL_REPLY_TIMEOUT = 45;

// All give 0 on success.  `sock` is a datagram socket bound to the caller's
// reply path (a dealer socket, for a process that registered cluster
// states), or -1 to bind one for this exchange.  Failures: -1 fwledgerd
// answered something other than OK (a grant, for the lock), -2 a reply with
// a wrong magic, -11 no socket, -12 the reply path cannot be bound, -21 the
// request cannot be sent, -31 the wait failed, -32 no reply in 45 seconds,
// -33 a reply of another length.
int confl_conf_changed_ex(ConfLTag tag, vku32 lockNum, int sock);
// Stores the granted lock through `lockNum`; leaves it alone on refusal.
int confl_get_lock_ex(vku32* lockNum, const char* userName, int sock);
int confl_release_lock_ex(vku32 lockNum, int sock);
int confl_start_multiple_conf_ex(vku32 lockNum, int sock);
int confl_end_multiple_conf_ex(vku32 lockNum, int sock);

// One request and its reply.  `before` fills the zeroed request (its
// non-zero result is returned as it stands), `after` judges the reply.
typedef int (*ConflPktFunc)(HCnfPkt* pkt, void* arg);
int confl_std_op(HCnfOp op, ConflPktFunc before, void* bef_arg, ConflPktFunc after, void* aft_arg, int sock);

// A datagram socket bound to `pattern` (a system path with one %d) made with
// the own process id, under the sandbox root; any file at that path is
// removed first.  The socket, -1 no socket, -2 the bind failed.
int confl_get_bound_sock(const char* pattern);
void confl_close_sock(int s, const char* pattern);
// Sends `len` bytes as one datagram to `sock_dest` (a system path; null:
// fwledgerd's socket): up to six attempts while the peer's queue is full.
// 0 or -1.
int confl_send_pkt_ex(int s, const void* pkt, size_t len, const char* sock_dest);
// Waits at most `timeout` seconds for one datagram of exactly `pkt_len`
// bytes from a root process (others are dropped and the wait goes on).
// 0, -1 the wait failed, -2 the time ran out, -3 a datagram of another
// length.
int confl_get_pkt(int s, void* pkt, size_t pkt_len, int timeout);

// Asks the kernel to attach the sender's credentials to every datagram.
int confl_enable_creds(int s);
// One datagram into `buf` (at most `cap` bytes) with the sender's uid ((uid_t)-1
// when the kernel attached none).  Gives the datagram's real length, which
// may exceed `cap`, or -1 with errno.
ssize_t confl_recv_dgram(int s, void* buf, size_t cap, int flags, uid_t* uid);

// ---- The change log ---------------------------------------------------------

// The 32-byte key of the records' authentication: one built-in default that
// every reader and writer shares, replaceable as a setting of the process
// (before any log is read or written).
constexpr size_t CONFL_KEY_LEN = 32;
void confl_set_auth_key(const vku8 key[CONFL_KEY_LEN]);
void confl_get_auth_key(vku8 key[CONFL_KEY_LEN]);

// 0; -1 neither bit in `flags`; -2 cannot open; -3 a size that is not a
// whole number of records; -4 the last record cannot be read.
int confl_open(ConfLogCtx* ctx, vku16 flags);
// The same on the log at `path` (a full path), for a keeper that serves
// another root than the process's own.  A later confl_get_ver reopens the
// log of the process's root.
int confl_open_at(ConfLogCtx* ctx, vku16 flags, const char* path);
void confl_close(ConfLogCtx* ctx);
// Records newest first.  0; -1 not open; -2 the walk is over; -3 seek
// failed; -4 the earlier record cannot be read.
int confl_get_next(ConfLogCtx* ctx, ConfLReg* reg);
// 0; -1 no version as high as `ver`; -2 reached the first record without
// it; -101..-104 a reopen failed; -201, -203, -204 a step failed.
int confl_get_ver(ConfLogCtx* ctx, vku32 ver, ConfLReg* p_reg);
// The areas changed after `fromV` up to `toV` (every area when the span is
// over 16 versions).  0; -1 fromV not below toV; 1000 less than
// confl_get_ver's code; 2000 less than the walk's code.
int confl_get_delta(ConfLogCtx* ctx, vku32 fromV, vku32 toV, ConfLSet* delta);
// Appends with a fresh auth.  0; -2 not opened for writing; -1 short write.
int confl_add_reg(ConfLogCtx* ctx, const ConfLReg* reg);
void confl_calc_auth(const ConfLReg* reg, vku8 auth[CONFL_AUTH_LEN]);
// 0 when the record's auth is right, non-zero otherwise.
int confl_verify_reg(const ConfLReg* reg);

// ---- Cluster state ----------------------------------------------------------

// Registers the process as the dealer of `st_num` on socket `s` (-1: make
// it).  The dealer socket, or -1 the dealers file cannot be rewritten, -2 it
// cannot be opened, -3 locked, -4 sized, -5 read whole (or it is damaged),
// -6 out of memory, -7 no socket, -8 the socket cannot be set up or bound,
// -21 the registration cannot be sent.
int confl_open_st(vki32 st_num, int s);
// 0; -1 len over 2500 (or negative); -21 not sent; waiting: -31, -32 (30
// seconds), -33, -2 wrong magic, -3 not OK.
int confl_commit_st_perm(int sock, const void* data, int len, vki32 st_num, vku32 st_id, vki32 st_timeout,
                         vki32 st_cancel_num, vku32 st_cancel_id, pid_t pid);
// One datagram from the dealer socket.  A state change gives its number and
// a new copy of its data (free() it; null and 0 for none); an
// acknowledgement gives state 0.  0; -1 fewer than 32 bytes; -2 neither a
// consistent change nor 56 bytes; -3 no memory; -4 not sent by root (dropped);
// -12 wrong magic; -13 not OK.  A failed receive (nothing queued) gives -1.
int confl_read_st(int s, vki32* st_num, void** data, int* data_len);
// The parse of one received datagram, as confl_read_st does it (for the
// daemon's side and the fuzzer).  The same codes; on 0, *data points into
// `buf` (null when there is none).
int confl_parse_st(const void* buf, size_t n, vki32* st_num, const void** data, int* data_len);
void confl_close_st_ex(int s, pid_t pid);
// All records of the open dealers file: 0, -4 size unreadable, -5 short
// read (or not a whole number of records), -6 no memory.  free() the array.
int confl_read_st_file(int f, ConfLStReg** dealers, int* n_dealers);
// Where fwledgerd delivers `st_num`: the dealer's socket address under the
// sandbox root.  0; -1 no dealer (or a damaged record); -7 held until after
// `now`; -2, -3 the file cannot be opened or locked; the reader's codes.
int confl_get_st_sock(vki32 st_num, sockaddr_un* add, int force_reread, time_t now);
void confl_hold_st_sock(vki32 st_num, time_t now);

// A table of dealers as fwledgerd keeps it, for a program that serves more
// than one root (the process-wide copy above is one of these).
struct ConfLDealers {
  ConfLStReg* regs = nullptr;
  int n = 0;
};
void confl_dealers_free(ConfLDealers* t);
// Reads `file` (a full path) into `t` under a shared lock; holds cleared.
int confl_dealers_load(ConfLDealers* t, const char* file);
// The dealer path of `st_num` as stored (a system path).  0, -1, -7.
int confl_dealers_find(ConfLDealers* t, vki32 st_num, time_t now, const char** path);
void confl_dealers_hold(ConfLDealers* t, vki32 st_num, time_t now);

// ---- Generic state (fwstatexd) ----------------------------------------------

// Largest reply of a cluster data query: the data of every member together
// stays far below it.
constexpr vki32 FWSTATEX_MAX_TOTALLEN = 16 << 20;

// 0; -1 null or len outside 0..1300; -2 no socket; -3 not reachable; -4
// not sent whole.
int confl_send_conf_to_statexd(const fwstatex_data* data);
// The same, but a daemon whose queue is full is waited for at most `max_ms`
// milliseconds (then -4): for senders that hold locks others wait on.
int confl_send_conf_to_statexd_within(const fwstatex_data* data, int max_ms);
// On success *buffer is a new buffer of *len bytes (free() it); on failure
// null and 0.  0, or -1 bad kind or info over 20024 bytes; -10 no socket;
// -11 not reachable (or not served by root); -12 not sent whole; -14 no
// answer head; -2 no buffer (or a length that is negative or over 16 MiB);
// -15 receive failed; -16 closed early; -20 less any other status (-22 still
// busy after 45 seconds).
int confl_get_data_from_cluster_ex(StatexdConv kind, void** buffer, int* len, const void* info, int info_size);
// Judges the head of an answer (the first `n` bytes at `buf`): 0 data of
// out->totallen bytes follows, 1 busy, -14 short, -2 a length that is
// negative or over the limit, -20 less the status otherwise (an unknown
// status counts as the generic error, -33).
int confl_parse_conv_head(const void* buf, size_t n, RespConvHeader* out);
// Cancels the pending query.  0, -1 no socket, -2 not reachable, -3 not
// sent whole.
int confl_warn_fwstatexd();
// The daemon's result (0 success), or 0 at once with bit 0 of `opt`; -50 bad
// kind or no name; -101/-102 reply socket; -201 not sent; -301/-302/-303 the
// reply failed, did not come in 250 seconds, or had another length.
int confl_send_file_to_cluster(StatexdFile kind, const char* filename, int opt);
