/*
 * Prefixes absolute paths with a root read from the environment, and can copy the result into a
 * caller's fixed buffer.
 */
#include "runtime/sys/vkroot.h"

#include <cstdlib>
#include <cstring>

std::string vk_root() {
  const char* r = std::getenv("VEKMAR_ROOT");
  if (r == nullptr || *r == '\0') return {};
  std::string root(r);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A bare "/" counts as unset, or "/etc" would become "//etc".
  if (root == "/") return {};
  return root;
}

std::string vk_root_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  return vk_root() + std::string(path);
}

int vk_root_path_buf(const char* path, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return -1;
  out[0] = '\0';
  if (path == nullptr) return -1;
  std::string full = vk_root_path(path);
  // The extra byte holds the terminating null.
  if (full.size() + 1 > out_size) return -1;
  std::memcpy(out, full.c_str(), full.size() + 1);
  return 0;
}
