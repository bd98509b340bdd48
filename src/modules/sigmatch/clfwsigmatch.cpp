/*
 * Saves and loads two settings records as packed documents and steers the updater through signals.
 * A save packs its record into a text and hands that to one shared step, which writes the file,
 * signals the daemons if asked and records the change; a failed packing or write ends it there.
 * Loads share a template that takes the unpacking function as an argument. Download progress comes
 * from the updater's segment instead of a file, and is packed into a text for the caller.
 */
#include "modules/sigmatch/clfwsigmatch.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "modules/common/clfwmod_files.h"
#include "modules/common/clfwmod_shm.h"
#include "records/filters/sigmatch_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"

namespace {

using Text = std::unique_ptr<char, decltype(&std::free)>;

// Saves a packed document and tells whoever is asked to know.
int save_packed(int packed, char* raw, int len, const char* file, const char* temp, ConfLTag area, int lockNum,
                int notify) {
  // Takes ownership before the packing result is looked at, so a text left by a failed packing is
  // freed too.
  Text text(raw, std::free);
  if (packed != 0) return packed;
  const std::string path = vk_root_path(file), tmp = vk_root_path(temp);
  if (const int rc = save_gz_file(path.c_str(), tmp.c_str(), 0640, text.get(), len); rc != 0) return rc;
  // The signals follow the write, so a daemon that rereads on SIGUSR1 finds the new file in place.
  if (notify != 0) {
    clfwmod_signal("fwsigmatchd", SIGUSR1);
    clfwmod_signal("fwsigmatchd_update", SIGUSR1);
  }
  // A failure here is returned although the file is already replaced and the daemons may have been
  // signalled.
  return confl_conf_changed_ex(area, static_cast<vku32>(lockNum), -1);
}

template <typename Conf>
int load(const char* file, Conf* conf, int (*unpack)(const char*, int, Conf*)) {
  // Cleared before the read, so a failed read leaves no stale pointers in the record. Whatever it
  // held before is overwritten, not freed, so the caller must release that first.
  std::memset(conf, 0, sizeof *conf);
  char* raw = nullptr;
  int len = 0;
  const int rc = clfwmod_load_gz(file, &raw, &len);
  Text text(raw, std::free);
  if (rc == 1) return 0;
  if (rc != 0) return rc;
  return unpack(text.get(), len, conf);
}

}  // namespace

int __clfwsigmatch_save_conf(const fwsigmatch_conf* conf, int lockNum, int notify) {
  char* raw = nullptr;
  int len = 0;
  const int packed = empacota_snort_conf(&raw, &len, conf);
  return save_packed(packed, raw, len, kSigmatchConfFile, kSigmatchConfTemp, CONFL_SNORT_DL_BASE_CONF, lockNum, notify);
}

int clfwsigmatch_save_conf(const fwsigmatch_conf* conf, int lockNum) {
  return __clfwsigmatch_save_conf(conf, lockNum, 1);
}

int clfwsigmatch_save_user_conf(const fwsigmatch_user_conf* conf, int lockNum, int notify) {
  char* raw = nullptr;
  int len = 0;
  const int packed = empacota_snort_user_conf(&raw, &len, conf);
  return save_packed(packed, raw, len, kSigmatchUserConfFile, kSigmatchUserConfTemp, CONFL_SNORT_DL_CONF, lockNum,
                     notify);
}

int clfwsigmatch_load_conf(fwsigmatch_conf* conf) { return load(kSigmatchConfFile, conf, desempacota_snort_conf); }

int clfwsigmatch_load_user_conf(fwsigmatch_user_conf* conf) {
  return load(kSigmatchUserConfFile, conf, desempacota_snort_user_conf);
}

int clfwsigmatch_update_sig_now() { return clfwmod_signal_checked("fwsigmatchd_update", SIGUSR2); }

int clfwsigmatch_cancel_update_now() { return clfwmod_signal_checked("fwsigmatchd_update", SIGHUP); }

int clfwsigmatch_update_status(char** text, int* len) {
  *text = nullptr;
  *len = 0;
  download_update_status st;
  const int rc = clfwmod_read_segment(vk_root_path(kSigmatchUpdaterBin).c_str(), &st, sizeof st);
  if (rc == -1) return 1;
  if (rc != 0) return 2;
  if (empacota_snort_download_status(text, len, &st) != 0) {
    // Frees whatever the packer left and puts both outputs back to null and 0, so the caller has
    // nothing to release after a 3.
    std::free(*text);
    *text = nullptr;
    *len = 0;
    return 3;
  }
  return 0;
}
