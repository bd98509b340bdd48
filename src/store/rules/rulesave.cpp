/*
 * Replaces a whole table file through a temporary one, for the rule stores that share this save.
 * The order matters: write, close, change owner, then commit, with the temporary file discarded if
 * the write or close fails.
 */
#include "store/rules/rulesave.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"

namespace {}  // namespace

int clfw_save_table(const char* path, const char* temp, std::string_view data, mode_t mode, bool root_daemon) {
  return root_daemon ? clfw_save_table_as(path, temp, data, mode, "root", "daemon")
                     : clfw_save_table_as(path, temp, data, mode, nullptr, nullptr);
}

int clfw_save_table_as(const char* path, const char* temp, std::string_view data, mode_t mode, const char* owner,
                       const char* group) {
  VkTempSave save;
  const int fd = vk_tempsave_open(&save, vk_root_path(path), vk_root_path(temp).c_str(), mode);
  if (fd < 0) return -1;
  const bool written = vk_write_all(fd, data.data(), data.size());
  // The close comes first in the test so that the descriptor is released even after a failed
  // write.
  if (safe_close(fd) != 0 || !written) {
    vk_tempsave_discard(&save);
    return -2;
  }
  // Done on the temporary file, so the target name never shows the new content under the wrong
  // owner.
  if (owner != nullptr || group != nullptr) fw_chown(save.temp.c_str(), owner, group);
  return vk_tempsave_commit(&save) == -2 ? -2 : 0;
}
