#include "personad/fwpersonad_signals.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

namespace {

FwpSignalFlags g_flags;
char g_pid_file[4096];

constexpr int kReload[] = {SIGHUP, SIGUSR1, SIGUSR2, FWP_SIGIO, SIGALRM};
constexpr int kOthers[] = {SIGTERM, FWP_SIGPWR, SIGWINCH};

int install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // The loop's wait ends on the signal; reads and writes elsewhere go on.
  sa.sa_flags = SA_RESTART;
  return sigaction(sig, &sa, nullptr);
}

}  // namespace

FwpSignalFlags& fwpersonad_flags() { return g_flags; }

void fwpersonad_remove_pid_file() {
  if (g_pid_file[0] != '\0') unlink(g_pid_file);
}

// The pid file stays until the daemon has stopped (main removes it last):
// a restart that waits for it to go then finds the port and sockets free.
void sig_term(int) { g_flags.deve_encerrar = 1; }

void sig_handler(int sig) {
  switch (sig) {
    case SIGHUP:
      g_flags.sinal_acl = 1;
      g_flags.sinal_reassociate = 1;
      break;
    case SIGUSR1:
      g_flags.sinal_auth_global = 1;
      g_flags.sinal_reassociate = 1;
      break;
    case SIGUSR2:
      g_flags.sinal_pseudo_groups = 1;
      break;
    case SIGWINCH:
      g_flags.sinal_parametros = 1;
      break;
    case FWP_SIGIO:
      g_flags.sinal_acesso = 1;
      g_flags.sinal_reassociate = 1;
      break;
    case FWP_SIGPWR:
      g_flags.sinal_site_login = 1;
      break;
    default:  // SIGALRM: only wakes the loop for a pass of the reloads
      break;
  }
  g_flags.sinais = 1;
}

int fwpersonad_set_pid_file(const char* path) {
  g_pid_file[0] = '\0';
  if (path == nullptr || std::strlen(path) >= sizeof g_pid_file) return -1;
  std::strcpy(g_pid_file, path);
  return 0;
}

void fwpersonad_reload_set(sigset_t* set) {
  sigemptyset(set);
  for (int sig : kReload) sigaddset(set, sig);
}

void fwpersonad_handled_set(sigset_t* set) {
  fwpersonad_reload_set(set);
  for (int sig : kOthers) sigaddset(set, sig);
}

int fwpersonad_block_signals(sigset_t* old) {
  sigset_t set;
  fwpersonad_handled_set(&set);
  return pthread_sigmask(SIG_BLOCK, &set, old) == 0 ? 0 : -1;
}

int fwpersonad_install_signals() {
  int rc = install(SIGTERM, sig_term);
  for (int sig : kReload) rc |= install(sig, sig_handler);
  for (int sig : {int{FWP_SIGPWR}, SIGWINCH}) rc |= install(sig, sig_handler);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  rc |= sigaction(SIGPIPE, &ign, nullptr);
  return rc == 0 ? 0 : -1;
}
