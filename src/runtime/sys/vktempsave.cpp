#include "runtime/sys/vktempsave.h"

#include "runtime/sys/vkfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int vk_tempsave_write(VkTempSave* save, const std::string& target, std::string_view data, mode_t mode, uid_t uid,
                      gid_t gid) {
  if (save == nullptr || target.empty()) return -1;
  save->target = target;
  char* temp = nullptr;
  int fd = vk_open_temp(target.c_str(), &temp);
  if (fd < 0) return -1;
  save->temp = temp;
  std::free(temp);
  bool ok = ::fchmod(fd, mode) == 0;
  if (ok && (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1))) ok = ::fchown(fd, uid, gid) == 0;
  ok = ok && write_all(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    vk_tempsave_discard(save);
    return -2;
  }
  return 0;
}

int vk_tempsave_commit(VkTempSave* save) {
  if (save == nullptr || save->temp.empty()) return -2;
  if (::rename(save->temp.c_str(), save->target.c_str()) != 0) {
    vk_tempsave_discard(save);
    return -2;
  }
  save->temp.clear();
  return sync_parent_dir(save->target.c_str()) == 0 ? 0 : -3;
}

void vk_tempsave_discard(VkTempSave* save) {
  if (save == nullptr || save->temp.empty()) return;
  ::unlink(save->temp.c_str());
  save->temp.clear();
}

int vk_read_bounded(const std::string& path, size_t max_bytes, std::string* out) {
  if (out == nullptr) return -2;
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[8192];
  int rc = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || static_cast<size_t>(n) > max_bytes - out->size()) {
      rc = -2;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (rc != 0) out->clear();
  return rc;
}
