// fwpersonad's signals: the flags its handlers set, the handlers, and the
// masks that keep every handled signal in the main thread.
//
// The handlers only write flags; the pid file goes when the daemon has
// stopped, after its workers are joined.  Every
// thread but the main one blocks every signal the daemon handles; the main
// thread blocks them too and opens them only inside the main loop's pselect,
// so a signal always ends the wait at once instead of landing in a worker or
// between the loop's test of the flags and its sleep.
#pragma once

#include <signal.h>

#include <atomic>

enum {
  FWP_SIGIO = 29,   // access rules by user, group and address
  FWP_SIGPWR = 30,  // site-login timeout
};

// Written by the handlers, read and cleared by the main loop and the reloads.
// Lock-free atomics: a handler may write them at any moment.
struct FwpSignalFlags {
  std::atomic<int> deve_encerrar{0};  // stop after the current pass
  std::atomic<int> sinais{0};         // some signal came: run the pending reloads
  std::atomic<int> sinal_acl{0};
  std::atomic<int> sinal_auth_global{0};
  std::atomic<int> sinal_pseudo_groups{0};
  std::atomic<int> sinal_parametros{0};
  std::atomic<int> sinal_acesso{0};
  std::atomic<int> sinal_site_login{0};
  std::atomic<int> sinal_reassociate{0};
};
static_assert(std::atomic<int>::is_always_lock_free);

// The process's flags (the handlers know no other object).
FwpSignalFlags& fwpersonad_flags();

// SIGTERM: sets the stop flag.
void sig_term(int sig);
// SIGHUP, SIGUSR1, SIGUSR2, 29, SIGALRM, 30, SIGWINCH: the flag of each (none
// of its own for SIGALRM) and the generic flag.
void sig_handler(int sig);

// The pid file the daemon removes when it ends: copied here once.  0, or -1
// when it does not fit (nothing is removed then).
int fwpersonad_set_pid_file(const char* path);

// Removes the pid file named there (when one is): the last step of the stop,
// and of a start-up that fails once the pid file is written.
void fwpersonad_remove_pid_file();

// The reload signals {SIGHUP, SIGUSR1, SIGUSR2, 29, SIGALRM}.
void fwpersonad_reload_set(sigset_t* set);
// Every signal the daemon handles: the reload signals, SIGTERM, 30 and SIGWINCH.
void fwpersonad_handled_set(sigset_t* set);

// Blocks every handled signal in the calling thread; the main thread calls
// it before any other thread exists, so they all inherit it.  `old` (may be
// null) gets the mask before.
int fwpersonad_block_signals(sigset_t* old);

// Installs the handlers (SIGTERM, the reload signals, 30, SIGWINCH), ignores
// SIGPIPE.  0, or -1 when a handler could not be installed.
int fwpersonad_install_signals();
