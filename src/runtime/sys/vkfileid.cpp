/*
 * Builds a file's identity from a single lstat, never opening it.
 */
#include "runtime/sys/vkfileid.h"

#include <sys/stat.h>

#include "runtime/sys/vkroot.h"

VkFileId vk_file_id(const char* sys_path) {
  VkFileId id;
  struct stat st;
  // Any failure gives the default id, so two failed lookups compare equal.
  if (lstat(vk_root_path(sys_path).c_str(), &st) != 0) return id;
  id.present = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtim = st.st_mtim;
  return id;
}
