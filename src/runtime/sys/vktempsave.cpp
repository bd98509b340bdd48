/*
 * Replaces a file by way of a temporary one renamed over it, and reads files under a size cap.
 * Opening discards what the record still holds, then stores the target, the temporary path and a
 * second descriptor; the caller writes through the returned descriptor and closes it before commit
 * or discard ends the cycle. An empty temporary path in the record means that nothing is pending.
 */
#include "runtime/sys/vktempsave.h"

#include "runtime/sys/vkfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Equal text matches even when no file exists yet. Otherwise device and inode are compared, which
// also catches another spelling or a link; a failed stat counts as different.
bool same_file(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0) return true;
  struct stat sa, sb;
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void release_hold(VkTempSave* save) {
  if (save->hold >= 0) ::close(save->hold);
  save->hold = -1;
}

// Records the new temporary file `name`, open on `fd`, in `save` with a
// descriptor of its own, so the file stays locked after the caller closes
// `fd`.  `fd`, or -1 with the file removed.
int adopt(VkTempSave* save, int fd, std::string name) {
  save->temp = std::move(name);
  // The duplicate refers to the same open file, so it outlives the caller's close. Numbering from
  // 3 keeps it clear of the standard streams.
  save->hold = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (save->hold < 0) {
    ::close(fd);
    vk_tempsave_discard(save);
    return -1;
  }
  return fd;
}

}  // namespace

VkTempSave::~VkTempSave() { vk_tempsave_discard(this); }

int vk_tempsave_open(VkTempSave* save, const std::string& target, const char* temp, mode_t mode) {
  if (save == nullptr || target.empty()) return -1;
  vk_tempsave_discard(save);
  save->target = target;
  if (temp == nullptr || same_file(target.c_str(), temp)) {
    char* made = nullptr;
    int fd = vk_open_temp_mode(target.c_str(), mode, &made);
    if (fd < 0) return -1;
    std::string name(made);
    std::free(made);
    return adopt(save, fd, std::move(name));
  }
  // A temporary path of the caller's choosing also tidies up after the
  // unique temporary files of earlier saves of the same target.
  vk_remove_stale_temps(target.c_str());
  // The old file must go first, because O_EXCL below fails on an existing name. Finding nothing to
  // remove is fine.
  if (::unlink(temp) != 0 && errno != ENOENT) return -1;
  int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd == 0) {  // descriptor 0 means "none" to the close helpers
    fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    ::close(0);
  }
  if (fd < 0) return -1;
  return adopt(save, fd, temp);
}

int vk_tempsave_write(VkTempSave* save, const std::string& target, std::string_view data, mode_t mode, uid_t uid,
                      gid_t gid) {
  if (save == nullptr || target.empty()) return -1;
  int fd = vk_tempsave_open(save, target, nullptr, 0600);
  if (fd < 0) return -1;
  // The file starts as 0600 and gets its exact mode here, since fchmod is not narrowed by the
  // umask as creation is.
  bool ok = ::fchmod(fd, mode) == 0;
  if (ok && (uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1))) ok = ::fchown(fd, uid, gid) == 0;
  ok = ok && vk_write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
  // close stands first so that the descriptor is released even after an earlier failure, which ok
  // still carries.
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
  // The temporary name no longer exists after the rename; clearing it keeps a later discard or the
  // destructor from unlinking that path.
  save->temp.clear();
  release_hold(save);
  return sync_parent_dir(save->target.c_str()) == 0 ? 0 : -3;
}

void vk_tempsave_discard(VkTempSave* save) {
  if (save == nullptr) return;
  if (!save->temp.empty()) ::unlink(save->temp.c_str());
  save->temp.clear();
  release_hold(save);
}

int vk_read_bounded(const std::string& path, size_t max_bytes, std::string* out) {
  return vk_read_bounded_at(AT_FDCWD, path, max_bytes, out);
}

int vk_read_bounded_at(int dirfd, const std::string& path, size_t max_bytes, std::string* out) {
  if (out == nullptr) return -2;
  out->clear();
  int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[8192];
  int rc = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    // The subtraction cannot wrap, as out never grows past max_bytes. With a limit of 10000 and
    // 8192 bytes held, 1808 more are accepted and 1809 give -2.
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
