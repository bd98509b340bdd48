/*
 * Signals the updater daemon, reads the progress number it keeps in shared memory, renders that
 * number as a small XML document, and moves two configuration files between disk and memory. The
 * calls share no state, so they can come in any order. Those that hand something back clear their
 * outputs first, and the caller owns what it receives.
 */
#include "modules/intents/clfwintentsupdate.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "modules/common/clfwmod_files.h"
#include "modules/common/clfwmod_shm.h"
#include "records/core/entity_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkplatform.h"
#include "runtime/sys/vkroot.h"
#include "runtime/xml/xmlwriter.h"

std::string FwInternalEnts::UpdateProgress::asXML() const {
  XMLWriter w("1.0");
  w.insertChild("data");
  w.insertChild("/data", "UpdateProgress");
  w.insertChild("/data/UpdateProgress", "status", static_cast<int>(status));
  return w.getXML();
}

int clfwintentsupdate_force_req_now() { return clfwmod_signal_checked("fwobjsyncd", SIGUSR1); }

int clfwintentsupdate_get_status(char** text, size_t* len) {
  *text = nullptr;
  *len = 0;
  FwInternalEnts::UpdateProgress up{};
  // The program's full path is the key to its segment, so an empty path leaves nothing to look up.
  const char* bin = get_full_bin_path(VK_PRODUCT_FIREWALL, "fwobjsyncd");
  if (*bin == '\0') return -1;
  const int rc = clfwmod_read_segment(bin, &up, sizeof up);
  if (rc != 0) return rc;
  std::string xml;
  try {
    xml = up.asXML();
  } catch (const std::exception&) {
    return -2;
  }
  // Callers release the text with free(), so it is copied out of the string. The extra byte is the
  // terminating zero, which the reported length leaves out.
  char* copy = static_cast<char*>(std::malloc(xml.size() + 1));
  if (copy == nullptr) return -2;
  std::memcpy(copy, xml.c_str(), xml.size() + 1);
  *text = copy;
  *len = xml.size();
  return 0;
}

int clfwintentsupdate_load_update_info(char** buf, size_t* len) {
  *buf = nullptr;
  *len = 0;
  // Cleared so that an ENOENT left by an earlier call cannot make another read failure look like a
  // missing file.
  errno = 0;
  if (read_all_file(vk_root_path(kIntEntsInfoFile).c_str(), buf, len) == 0) return 0;
  const bool missing = errno == ENOENT;
  *buf = nullptr;
  *len = 0;
  return missing ? 0 : -1;
}

int clfwintentsupdate_save_update_info(const char* buf, size_t len) {
  return vk_save_file(vk_root_path(kIntEntsInfoFile).c_str(), buf, len, 0600, "root", "daemon") == 0 ? 0 : -1;
}

int clfwintentsupdate_load_int_ents(Entity** ents, vki32* count) {
  *ents = nullptr;
  *count = 0;
  char* text = nullptr;
  size_t len = 0;
  if (read_all_file(vk_root_path(kIntEntsFile).c_str(), &text, &len) != 0) return -1;
  // The length counts the terminating zero the document does not hold.
  const int rc = desempacota_entidade(text, static_cast<int>(len - 1), ents, count);
  std::free(text);
  if (rc == 0) return 0;
  *ents = nullptr;
  *count = 0;
  return -3;
}
