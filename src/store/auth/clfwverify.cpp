#include "store/auth/clfwverify.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "records/core/auth_global_doc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"

int fw_recebe_auth_global(auth_global** ag) {
  if (ag == nullptr) return 1;
  *ag = nullptr;
  char* text = nullptr;
  int len = 0;
  int r;
  int err;
  {
    VkLockFile lock(vk_run_file_path(kAuthGlobalLock), false);
    if (!lock.held()) return 1;
    r = load_gz_file(vk_root_path(kAuthGlobalFile).c_str(), &text, &len);
    err = errno;
  }
  if (r == -1 && err == ENOENT) {
    auto* rec = static_cast<auth_global*>(rec_calloc(1, sizeof(auth_global)));
    if (rec == nullptr) return 1;
    rec->flags = 1;
    *ag = rec;
    return 0;
  }
  if (r != 0) return 1;
  r = desempacota_auth_global(text, len, ag);
  std::free(text);
  if (r != 0 || *ag == nullptr) {
    libera_auth_global(ag);
    return 1;
  }
  return 0;
}

int clfwverify_avisa_auth_local() { return send_signal(vk_pid_file_path("fwverifyd").c_str(), SIGUSR1); }
