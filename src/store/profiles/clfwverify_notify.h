// The daemons a configuration writer tells of a new file: (daemon, signal)
// pairs sent in order through the daemons' pid files.  A missing pid file,
// a pid of 0 or below, pid 1 or a stale pid skips that daemon only; whether
// a signal arrived is not reported.
#pragma once

#include <cstddef>

#include "runtime/sys/vkpidfile.h"

struct DaemonSignal {
  const char* daemon;
  int sig;
};

template <size_t N>
void clfwverify_notify(const DaemonSignal (&readers)[N]) {
  for (const DaemonSignal& d : readers) send_signal(vk_pid_file_path(d.daemon).c_str(), d.sig);
}
