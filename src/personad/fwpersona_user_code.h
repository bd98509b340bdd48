// The user-code saver: a thread that writes fwpersonad's user-code table to
// user_codes.tab in the background, so that logins never wait for the disk.
// It writes at most every 60 seconds (the wake-up period, on the system's
// clock vk_time_ms) while changes are pending, at once when 1000 changes are
// pending, and a last time when it is stopped.  It saves a copy of the table
// taken under the table's lock, outside that lock.
//
// One saver per process.  Its thread blocks the daemon's signals (SIGHUP,
// SIGUSR1, SIGUSR2, SIGTERM, SIGWINCH, SIGALRM, signals 29 and 30), so that
// only the main thread takes them, and runs at nice value -10.
#pragma once

#include <mutex>
#include <vector>

#include "personad/fwpersonad_evento.h"
#include "records/system/user_code.h"

enum {
  FWPERSONA_SAVE_PERIOD = 60,     // seconds between saves while changes are pending
  FWPERSONA_SAVE_AT_ONCE = 1000,  // pending changes that make the saver write at once
  FWP_EV_SAVE_FAILED = 365,
};

// Where the saver's event goes (the daemon's event function; a test records
// it).  Called from the saver thread with no lock held.
typedef void (*fwpersona_evento_fn)(const FwpEvento& ev);

// Starts the saver over `table`, which is guarded by `lock`: the saver only
// copies the table under the lock.  0; -6 an argument missing; -7 a saver
// already runs; -10 the thread cannot be started.  The pending count starts
// at 0.
int fwpersona_usr_cod_init(const std::vector<clfwverify_user_code>* table, std::recursive_mutex* lock,
                           fwpersona_evento_fn evento);

// Notes one change of the table; the caller holds the table's lock.  The
// change that makes 1000 pending wakes the saver.  Without a running saver
// only the count grows.
void fwpersona_usr_cod_ask_for_update();

// Stops the saver: wakes it, lets it write what is pending and waits for it
// to end.  0; -1 no saver was running.  Afterwards a new init may start one.
int fwpersona_usr_cod_end();

// Changes the wake-up period (seconds, at least 1); the current wait keeps
// its deadline.
void fwpersona_set_wake_thread_time(int seconds);

// Changes noted and not yet written.
int fwpersona_usr_cod_pending();
