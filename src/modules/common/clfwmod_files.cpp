/*
 * Wraps the pid-file signals, the squid file save and the container read, turning system paths
 * into rooted ones with vk_root_path or vk_pid_file_path.
 */
#include "modules/common/clfwmod_files.h"

#include <signal.h>

#include <cerrno>

#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"

void clfwmod_signal(const char* daemon, int sig) { send_signal_to(vk_pid_file_path(daemon).c_str(), sig, daemon); }

int clfwmod_save_squid_file(const char* sys_path, const char* text, size_t len) {
  const std::string path = vk_root_path(sys_path);
  // A failed save returns before the change of owner, so the old file is not touched.
  if (vk_save_file(path.c_str(), text, len, 0640, nullptr, nullptr) != 0) return 1;
  fw_chown(path.c_str(), "squid", "squid");  // 1 (no such account) is no error
  return 0;
}

void clfwmod_reload_squid() { send_signal_to(vk_root_path("/var/run/squid.pid").c_str(), SIGHUP, "squid"); }

int clfwmod_load_gz(const char* sys_path, char** text, int* len) {
  *text = nullptr;
  *len = 0;
  const int rc = load_gz_file(vk_root_path(sys_path).c_str(), text, len);
  if (rc == -1 && errno == ENOENT) return 1;
  return rc;
}

// Unlike clfwmod_signal this passes on a failure, but only -1 counts as one; other results of
// send_signal_to give 0.
int clfwmod_signal_checked(const char* daemon, int sig) {
  return send_signal_to(vk_pid_file_path(daemon).c_str(), sig, daemon) == -1 ? 1 : 0;
}
