/*
 * Loads and saves the cluster's interface MACs as text lines, held in memory as a singly linked
 * list that the caller frees. A load first asks the heartbeat status and then the heartbeat
 * configuration whether the MACs apply, and reads the file only after both. Parsing puts each node
 * at the front while saving walks from the front, so a load followed by a save reverses the lines.
 */
#include "store/cluster/clfwpulse_macs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/cluster/clfwpulse.h"
#include "store/cluster/clfwpulse_conf.h"

namespace {

// A line longer than this is read no further.
constexpr size_t kMaxLine = 255;
constexpr size_t kMaxMacFileBytes = 4u << 20;

}  // namespace

void clfwpulse_free_cluster_macs(ClusterMacs* list) {
  while (list != nullptr) {
    ClusterMacs* next = list->next;
    std::free(list);
    list = next;
  }
}

int clfwpulse_parse_cluster_macs(const char* text, size_t len, ClusterMacs** out) {
  *out = nullptr;
  std::string_view rest(text != nullptr ? text : "", text != nullptr ? len : 0);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // With no newline left, `nl` is npos and the minimum is 255. Only the copy is cut; the next
    // statement drops the whole line, so the tail of a long one is not taken for a new line.
    std::string line(rest.substr(0, std::min(nl, kMaxLine)));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // As large as `if_name`: up to 19 characters from %19s and the ending zero, so the whole array
    // can be copied into the node.
    char name[20] = {};
    unsigned o[6];
    // sscanf stops at a zero byte, which is what a text line ends with.
    if (std::sscanf(line.c_str(), "%19s %2x.%2x.%2x.%2x.%2x.%2x", name, &o[0], &o[1], &o[2], &o[3], &o[4], &o[5]) != 7)
      continue;
    auto* n = static_cast<ClusterMacs*>(std::calloc(1, sizeof(ClusterMacs)));
    if (n == nullptr) {
      clfwpulse_free_cluster_macs(*out);
      *out = nullptr;
      return -2;
    }
    std::memcpy(n->if_name, name, sizeof n->if_name);
    for (int i = 0; i < 6; i++) n->mac[i] = static_cast<vku8>(o[i]);
    n->next = *out;
    *out = n;
  }
  return 0;
}

int clfwpulse_save_cluster_macs(const ClusterMacs* list) {
  std::string text;
  for (const ClusterMacs* n = list; n != nullptr; n = n->next) {
    char line[64];
    std::snprintf(line, sizeof line, "%.19s %02x.%02x.%02x.%02x.%02x.%02x\n", n->if_name, n->mac[0], n->mac[1],
                  n->mac[2], n->mac[3], n->mac[4], n->mac[5]);
    text += line;
  }
  VkTempSave save;
  if (vk_tempsave_write(&save, vk_root_path(CLUSTER_MACS_FILE), text, 0640) != 0) return -1;
  const int rc = vk_tempsave_commit(&save);
  return rc == 0 || rc == -3 ? 0 : -1;
}

int clfwpulse_get_cluster_macs_ex(ClusterMacs** out, int force) {
  *out = nullptr;
  fwpulse_status st;
  if (clfwpulse_read_status(&st) != 0) return -4;
  if (st.clusterType == FWPULSE_NO_CLUSTER) return 0;
  HeartConfHD hd;
  const int rc = clfwpulse_load_conf_ex(&hd, nullptr);
  // Load errors are shifted by 10 to keep them apart from this function's own codes: a load result
  // of -2 comes back as -12.
  if (rc != 0) return rc - 10;
  const bool enabled = hd.enabled != 0;
  clfwpulse_destroy_conf(&hd);
  if (!enabled && force == 0) return 0;
  std::string text;
  const int rr = vk_read_bounded(vk_root_path(CLUSTER_MACS_FILE), kMaxMacFileBytes, &text);
  if (rr == -1) return errno == ENOENT ? 0 : -1;
  if (rr != 0) return -1;
  return clfwpulse_parse_cluster_macs(text.data(), text.size(), out);
}

int clfwpulse_get_cluster_macs(ClusterMacs** out) { return clfwpulse_get_cluster_macs_ex(out, 0); }
