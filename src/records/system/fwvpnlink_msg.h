// The one fixed-size message of the VPN companion daemon fwvpnlinkd, read on
// its local datagram socket.  Written by the OpenVPN plug-in, by the OpenVPN
// module client and by fwpersonad, so it depends on nothing but the basic
// types: the plug-in includes it without linking the library.
//
// Little-endian, texts NUL-terminated, addresses as dotted text; every byte a
// sender does not fill is zero.
#pragma once

#include <cstddef>

#include "runtime/types/vktypes.h"

constexpr const char* FWVPNLINKD_SOCKET = "/run/fwvpnlinkd.sock";

enum fwvpnlink_msg_id : vku8 {
  FWVPNLINK_EVENT_MSG = 0,            // an event to log (`u.event`)
  FWVPNLINK_AUTH_MSG = 1,             // credentials to check
  FWVPNLINK_C_SESS_MSG = 2,           // a VPN client got its address
  FWVPNLINK_R_SESS_MSG = 3,           // a VPN client disconnected
  FWVPNLINK_R_CONN_MSG = 4,           // a session ended in fwpersonad: drop the client's connection
  FWVPNLINK_CLUSTER_REPLICATION = 5,  // replicate the OpenVPN configuration directory
  FWVPNLINK_LAST_MSG = 6,             // the count, not a message
};

typedef struct fwvpnlink_event_ {
  vku16 id;  // event number of the event-text table
  vku8 pri;
  char msg1[256];
  char msg2[512];
} fwvpnlink_event;
static_assert(sizeof(fwvpnlink_event) == 772);
static_assert(offsetof(fwvpnlink_event, pri) == 2 && offsetof(fwvpnlink_event, msg1) == 3 &&
              offsetof(fwvpnlink_event, msg2) == 259);

enum { FWVPNLINK_NAME = 64, FWVPNLINK_IP = 16, FWVPNLINK_GROUPS = 1732 };

typedef struct fwvpnlink_sess_ {
  char username[FWVPNLINK_NAME];  // identifiers 1 to 4
  char password[FWVPNLINK_NAME];  // identifier 1 only
  char local_ip[FWVPNLINK_IP];    // the VPN server's address (2)
  char vpn_ip[FWVPNLINK_IP];      // the client's address inside the tunnel (2, 3, 4)
  char remote_ip[FWVPNLINK_IP];   // the client's real address (1, 2)
  // The companion's own bookkeeping: never sent, zero on the wire.
  char auth[FWVPNLINK_NAME];
  vku8 case_sensitive;
  char groups[FWVPNLINK_GROUPS];
  vku8 state;
  vku16 src_port;  // the client's real port (2)
  vku16 dst_port;  // the VPN server's port (2)
  // The companion's timer and list links: meaningless in another process,
  // zero when sent.
  void* timer_link;
  void* prox;
  void* ant;
} fwvpnlink_sess;
static_assert(sizeof(void*) == 8, "the message carries three 8-byte slots");
static_assert(sizeof(fwvpnlink_sess) == 2008);
static_assert(offsetof(fwvpnlink_sess, vpn_ip) == 144 && offsetof(fwvpnlink_sess, auth) == 176 &&
              offsetof(fwvpnlink_sess, case_sensitive) == 240 && offsetof(fwvpnlink_sess, groups) == 241 &&
              offsetof(fwvpnlink_sess, state) == 1973 && offsetof(fwvpnlink_sess, src_port) == 1974 &&
              offsetof(fwvpnlink_sess, dst_port) == 1976 && offsetof(fwvpnlink_sess, timer_link) == 1984);

typedef struct fwvpnlink_msg_ {
  vku8 id;  // fwvpnlink_msg_id
  vku8 pad[3];
  // The sender's tag of a credential check (identifier 1), echoed in the
  // verdict so that a late verdict is never taken for another login; zero
  // in every other message.
  vku32 tag;
  union {
    fwvpnlink_event event;  // identifier 0
    fwvpnlink_sess sess;    // identifiers 1 to 4; nothing for 5
  } u;
} fwvpnlink_msg;
static_assert(sizeof(fwvpnlink_msg) == 2016);
static_assert(offsetof(fwvpnlink_msg, u) == 8 && offsetof(fwvpnlink_msg, tag) == 4);
static_assert(offsetof(fwvpnlink_msg, u.event.msg1) == 11 && offsetof(fwvpnlink_msg, u.event.msg2) == 267);
static_assert(offsetof(fwvpnlink_msg, u.sess.password) == 72 && offsetof(fwvpnlink_msg, u.sess.local_ip) == 136 &&
              offsetof(fwvpnlink_msg, u.sess.vpn_ip) == 152 && offsetof(fwvpnlink_msg, u.sess.remote_ip) == 168 &&
              offsetof(fwvpnlink_msg, u.sess.src_port) == 1982 && offsetof(fwvpnlink_msg, u.sess.dst_port) == 1984 &&
              offsetof(fwvpnlink_msg, u.sess.timer_link) == 1992);

// The verdict on a credential check (identifier 1): one datagram that
// fwvpnlinkd sends back to the address the message came from, so the
// plug-in binds its socket (abstract or in the run directory) before it
// sends.  The plug-in takes a verdict only when `tag` and `username` are those
// of the check it waits for; a verdict that does not come within
// FWVPNLINK_VERDICT_WAIT_SECONDS refuses the login.
typedef struct fwvpnlink_verdict_ {
  vku32 tag;      // the message's tag
  vku8 accepted;  // 1 accepted, 0 refused
  vku8 pad[3];
  char username[FWVPNLINK_NAME];  // the message's user name
} fwvpnlink_verdict;
static_assert(sizeof(fwvpnlink_verdict) == 72 && offsetof(fwvpnlink_verdict, username) == 8);

// The plug-in's wait for a verdict, and fwvpnlinkd's wait for fwverifyd's
// answer, which stays below it so that a verdict is never sent for a check
// the plug-in has given up.
constexpr int FWVPNLINK_VERDICT_WAIT_SECONDS = 20;
constexpr int FWVPNLINK_VERIFYD_WAIT_SECONDS = 15;
