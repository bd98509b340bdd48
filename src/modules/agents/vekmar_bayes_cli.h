// The client side of the anti-spam agent's sessions: connecting, opening the
// session with the shared secret, and receiving checked answers.  The caller
// builds requests with vekmar_bayes_comm and sends the buffer itself.
#pragma once

#include "modules/agents/vekmar_bayes_comm.h"
#include "runtime/sys/vksocket.h"

// The wait of the blocking forms, per read or send.
constexpr int BAYES_CLI_WAIT_SECONDS = 600;

// Connects to port 231 of `ip` (IPv4, network order) and opens the session,
// each within 600 seconds.  0; -1 no socket; -2 no connection; -3 the
// opening failed (the socket is closed).  *s is -1 on every failure.
int bayes_cli_connect(vku32 ip, const char* secret, SOCKET* s, bayes_comm_key* key);
// The same within `timeout` seconds each: 0; -4 no connection (no socket
// included); -3 the opening failed.
int bayes_cli_connect_ex(vku32 ip, const char* secret, SOCKET* s, bayes_comm_key* key, int timeout);
// Opens the session on a connected socket: reads the agent's key message,
// derives the key and sends the greeting, each wait within `timeout` seconds.
// 0, or -3 with the socket closed (*s is then -1).
int bayes_cli_connect_common(SOCKET* s, const char* secret, bayes_comm_key* key, int timeout);

// Receives and checks one answer into `p`, waiting at most 600 seconds per
// read.  0; -1 a wait failed or ran out; -2 a wrong checksum or number, or a
// length above 4096; -3 the connection closed or a receive error.  The
// socket stays with the caller.
int bayes_cli_recv(SOCKET s, bayes_comm_packet* p, bayes_comm_key* key, vku16* op, vku32* context, vku32* status,
                   int* tam);
// The same with the wait per read given in milliseconds.
int bayes_comm_recv(SOCKET s, bayes_comm_packet* p, bayes_comm_key* key, vku16* op, vku32* context, vku32* status,
                    int* tam, int wait_ms);
