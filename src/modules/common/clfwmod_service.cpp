/*
 * Keeps lists of entity names in fixed-width heap blocks, moves documents between records and
 * their stored files, and passes a few settings to the system. A record can be turned into text by
 * clfwmod_pack_doc and saved by clfwmod_store_doc, and clfwmod_load_text brings the text back;
 * both text buffers belong to the caller. Each append changes the name array and its count
 * together, so clfwmod_free_names can rely on the count.
 */
#include "modules/common/clfwmod_service.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "records/engine/recdoc.h"
#include "records/engine/recmem.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vkuser.h"
#include "store/kernel/fwclcarg.h"
#include "store/rules/clfwbypass.h"

namespace {

constexpr size_t kEntNameRoom = 37;
constexpr vku16 kSshPort = 22;
constexpr vku16 kTcp = 6;

constexpr RecField kEntNameRows[] = {
    RF_STR_WIDTH(rec_detail::str<char*>("name", 0, 0), kEntNameRoom),
};

}  // namespace

// The element size is that of a pointer because a list is an array of separately allocated names,
// as clfwmod_add_name builds it.
const RecTable kClfwmodEntNameTable{kEntNameRows, std::size(kEntNameRows), sizeof(char*)};

int clfwmod_add_name(char*** names, int* n, const char* name) {
  if (name == nullptr || name[0] == '\0') return -1;
  // Zeroed room of 37 bytes with at most 36 copied keeps a terminating zero: a 50-character name
  // is stored as its first 36.
  char* copy = static_cast<char*>(rec_calloc(1, kEntNameRoom));
  if (copy == nullptr) return -2;
  std::memcpy(copy, name, strnlen(name, kEntNameRoom - 1));
  // The new array is complete before the old one is released, so a failed allocation cannot cost
  // the caller the existing names.
  char** grown = static_cast<char**>(rec_calloc(static_cast<size_t>(*n) + 1, sizeof(char*)));
  if (grown == nullptr) {
    rec_free(copy);
    return -2;
  }
  if (*n > 0) std::memcpy(grown, *names, static_cast<size_t>(*n) * sizeof(char*));
  grown[*n] = copy;
  rec_free(*names);
  *names = grown;
  ++*n;
  return 0;
}

void clfwmod_free_names(char*** names, int* n) {
  if (*names != nullptr)
    for (int i = 0; i < *n; i++) rec_free((*names)[i]);
  rec_free(*names);
  *names = nullptr;
  *n = 0;
}

bool clfwmod_name_listed(char** names, int n, const char* name) {
  for (int i = 0; names != nullptr && i < n; i++)
    if (names[i] != nullptr && std::strncmp(names[i], name, kEntNameRoom) == 0) return true;
  return false;
}

int clfwmod_store_doc(const char* sys_path, const char* sys_temp, const char* text, int len) {
  const std::string path = vk_root_path(sys_path);
  if (save_gz_file(path.c_str(), vk_root_path(sys_temp).c_str(), 0640, text, len) != 0) return -1;
  fw_chown(path.c_str(), "root", "daemon");
  return 0;
}

int clfwmod_load_text(const char* sys_path, char** text, int* len) {
  *text = nullptr;
  *len = 0;
  const int rc = load_gz_file(vk_root_path(sys_path).c_str(), text, len);
  if (rc == 0) return 0;
  // errno is read before std::free, which could overwrite it.
  const bool missing = rc == -1 && errno == ENOENT;
  std::free(*text);
  *text = nullptr;
  *len = 0;
  return missing ? 1 : -1;
}

int clfwmod_pack_doc(const RecDocSpec* spec, char** text, int* len, const void* rec) {
  *text = nullptr;
  *len = 0;
  char* raw = nullptr;
  int n = 0;
  const int rc = rec_pack_one(spec, &raw, &n, rec);
  // A call that succeeds but yields no text has no error code of its own to pass on, so it becomes
  // REC_INVALID_PARAMETER.
  if (rc != 0 || raw == nullptr || n <= 0) {
    RecDoc::_xmlFree(raw);
    return rc != 0 ? rc : REC_INVALID_PARAMETER;
  }
  // The callers hand the text on and free it with std::free.
  char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
  if (copy != nullptr) {
    std::memcpy(copy, raw, static_cast<size_t>(n));
    copy[n] = '\0';
  }
  RecDoc::_xmlFree(raw);
  if (copy == nullptr) return REC_OUT_OF_MEMORY;
  *text = copy;
  *len = n;
  return 0;
}

int clfwmod_add_service_user(const char* login, const char* password) {
  return vkuseradd(login, password, "daemon", "/vekmar/bin/firewall", VKUSER_NO_HOME);
}

void clfwmod_del_service_user(const char* login) { vkuserdel(login, VKUSER_FORCE); }

int clfwmod_send_timeout(int param, vki32 timeout) {
  if (fw_init() != 0) return -1;
  return fw_envia_parametro(param, &timeout);
}

int clfwmod_add_ssh_bypass(vku32 ip) { return clfwbypass_add_rule(ip, kSshPort, kTcp); }
