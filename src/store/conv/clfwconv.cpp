#include "store/conv/clfwconv.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "store/cluster/fwneigh.h"

namespace {

constexpr size_t kIfconfBytes = 16384;
constexpr size_t kMaxOwnIps = 1024;

template <typename T>
int hand_out(const std::vector<T>& v, T** out, int* count) {
  if (v.empty()) return 0;
  auto* a = static_cast<T*>(std::malloc(v.size() * sizeof(T)));
  if (a == nullptr) return 1;
  std::memcpy(a, v.data(), v.size() * sizeof(T));
  *out = a;
  *count = static_cast<int>(v.size());
  return 0;
}

}  // namespace

int fw_retorna_ips(vku32** ips, int* count) {
  *ips = nullptr;
  *count = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  std::vector<ifreq> reqs;
  const bool ok = fwneigh_ifconf(fd, kIfconfBytes, &reqs);
  close(fd);
  if (!ok) return 1;
  std::vector<vku32> v;
  for (const ifreq& r : reqs) {
    if (v.size() == kMaxOwnIps) break;
    v.push_back(reinterpret_cast<const sockaddr_in*>(&r.ifr_addr)->sin_addr.s_addr);
  }
  return hand_out(v, ips, count);
}

int fw_retorna_ips_6_at(const char* path, in6_addr** ips, int* count) {
  *ips = nullptr;
  *count = 0;
  std::vector<FwIfInet6> lines;
  if (!fwneigh_read_if_inet6(path, &lines)) return 1;
  std::vector<in6_addr> v;
  v.reserve(lines.size());
  for (const FwIfInet6& l : lines) v.push_back(l.addr);
  return hand_out(v, ips, count);
}

int fw_retorna_ips_6(in6_addr** ips, int* count) { return fw_retorna_ips_6_at(kIfInet6Path, ips, count); }
