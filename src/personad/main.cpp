// fwpersonad, the session and access-profile daemon: the command line, the
// start-up steps in their order, the main loop, the orderly stop.
#include <cstdlib>
#include <memory>

#include "personad/fwpersonad_daemon.h"
#include "personad/fwpersonad_init.h"
#include "personad/fwpersonad_main_loop.h"
#include "personad/fwpersonad_msgs.h"
#include "personad/fwpersonad_signals.h"
#include "personad/fwpersonad_units.h"
#include "runtime/crypto/fwrandom.h"
#include "runtime/sys/vkbacktrace.h"
#include "runtime/sys/vkpidfile.h"
#include "store/eventlog/fweventdqueue.h"
#include "store/kernel/fwclcarg.h"

namespace {

// Once detached, standard error goes nowhere: the reason goes to the system
// log as well.
bool g_detached = false;

// A failed step prints its text to standard error and ends the daemon with
// status 1, leaving no pid file that names a process that has gone.
void step(int failed) {
  if (failed == 0) return;
  fwpersonad_remove_pid_file();
  if (failed == PROF_ERRO_BIND)
    prof_print_bind(FWPERSONAD_PORT);
  else
    prof_print(static_cast<FwpMsg>(failed));
  // Past detaching only steps without a conversion in their text can fail.
  if (g_detached && failed >= 0 && failed < PROF_N_MSGS) fwpersonad_log_stop(prof_msg[failed]);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (fwpersonad_std_fds() != 0) return 1;
  // Before any thread exists, so that every thread inherits it: the main
  // loop lets the handled signals in only while it waits.
  fwpersonad_block_signals(nullptr);

  auto d = std::make_unique<FwpDaemon>();
  fwpersonad_plug_units(&d->hooks);
  if (fwpersonad_args(argc, argv, &d->single_login) != 0) {
    prof_print_par(argv[1]);
    return 1;
  }
  step(fwpersonad_open_udp(d.get(), FWPERSONAD_PORT));
  step(fwpersonad_open_prof(d.get()));
  step(fwpersonad_open_get_prof(d.get()));
  step(fwpersonad_open_raw_socket(d.get()));
  step(fwpersonad_open_device(d.get()));
  step(fwpersonad_load_keys(d.get()));
  step(fwpersonad_init_table(d.get()));
  step(fwpersonad_detach(d.get()));
  g_detached = true;
  step(fwpersonad_set_pid_file(vk_pid_file_path("fwpersonad").c_str()) == 0 ? 0 : PROF_ERRO_PID);

  fwqueue_ev_init();
  if (fwpersonad_open_cluster(d.get()) != 0) {
    fwpersonad_remove_pid_file();
    return 1;
  }
  step(fwpersonad_install_signals() == 0 ? 0 : PROF_ERRO_MEMORIA);
  vkbacktrace(nullptr);
  step(fwpersonad_init_locks(&d->locks));

  fwpersonad_load_units_config(d.get());
  fw_init_random();
  fw_init();
  fwpersonad_init_units_notify(d.get());
  fwpersonad_start_units_services(d.get());
  step(fwpersonad_start_workers(d.get()));

  fwpersonad_run_loop(d.get());

  fwpersonad_shutdown(d.get());
  // Last: while the file names this process, it still holds its port and
  // sockets.
  fwpersonad_remove_pid_file();
  return 0;
}
