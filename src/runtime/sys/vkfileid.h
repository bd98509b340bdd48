// What identifies a file's content without reading it, for the caches that
// read a file again only when it changed.  Two saves within one second, or a
// file replaced by another of the same time, still differ in the
// nanoseconds, the inode or the size.
#pragma once

#include <sys/types.h>

#include <ctime>

struct VkFileId {
  bool present = false;  // false: no such file, or it could not be looked at
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtim{};

  bool operator==(const VkFileId& o) const {
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size && mtim.tv_sec == o.mtim.tv_sec &&
           mtim.tv_nsec == o.mtim.tv_nsec;
  }
};

// The identity of the system path `sys_path` under the sandbox root (the
// entry itself: a link is not followed).
VkFileId vk_file_id(const char* sys_path);
