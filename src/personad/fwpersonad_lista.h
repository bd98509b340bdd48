// The session listing on socket.get_prof: the configuration daemon connects
// and reads a 32-bit count (host order) and that many 212-byte
// `fwpersonad_users` records, in the table's order (addresses sorted, the
// sessions of an address in their order), then the daemon closes.  It sends
// nothing.
//
// The snapshot is taken under one hold of the table's read lock and sent
// without it; a reader that stops reading for FWPERSONAD_LISTA_STALL_MS is
// dropped (it then holds fewer records than the count promised).
#pragma once

#include <cstdlib>
#include <memory>

#include "personad/fwpersonad_daemon.h"

constexpr int FWPERSONAD_LISTA_STALL_MS = 5000;
enum { FWP_EV_LISTA_NO_MEMORY = 49 };
constexpr const char* FWP_LISTA_TEXT = "Tratamento da Listagem de Usuarios";

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using FwpUsersPtr = std::unique_ptr<fwpersonad_users[], FreeDeleter>;

// The records of every session, taken under the read lock: `*n` of them
// (0 and null for an empty table).  0, or -1 when no memory could be had
// (`*n` 0).  Texts are terminated inside their fields; the domain is given
// without the prefix of an authenticator's address.
int fwpersonad_lista_snapshot(FwpDaemon* d, FwpUsersPtr* recs, vku32* n);

// Serves one accepted connection and closes it: the snapshot (a count of 0
// and event 49 when there is no memory for it), the count, the records.
// Each stall of the reader is waited for at most `stall_ms`.
void fwpersonad_lista_serve(FwpDaemon* d, int conn, int stall_ms = FWPERSONAD_LISTA_STALL_MS);

// The listing thread's body: one connection at a time on d->ts until the
// stop flag is set.
void fwpersonad_thread_lista(FwpDaemon* d);

// Starts the listing thread as a service (fwpersonad_services.h).  0, or -1
// when there is no listening socket or no thread could be made.
int fwpersonad_start_lista(FwpDaemon* d);
