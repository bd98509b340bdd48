// Geo-IP and FQDN range files and the country map.
#include "store/rules/clfwgeoip.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"

namespace {

// Paths are built in 256 bytes; the largest file the count can describe is
// 65535 ranges of 32 bytes, plus a remainder that is ignored.
constexpr size_t kPathMax = 256;
constexpr size_t kMaxFileBytes = (kRangeMax + 1) * sizeof(fwsubnet6);

template <typename Range, typename Array>
int parse_ranges(const void* data, size_t len, Array* out) {
  out->data = nullptr;
  out->size = 0;
  const size_t n = len / sizeof(Range);
  if (n == 0) return 0;
  if (n > kRangeMax) return -2;
  auto* ranges = static_cast<Range*>(std::calloc(n, sizeof(Range)));
  if (ranges == nullptr) return -3;
  VkCursor c(data, len);
  for (size_t i = 0; i < n; i++) c.get(&ranges[i]);  // n ranges fit: counted above
  out->data = ranges;
  out->size = static_cast<vku16>(n);
  return 0;
}

// The file of `name` (a country code or a host name) in `dir` with `suffix`,
// or empty when the name could lead elsewhere or does not fit.
std::string spool_path(const char* dir, const char* name, const char* suffix) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) return {};
  char path[kPathMax];
  const int n = std::snprintf(path, sizeof path, "%s/%s%s", dir, name, suffix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return {};
  return vk_root_path(path);
}

// -1 missing (errno ENOENT) or unreadable; -2 too large to be loaded.
template <typename Range, typename Array>
int load_ranges(const std::string& path, Array* out) {
  out->data = nullptr;
  out->size = 0;
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (static_cast<size_t>(st.st_size) / sizeof(Range) > kRangeMax) return -2;
  std::string bytes;
  if (vk_read_bounded(path, kMaxFileBytes, &bytes) != 0) {
    errno = EIO;
    return -1;
  }
  const int rc = parse_ranges<Range>(bytes.data(), bytes.size(), out);
  return rc == -3 ? -1 : rc;
}

}  // namespace

int clfw_parse_subnets4(const void* data, size_t len, fwsubnet_array4* out) {
  return parse_ranges<fwsubnet4>(data, len, out);
}

int clfw_parse_subnets6(const void* data, size_t len, fwsubnet_array6* out) {
  return parse_ranges<fwsubnet6>(data, len, out);
}

int clfwgeoip_load_subnets4(fwsubnet_array4* out, const char* country) {
  return load_ranges<fwsubnet4>(spool_path(kGeoIpDir, country, ".iv4"), out);
}

int clfwgeoip_load_subnets6(fwsubnet_array6* out, const char* country) {
  return load_ranges<fwsubnet6>(spool_path(kGeoIpDir, country, ".iv6"), out);
}

int clfwfqdn_load_subnets4(fwsubnet_array4* out, const char* fqdn) {
  return load_ranges<fwsubnet4>(spool_path(kFqdnDir4, fqdn, "."), out);
}

int clfwfqdn_load_subnets6(fwsubnet_array6* out, const char* fqdn) {
  const int rc = load_ranges<fwsubnet6>(spool_path(kFqdnDir6, fqdn, "."), out);
  return rc == -1 && errno == ENOENT ? 0 : rc;
}

void clfwgeoip_load_geo_map(char** buf, int* size) {
  *buf = nullptr;
  *size = 0;
  char* data = nullptr;
  size_t len = 0;
  if (read_all_file(vk_root_path(kGeoMapFile).c_str(), &data, &len) != 0) return;
  if (len > 0x7FFFFFFF) {
    std::free(data);
    return;
  }
  *buf = data;
  *size = static_cast<int>(len);
}
