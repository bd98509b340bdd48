/*
 * Runs the services on their own threads: started threads collect in one list, which the main
 * thread empties after raising the stop flag that a waiting service tests before and after its
 * poll.
 */
#include "personad/fwpersonad_services.h"

#include <poll.h>

#include <new>
#include <thread>
#include <vector>

#include "personad/fwpersonad_signals.h"

namespace {

// Touched by the main thread only.
std::vector<std::thread>& services() {
  static std::vector<std::thread> threads;
  return threads;
}

}  // namespace

int fwpersonad_start_service(void (*body)(FwpDaemon*), FwpDaemon* d) {
  try {
    services().emplace_back(body, d);
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

void fwpersonad_join_services() {
  fwpersonad_flags().deve_encerrar.store(1);  // whatever ended the main loop, the services end too
  for (std::thread& t : services())
    if (t.joinable()) t.join();
  // Destroying a joinable std::thread terminates the process, so the list is cleared only after
  // the joins.
  services().clear();
}

bool fwpersonad_service_wait(int fd) {
  if (fwpersonad_flags().deve_encerrar.load() != 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A hang-up or error on the descriptor also makes poll return above zero, so it counts as
  // readable.
  return ::poll(&p, 1, FWP_STOP_CHECK_MS) > 0 && fwpersonad_flags().deve_encerrar.load() == 0;
}
