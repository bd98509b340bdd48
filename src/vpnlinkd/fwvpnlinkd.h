// fwvpnlinkd, the companion of the OpenVPN server: the messages of the
// OpenVPN plug-in, of fwpersonad and of the configuration side on the local
// datagram socket /run/fwvpnlinkd.sock; credential checks with fwverifyd and
// the verdict back to the plug-in; the VPN sessions, registered in
// fwpersonad through socket.prof and refreshed there every 30 seconds; and
// the replication of /etc/openvpn through cluster state 67.
//
// One thread: every handler runs inside the event loop (fwdaemon), one
// message at a time.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>

#include "personad/fwpersonad_local.h"
#include "records/system/fwvpnlink_msg.h"
#include "vpnlinkd/fwdaemon.h"

constexpr const char* FWVPNLINKD_LOCK = "/vekmar/bin/firewall/run/fwvpnlinkd.lock";
constexpr const char* FWVPNLINKD_PID = "/vekmar/bin/firewall/run/fwvpnlinkd.pid";
constexpr const char* FWVPNLINKD_PERSONAD_SOCK = "/vekmar/bin/firewall/run/socket.prof";

// The module number of the VPN daemon's events, and the events it logs.
enum { FWVPNLINK_LOG_MODULE = 50, OPENVPN_INFO = 382, OPENVPN_WARNING = 384 };
// Seconds between two refreshes of a session in fwpersonad.
constexpr long FWVPNLINK_REFRESH_SECONDS = 30;
// How long a session whose credentials were accepted waits for its address
// before it is dropped: the file holds the seconds in decimal, 1 to 86400;
// absent or anything else gives the default.
constexpr const char* FWVPNLINKD_PENDING_SETTING = "/vekmar/config/firewall/fwvpnlinkd_pending_seconds";
constexpr long FWVPNLINK_PENDING_SECONDS = 300;
constexpr long FWVPNLINK_PENDING_MAX_SECONDS = 86400;
// The longest wait for room in the queue of fwpersonad or fwstatexd: the
// whole daemon waits with it.
constexpr int FWVPNLINK_PEER_SEND_MS = 100;

enum FwvpnlinkSessState : vku8 { SESSION_ESTABLISHING = 0, SESSION_ESTABLISHED = 1 };

// Which run of fwpersonad took a registration: its pid file's process id and
// file (the file is replaced at each start).  All zero: none did.
struct PersonadRun {
  pid_t pid;
  ino_t ino;
};

// One VPN session.  The message's own link slots are not used: the links
// are typed here.  `sess.password` stays empty.
struct VpnSession {
  fwvpnlink_sess sess;
  // While pending, the timer that drops the session; once established, the
  // same timer re-armed for the refreshes.
  FwdTimer* timer;
  PersonadRun registered;  // the fwpersonad that holds the registration
  VpnSession* next;
  VpnSession* prev;
};
struct VpnSessionList {
  VpnSession* first;
  VpnSession* last;
};

// Process-wide state.
extern VpnSessionList session_list;
extern long pending_seconds;  // FWVPNLINKD_PENDING_SETTING, read at start
extern int cluster_sock;      // the dealer socket of cluster state 67
extern int log_sock;          // the event socket to fweventd

// ---- Messages -----------------------------------------------------------------

// Takes one received datagram of `len` bytes (the length before any cut)
// into `msg` (cleared on entry): the first 2016 bytes of a longer one; the
// texts of the part its id selects are terminated and the receiver's
// bookkeeping fields cleared.  0; -1 shorter than a message; -2 id outside
// 0..5.
int fwvpnlink_read_msg(const void* buf, size_t len, fwvpnlink_msg* msg);

// The sender of the message being handled, for the verdict (empty when the
// sender did not bind an address).
struct FwvpnlinkPeer {
  sockaddr_un addr;
  socklen_t len;
};

// The plug-in socket's callback: one datagram, one handler.
int treat_openvpn_msg(int fd, void* data, int r, int w);
// Dispatch of a message that was read whole; the handler's result, or -1
// for an id without a handler.  `sock` and `peer` carry the verdict.
int fwvpnlink_dispatch(const fwvpnlink_msg* msg, int sock, const FwvpnlinkPeer* peer);

int treat_openvpn_event_message(const fwvpnlink_msg* msg);
// -1 connect failure, -3 incomplete or missing answer, else 0; the verdict
// goes to `peer` on `sock` in every case.
int treat_openvpn_auth_message(const fwvpnlink_msg* msg, int sock, const FwvpnlinkPeer* peer);
// -2 no pending session of the user, -3 a VPN address that does not parse,
// -4 not sent to fwpersonad (the session is established all the same, and
// the next refresh registers it again), else 0.
int treat_openvpn_c_sess_message(const fwvpnlink_msg* msg);
// The logout goes to fwpersonad also for an address that no session here
// holds (a session of an earlier run of this daemon), but never for an
// address that another user's session here holds.  -2 that address is
// another session's, -3 an address that does not parse, -4 the logout was not
// sent (the session is gone), else 0.
int treat_openvpn_r_sess_message(const fwvpnlink_msg* msg);
// -2 no established session at that address, -4 fwstatexd did not take the
// removal (the session is kept), else 0.
int treat_openvpn_r_conn_message(const fwvpnlink_msg* msg);
// -2 zip failed, -3 the replication failed, else 0.
int treat_openvpn_replication(const fwvpnlink_msg* msg);

// The refresh timer's callback.  When fwpersonad has started anew since it
// took the registration (its pid file changed), the registration is sent
// again before the refresh, as it was made: a restarted fwpersonad has no
// session, and a refresh never creates one.
void refresh_session(void* data, FwdTimer* timer);
// The pending timer's callback: the session, never given an address, goes.
void drop_pending_session(void* data, FwdTimer* timer);

// Reads FWVPNLINKD_PENDING_SETTING into pending_seconds.
void fwvpnlink_read_pending_setting();
// The run of fwpersonad that its pid file names now (all zero: none).
PersonadRun personad_run();

// Frees every session and its timer.
void fwvpnlink_free_sessions();

// ---- Links --------------------------------------------------------------------

// A new datagram socket connected to socket.prof: the socket, or -1.
int connect_to_personad();
// Sends the whole record on a new socket, waiting at most
// FWVPNLINK_PEER_SEND_MS for room: 0; -1 cannot connect; -2 not sent.
int send_data_to_personad(const fwpersonad_local_add* rec);

// ---- Replication -----------------------------------------------------------------

// The callback of cluster_sock: 0; 1 read error; 2 the received tree could
// not be installed.
int cluster_st_recvd(int fd, void* data, int r, int w);

// ---- Start-up ----------------------------------------------------------------------

// The start-up steps before the loop, each printing its message and giving
// its status (-2 to -7) on failure; 0 when the loop may run.  `lock_fd`
// receives the lock file's descriptor.
int fwvpnlinkd_start(int* lock_fd);
// Removes any file at the plug-in socket's path and binds a new datagram
// socket there, mode 0600: the socket or -1.
int create_openvpn_plugin_socket();
void fwvpnlink_post_select();
