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
  VkTempSave save;
  const int fd = vk_tempsave_open(&save, vk_root_path(path), vk_root_path(temp).c_str(), mode);
  if (fd < 0) return -1;
  const bool written = vk_write_all(fd, data.data(), data.size());
  if (safe_close(fd) != 0 || !written) {
    vk_tempsave_discard(&save);
    return -2;
  }
  if (root_daemon) fw_chown(save.temp.c_str(), "root", "daemon");
  return vk_tempsave_commit(&save) == -2 ? -2 : 0;
}
