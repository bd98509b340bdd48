/*
 * Reads and writes the one-line ramdisk size setting, converting between the file's kilobytes and
 * the caller's megabytes. A save replaces the file first and records the change after, so -2 means
 * the new size is already stored.
 */
#include "store/system/clfwramdisk.h"

#include <cerrno>
#include <climits>
#include <string>

#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/confl/clfwadminlog.h"

namespace {

constexpr int kDefaultMegabytes = 32;
constexpr size_t kMaxFile = 4096;

}  // namespace

int fw_recebe_ramdisk() {
  std::string text;
  int rc = vk_read_bounded(vk_root_path(FW_RAMDISK_FILE), kMaxFile, &text);
  if (rc == -1 && errno == ENOENT) return kDefaultMegabytes;
  if (rc != 0) return -1;
  // Only the first line counts, and the text before "=" is not compared with anything.
  const std::string line = text.substr(0, text.find('\n'));
  size_t eq = line.find('=');
  if (eq == std::string::npos) return -1;
  size_t p = eq + 1;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) p++;
  long long kb = 0;
  bool digits = false;
  while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
    kb = kb * 10 + (line[p++] - '0');
    // Tested after each digit, so the next multiplication by ten cannot overflow the long long.
    if (kb > INT_MAX) return -1;
    digits = true;
  }
  if (!digits) return -1;
  // Rounds down: 32768 gives 32, and 33000 gives 32 too.
  return static_cast<int>(kb / 1024);
}

int fw_grava_ramdisk(int megabytes, int lockNum) {
  // The largest size accepted is 2097151, whose 2147482624 kilobytes still fit an int.
  if (megabytes < 0 || megabytes > INT_MAX / 1024) return -1;
  const std::string text = "RAMDISK_SIZE=" + std::to_string(megabytes * 1024) + "\n";
  VkTempSave save;
  if (vk_tempsave_write(&save, vk_root_path(FW_RAMDISK_FILE), text, 0644) != 0) return -1;
  if (vk_tempsave_commit(&save) == -2) return -1;
  if (confl_conf_changed_ex(CONFL_RAMDISK, static_cast<vku32>(lockNum), -1) != 0) return -2;
  return 0;
}
