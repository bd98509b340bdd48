#include "store/rules/rulesave.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int clfw_save_table(const char* path, const char* temp, std::string_view data, mode_t mode, bool root_daemon) {
  VkTempSave save;
  const int fd = vk_tempsave_open(&save, vk_root_path(path), vk_root_path(temp).c_str(), mode);
  if (fd < 0) return -1;
  const bool written = write_all(fd, data);
  if (safe_close(fd) != 0 || !written) {
    vk_tempsave_discard(&save);
    return -2;
  }
  if (root_daemon) fw_chown(save.temp.c_str(), "root", "daemon");
  return vk_tempsave_commit(&save) == -2 ? -2 : 0;
}
