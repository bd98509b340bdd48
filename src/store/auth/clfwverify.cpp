/*
 * Saves and loads the global authentication settings, tells the daemons that read them, and finds
 * out whether an entity is used in them. Saving and loading take the same lock file, held only
 * around the file access. A save passes through the file, clfwtd_save_auth_global and the change
 * report in that order, and the daemons are signalled only when all of these succeeded. The usage
 * check loads a record of its own and releases it before returning.
 */
#include "store/auth/clfwverify.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/core/auth_global_doc.h"
#include "records/engine/recdoc.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/profiles/clfwverify_notify.h"
#include "store/profiles/clfwverify_peers.h"

namespace {

// The readers of the global settings, in the order they are told.
constexpr DaemonSignal kAuthReaders[] = {
    {"fwverifyd", SIGHUP},   {"fwpersonad", SIGUSR1}, {"fwtokend", SIGUSR1},   {"fwrelayd", SIGUSR1},
    {"fwwebproxd", SIGUSR2}, {"fwrevokd", SIGHUP},    {"fwtlsproxd", SIGUSR1}, {"fwchatproxd", SIGUSR2},
};

}  // namespace

int fw_grava_auth_global(const auth_global* ag, int lockNum) {
  if (ag == nullptr) return 1;
  {
    VkLockFile lock(vk_run_file_path(kAuthGlobalLock), true);
    if (!lock.held()) return 1;
    char* text = nullptr;
    int len = 0;
    if (empacota_auth_global(&text, &len, ag) != 0 || text == nullptr) {
      RecDoc::_xmlFree(text);
      return 1;
    }
    const std::string path = vk_root_path(kAuthGlobalFile);
    const int rc = save_gz_file(path.c_str(), vk_root_path(kAuthGlobalTemp).c_str(), 0640, text, len);
    RecDoc::_xmlFree(text);
    if (rc != 0) return 1;
    fw_chown(path.c_str(), "root", "daemon");
  }
  // The file is already replaced at this point, so a result of 1 from here, or 2 below, does not
  // mean that the old settings are still in it.
  if (clfwtd_save_auth_global(ag) != 0) return 1;
  if (confl_conf_changed_ex(CONFL_AUTH, static_cast<vku32>(lockNum), -1) != 0) return 2;
  clfwverify_notify(kAuthReaders);
  return 0;
}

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
    // errno is copied at once, because releasing the lock at the end of the block may change it.
    err = errno;
  }
  // A missing file is not an error: the caller gets a zeroed record with flags set to 1. Other
  // load failures return 1.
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
    // A failed unpack may leave a partly built record, which is released here and not handed out.
    libera_auth_global(ag);
    return 1;
  }
  return 0;
}

namespace {

bool named_in(const char* list, const char* name) {
  // The names stand one after another, each with its terminator, and an empty name ends the list.
  // In "ca1\0ca2\0\0" the pointer goes from 0 to 4 and stops at 8. A null list holds no names.
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1)
    if (std::strcmp(p, name) == 0) return true;
  return false;
}

}  // namespace

// 1 when a setting that is switched on names the entity. A name under a disabled method does not
// count, and 0 is also the answer when the settings cannot be read.
int fw_check_auth_global_ents(const Entity* e) {
  if (e == nullptr || e->name[0] == '\0') return 0;
  auth_global* ag = nullptr;
  if (fw_recebe_auth_global(&ag) != 0) return 0;
  const bool used = (ag->securid_enabled && std::strncmp(ag->securid_auth, e->name, sizeof ag->securid_auth) == 0) ||
                    (ag->auth_enabled && named_in(ag->auth_list, e->name)) ||
                    (ag->ca_enabled && named_in(ag->ca_list, e->name));
  libera_auth_global(&ag);
  return used ? 1 : 0;
}

// The local users are announced with SIGUSR1, while a change of the global settings sends
// fwverifyd SIGHUP, so the two events reach it as different signals.
int clfwverify_avisa_auth_local() { return send_signal(vk_pid_file_path("fwverifyd").c_str(), SIGUSR1); }
