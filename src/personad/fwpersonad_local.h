// fwpersonad's local datagram socket socket.prof: its records and the thread
// that serves it.  The proxies ask who sits behind a client address and port
// (who-is) or for a user's code; tunnel services (fwvpnlinkd) register,
// refresh, end and flush the sessions of the users they let in; the
// configuration daemon kills sessions; listeners register a path to be told
// whenever an address gains or loses a session (fwpersonad_notify.h).
//
// The first byte of a datagram says what it is: 1 a kill request (12 bytes),
// 2 a registration (1872 bytes), anything else a request (224 bytes).  The
// daemon reads exactly the record's size: a longer datagram is cut to it (so
// the refresh (3) and the end (5) of a tunnel session may be sent as a
// registration record with another `tipo_req`: `ip_src` lies at the same
// offset in both), a shorter one is dropped.  Host byte order but addresses
// and ports; every text is taken up to its field's last byte.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "records/system/personad_recs.h"
#include "runtime/types/vktypes.h"

struct FwpDaemon;
struct FwpConfig;

enum FwpersonadLocalReq : vku8 {
  FWPERSONAD_LOCAL_WHOIS = 0,      // who sits behind ip_src and port_src
  FWPERSONAD_LOCAL_KILL = 1,       // a fwpersonad_kill_sess
  FWPERSONAD_LOCAL_ADD = 2,        // register a tunnel session
  FWPERSONAD_LOCAL_REFRESH = 3,    // renew the tunnel session of ip_src
  FWPERSONAD_LOCAL_FLUSH = 4,      // drop every tunnel hold
  FWPERSONAD_LOCAL_LOGOUT = 5,     // end the tunnel session of ip_src
  FWPERSONAD_LOCAL_USER_CODE = 6,  // the code of username/authenticator
  FWPERSONAD_LOCAL_ADD_PATH = 7,   // register sock_name for notifications
  FWPERSONAD_LOCAL_RM_PATH = 8,    // unregister it
  FWPERSONAD_LOCAL_KILL_ALL = 9,   // kill every session
};

enum { FWPERSONAD_LOCAL_NAME = 64, FWPERSONAD_LOCAL_GROUPS = 1732 };
enum { FWPERSONAD_LOCAL_AUTH = 37, FWPERSONAD_LOCAL_PATH = 108 };

// A request (kinds 0 and 3 to 9).
typedef struct fwpersonad_local_req_ {
  vku8 tipo_req;
  vku8 pad0[3];
  vku32 ip_src;    // network order (kinds 0, 3, 5)
  vku16 port_src;  // the client's TCP source port, network order (kind 0)
  char username[FWPERSONAD_LOCAL_NAME];
  char authenticator[FWPERSONAD_LOCAL_AUTH];
  char sock_name[FWPERSONAD_LOCAL_PATH];  // where the answer goes, or the path to (un)register
  vku8 pad1;
  vku32 id;  // the requester's tag, echoed
} fwpersonad_local_req;
static_assert(sizeof(fwpersonad_local_req) == 224);
static_assert(offsetof(fwpersonad_local_req, ip_src) == 4 && offsetof(fwpersonad_local_req, port_src) == 8 &&
              offsetof(fwpersonad_local_req, username) == 10 && offsetof(fwpersonad_local_req, authenticator) == 74 &&
              offsetof(fwpersonad_local_req, sock_name) == 111 && offsetof(fwpersonad_local_req, id) == 220);

// The answer to a who-is (kind 0) or a user code (kind 6).
typedef struct fwpersonad_local_resp_ {
  vku32 ip_src;
  vku16 port_src;
  char nome[FWPERSONAD_LOCAL_NAME];
  char domain[FWPERSONAD_LOCAL_NAME];
  char perfil[FWPERSONAD_LOCAL_NAME];
  char group[FWPERSONAD_LOCAL_NAME];
  vku8 pad[2];
  vku32 user_serial;
  vku32 prof_serial;
  vku32 id;
} fwpersonad_local_resp;
static_assert(sizeof(fwpersonad_local_resp) == 276);
static_assert(offsetof(fwpersonad_local_resp, nome) == 6 && offsetof(fwpersonad_local_resp, domain) == 70 &&
              offsetof(fwpersonad_local_resp, perfil) == 134 && offsetof(fwpersonad_local_resp, group) == 198 &&
              offsetof(fwpersonad_local_resp, user_serial) == 264 && offsetof(fwpersonad_local_resp, id) == 272);

