// Arbitrary text as the cluster MAC file: every node read has a terminated
// name without blanks, and the lines written for the list read back as the
// same nodes (the reader puts each line at the front, so in reverse order).
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "store/cluster/clfwpulse_macs.h"

namespace {

std::string lines_of(const ClusterMacs* l) {
  std::string t;
  for (; l != nullptr; l = l->next) {
    char line[64];
    std::snprintf(line, sizeof line, "%.19s %02x.%02x.%02x.%02x.%02x.%02x\n", l->if_name, l->mac[0], l->mac[1],
                  l->mac[2], l->mac[3], l->mac[4], l->mac[5]);
    t += line;
  }
  return t;
}

ClusterMacs* reversed(ClusterMacs* l) {
  ClusterMacs* r = nullptr;
  while (l != nullptr) {
    ClusterMacs* next = l->next;
    l->next = r;
    r = l;
    l = next;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClusterMacs* list = nullptr;
  if (clfwpulse_parse_cluster_macs(reinterpret_cast<const char*>(data), size, &list) != 0) std::abort();
  for (const ClusterMacs* n = list; n != nullptr; n = n->next) {
    const size_t len = strnlen(n->if_name, sizeof n->if_name);
    if (len == 0 || len == sizeof n->if_name) std::abort();
    for (size_t i = 0; i < len; i++)
      if (std::isspace(static_cast<unsigned char>(n->if_name[i]))) std::abort();
  }
  const std::string text = lines_of(list);
  ClusterMacs* back = nullptr;
  if (clfwpulse_parse_cluster_macs(text.data(), text.size(), &back) != 0) std::abort();
  back = reversed(back);
  if (lines_of(back) != text) std::abort();
  clfwpulse_free_cluster_macs(list);
  clfwpulse_free_cluster_macs(back);
  return 0;
}
