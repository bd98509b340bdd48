// Socket helpers of the module clients and the sibling daemons: a TCP connect
// with a time limit, send and receive loops that move a whole buffer or fail
// within a time limit per wait, a local datagram socket bound and connected in
// one call, and the translation of errno into the system's socket codes.
//
// Paths are used exactly as given: callers build the system's socket paths
// with vk_root_path().
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "runtime/types/vktypes.h"

typedef int SOCKET;

// Fixed values: callers compare them and pass them on to their own peers.
enum VkSocketError {
  SocketNoError = 176,
  SocketError = 177,
  SocketIntr = 178,
  SocketPermission = 179,
  SocketFault = 180,
  SocketInval = 181,
  SocketMFile = 182,
  SocketEAgain = 183,
  SocketInProgress = 184,
  SocketAlready = 185,
  SocketNotSocket = 186,
  SocketAddrReq = 187,
  SocketMsgSize = 188,
  SocketProtoType = 189,
  SocketProtoNotSupport = 190,
  SocketAdrrNotSupported = 191,
  SocketOperationNotSupported = 192,
  SocketProtoFamilyNotSupported = 193,
  SocketAddrFamilyNotSupport = 194,
  SocketAddrInUse = 195,
  SocketAddrNotAvail = 196,
  SocketNetDown = 197,
  SocketNetUnreach = 198,
  SocketConnectonLost = 199,
  SocketNoBufs = 200,
  SocketIsConnected = 201,
  SocketNotConnected = 202,
  SocketConnectionTimeout = 203,
  SocketRefused = 204,
  SocketHostDown = 205,
  SockethostUnreach = 206,
  SocketProcessLimit = 207,
  SocketSubSystemFailed = 208,
  SocketVersion = 209,
  SocketNotInitialized = 210,
  SocketHostNotFound = 211,
  SocketInvalidParameter = 212,
  SocketNotEnoughMemory = 213,
  SocketOpAborted = 214,
};

// Nothing to prepare on Linux; kept so that callers read the same everywhere.
int vkInitSocketSystem();
void vkDoneSocketSystem();

// The socket code of the calling thread's current errno (SocketError for any
// number without an entry, 0 included).
VkSocketError vkGetLastSocketError();
// The same for a given error number.
VkSocketError vkSocketErrorOf(int err);

// Opens a TCP socket and connects it to `ip` (IPv4, network byte order) and
// `port` (host byte order) within `timeout` seconds (0 or less: only an
// immediate connection counts).
// SocketNoError: connected, *s is blocking (all status flags cleared).
// SocketError: refused or failed.  SocketConnectionTimeout: not connected in
// time.  On these two the socket is closed and *s is -1.
// -1: no socket could be opened (*s is -1).
int fwtd_connect_timeout(SOCKET* s, vku32 ip, vku16 port, int timeout);

// Receives exactly `buf_len` bytes with the receive flags `opt`.  `t_out`
// limits each wait for data, in milliseconds (0 or less: no limit).
// SocketNoError: all received.  SocketConnectonLost: the peer closed first.
// SocketConnectionTimeout: a wait ran out.  SocketError: any other failure.
// The socket is left blocking (all status flags cleared) on every result.
int fwtd_recv_timeout(SOCKET s, void* buf, size_t buf_len, int t_out, int opt);

// Sends the whole buffer with the send flags `opt`; the same limit per wait.
// SocketNoError: all sent.  SocketConnectionTimeout: a wait ran out.
// SocketError: any other failure, a signal during a wait and a peer that has
// gone included (never SIGPIPE).  The socket is left blocking.
int fwtd_send_timeout(SOCKET s, const void* buf, size_t buf_len, int t_out, int opt);

// Results of vk_unix_connect_send besides the socket.
enum VkUnixConnectError {
  VK_UNIX_NO_SOCKET = -1,
  VK_UNIX_NOT_SENT = -2,  // refused, no such socket, or not connected and sent in time
  VK_UNIX_STOPPED = -3,   // `stop_fd` became readable first
};

// Connects a local stream socket to `path` and sends `len` bytes in one
// write, never blocking: a peer whose listen queue is full is asked again
// every few milliseconds until `deadline_ms` on the system's clock
// (vk_time_ms, so tests can move it), and the wait ends at once when
// `stop_fd` (when 0 or more) becomes readable.  The connected socket, open
// in non-blocking mode, or a VkUnixConnectError.
int vk_unix_connect_send(const char* path, const void* buf, size_t len, long long deadline_ms, int stop_fd);

// Waits for `events` on `fd` until `deadline_ms` on the system's clock, in
// slices so that a moved clock ends the wait promptly.  1 ready, 0 the time
// ran out, VK_UNIX_STOPPED `stop_fd` (when 0 or more) became readable, -1
// the wait failed (a signal only with `retry_failed` false).
int vk_wait_fd(int fd, short events, long long deadline_ms, int stop_fd, bool retry_failed);

// Default permissions of a bound local datagram socket: owner and group may
// send to it.
constexpr mode_t kVkDgramSocketMode = 0660;

// A local datagram socket, bound to `own_path` when it is given and connected
// to `peer_path` when it is given.  A socket left at `own_path` by an earlier
// run is removed first; any other kind of file there (a regular file, a link)
// is left alone and the bind fails.  The bound socket file gets `mode`.
// A path longer than 107 bytes fails the bind or connect.
// 0: done.  -1: no socket.  -2: bind failed.  -3: connect failed.  On -1, -2
// and -3, *s is -1 and nothing is left open.
int fwtd_create_dgram_socket(SOCKET* s, const char* own_path, const char* peer_path, mode_t mode = kVkDgramSocketMode);