typedef struct fwpersonad_local_add_ {
  vku8 tipo_req;
  vku8 smart_card;      // non-zero: `u` holds a certificate subject
  vku8 case_sensitive;  // non-zero: the user name is compared case-sensitively
  vku8 pad0;
  vku32 ip_src;  // the session's address, network order
  char nome[FWPERSONAD_LOCAL_NAME];
  char domain[FWPERSONAD_LOCAL_NAME];  // the authenticator's name
  vku8 flags;                          // the session's request type; 0 the normal one
  vku8 pad1;
  union {
    char groups[FWPERSONAD_LOCAL_GROUPS];  // NUL-separated names, ended by an empty name
    char user[FWPERSONAD_LOCAL_GROUPS];    // a smart-card user's certificate subject
  } u;
  vku8 pad2[2];
} fwpersonad_local_add;
static_assert(sizeof(fwpersonad_local_add) == 1872);
static_assert(offsetof(fwpersonad_local_add, ip_src) == 4 && offsetof(fwpersonad_local_add, nome) == 8 &&
              offsetof(fwpersonad_local_add, domain) == 72 && offsetof(fwpersonad_local_add, flags) == 136 &&
              offsetof(fwpersonad_local_add, u) == 138);

// The bytes the record of a datagram whose first byte is `first` takes.
size_t fwpersonad_local_record_size(vku8 first);

// What fwpersonad_local_serve did with a datagram.
enum FwpLocalResult {
  FWP_LOCAL_DROPPED = -1,  // empty, or shorter than its record
  FWP_LOCAL_IGNORED = -2,  // a request kind nobody serves
  FWP_LOCAL_REFUSED = -3,  // a sock_name the sender may not write to: not served
};

// Who sent a datagram, as the kernel told it with the datagram.  Unknown
// (no credentials came) may name no path.
struct FwpLocalSender {
  bool known = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// This process as a sender: for serving a datagram that did not come
// through the socket.
FwpLocalSender fwpersonad_local_self();

// The socket file at `path` opened as a path only (O_PATH), when `from`
// may write to it: it is a socket, writable by the sender's uid or one of
// its groups, in directories the sender may search (root may write
// anything).  The descriptor, which pins the file that was checked, or -1.
int fwpersonad_local_target(const FwpLocalSender& from, const char* path);

// Serves one datagram of `len` bytes (the datagram's real length; at most
// the record's size of it is read) from `from`: the kind it was served as,
// or a FwpLocalResult.  Answers (kinds 0 and 6) and notification paths
// (kind 7) go only to a sock_name that `from` may write to.
int fwpersonad_local_serve(FwpDaemon* d, const void* data, size_t len, const FwpLocalSender& from);

// Who-is (kind 0): answers sock_name with the session behind the address
// and TCP port (or the address's single user), else with what the access
// rules by address and the pseudo-user of the address say.
void trata_proxy(FwpDaemon* d, const fwpersonad_local_req& req);
// User code (kind 6): answers sock_name with the code of (username,
// authenticator), made when new.
void get_user_code(FwpDaemon* d, const fwpersonad_local_req& req);

// The first access rule by address whose entities hold `ip` (network order):
// 1 with its profile name (terminated) and, when `serial` is given, that
// profile's serial (0 when no profile has the name); 0 when none matches.
int procura_perfil_por_ip(FwpConfig* c, vku32 ip, char (&perfil)[64], vku32* serial);

// The code of the address's pseudo-user "**IP**_" + eight upper-case hex
// digits of the address read as a little-endian number, authenticator "**IP**".
vki64 fwpersonad_ip_user_code(vku32 ip);
void fwpersonad_ip_user_name(vku32 ip, char (&name)[64]);

// The local-socket thread's body (`arg` is the daemon) and its start as a
// service (fwpersonad_services.h): 0, or -1 when it cannot be started.
void* fwpersonad_thread_local(void* arg);
int fwpersonad_start_local(FwpDaemon* d);
