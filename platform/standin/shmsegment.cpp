#include "standin/shmsegment.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace {

// Another segment may already hold the key (ftok folds the inode into 16
// bits, and segments are machine-wide); a fresh program file has another
// inode and so another key.
constexpr int kKeyTries = 16;

// Puts a new program file at `bin` (a new inode: the old file still exists
// while the new one is created): 0 or -1 with errno.
int fresh_program_file(const std::string& bin) {
  const std::string tmp = bin + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (fd == -1) return -1;
  static const char kText[] = "#!/bin/sh\n# stand-in: the status lives in shared memory\nexit 0\n";
  const bool ok = write(fd, kText, sizeof kText - 1) == static_cast<ssize_t>(sizeof kText - 1);
  close(fd);
  if (!ok || rename(tmp.c_str(), bin.c_str()) != 0) {
    const int e = ok ? errno : EIO;
    unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

}  // namespace

int standin_create_segment(const std::string& bin, size_t size) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(bin).parent_path(), ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  if (access(bin.c_str(), F_OK) != 0 && fresh_program_file(bin) != 0) return -1;
  for (int i = 0; i < kKeyTries; ++i) {
    const key_t key = ftok(bin.c_str(), 0);
    if (key == -1) return -1;
    const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0644);
    if (id != -1 || errno != EEXIST) return id;
    if (fresh_program_file(bin) != 0) return -1;
  }
  errno = EEXIST;
  return -1;
}
