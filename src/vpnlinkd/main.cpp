// fwvpnlinkd: start-up steps, then the event loop for the life of the
// process.  No signal handlers: a termination signal simply ends it.
#include <unistd.h>

#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "vpnlinkd/fwvpnlinkd.h"

int main() {
  int lock_fd = -1;
  const int rc = fwvpnlinkd_start(&lock_fd);
  if (rc != 0) return rc;
  if (daemon(0, 0) != 0) return -1;
  create_pid_file(vk_root_path(FWVPNLINKD_PID).c_str());
  fwd_loop(fwvpnlink_post_select);
  return 0;
}
