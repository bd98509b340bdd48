// fwpersonad's start-up steps, one function each, called by main in order.
//
// A step gives 0, or the message-table text that main prints to standard
// error before it exits with status 1 (PROF_ERRO_BIND takes the port,
// PROF_ERRO_PAR the argument).  Nothing a failed step opened is left open.
#pragma once

#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_msgs.h"

// The cluster states the daemon deals in, registered in this order.
constexpr int FWPERSONAD_CLUSTER_STATES[] = {1, 2, 3, 4, 5, 7, 8, 43};

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no
// socket is given one of them (detaching would then overwrite it).  0 or -1.
int fwpersonad_std_fds();

// No argument, or "single" (single-login mode); arguments after the first are
// not looked at.  0 or PROF_ERRO_PAR.
int fwpersonad_args(int argc, char** argv, bool* single);

// UDP port `port` on every address, its receive buffer, and the local address
// of each datagram.  0, PROF_ERRO_SOCKET, PROF_ERRO_BIND.
int fwpersonad_open_udp(FwpDaemon* d, vku16 port);

// socket.prof (datagram, 0620) and socket.get_prof (stream, 0660, listening),
// owner root:daemon, any old file at the path removed.  The files are made
// under a umask that leaves them no wider than 0600 until they have their
// owner and mode.  0, PROF_ERRO_SOCKET_LOCAL, PROF_ERRO_BIND_LOCAL,
// PROF_ERRO_CHOWN, PROF_ERRO_CHMOD, PROF_ERRO_LISTEN.
int fwpersonad_open_prof(FwpDaemon* d);
int fwpersonad_open_get_prof(FwpDaemon* d);

// The raw IPv4 socket that carries its own IP headers.  0 or PROF_ERRO_RAW_SOCKET.
int fwpersonad_open_raw_socket(FwpDaemon* d);

// The kernel device, for the tunnel query of every reply.  0 or PROF_ERRO_DEVICE.
int fwpersonad_open_device(FwpDaemon* d);

// The key pair (read from prof_cert.tab, or made and saved) in the form the
// decryption uses, and the session table of 40000 addresses.  0 or
// PROF_ERRO_MEMORIA (also when the key store's lock cannot be had: without a
// key no session request could ever be read).
int fwpersonad_load_keys(FwpDaemon* d);
int fwpersonad_init_table(FwpDaemon* d);

// Detaches from the terminal (working directory "/", standard descriptors on
// the null device) and writes the pid file.  0, PROF_ERRO_MEMORIA (no child
// could be made), PROF_ERRO_PID.
int fwpersonad_detach(FwpDaemon* d);

// The system log's socket, where the daemon says why it stopped once its
// standard error goes nowhere.
constexpr const char* FWPERSONAD_SYSLOG_SOCKET = "/dev/log";

// Sends `text` (its trailing newline dropped) to the system log as an error
// of the daemon facility, "fwpersonad[<pid>]: <text>", without waiting for a
// log daemon that does not read: 0, or -1 when it could not be handed over.
int fwpersonad_log_stop(const char* text);

// Registers the dealer of every cluster state on one socket.  0; on failure
// event 220 is queued and handed to fweventd, the reason goes to the system
// log (by now standard error goes nowhere), and -1 is returned.
int fwpersonad_open_cluster(FwpDaemon* d);

// The mutexes and read-write locks.  0 or PROF_ERRO_MEMORIA.
int fwpersonad_init_locks(FwpLocks* locks);
void fwpersonad_destroy_locks(FwpLocks* locks);

// The request workers, as many as the worker-count setting says (read here,
// once), each handing its requests to the session-request handler (dropped
// while there is none).  0 or PROF_ERRO_MEMORIA.
int fwpersonad_start_workers(FwpDaemon* d);

// The orderly stop after the loop: the notification list and the user-code
// saver, the workers (stopped and joined before their rings go), the events
// still queued, the descriptors.
void fwpersonad_shutdown(FwpDaemon* d);
