/*
 * Converts the heartbeat members between an array of records with linked address lists and the
 * flat bytes of the fwpulsed.info run file. Loading takes the stamp from the heartbeat status,
 * reads the file whole and parses it; saving takes the stamp from there too and builds all the
 * bytes before it touches the file. Records and nodes travel as raw structs, so the struct layout
 * is the file layout, and their list links serve there as flags for whether a node follows. A
 * parsed array belongs to the caller, who frees the lists first and the array after.
 */
#include "store/cluster/clfwpulse_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/cluster/clfwpulse.h"

namespace {

// Far above what 65 members with their interfaces write.
constexpr size_t kMaxInfoBytes = 64u << 20;

// The heartbeat status's convergence stamp; false when the status cannot be
// attached.
bool status_stamp(vku32* stamp) {
  fwpulse_status st;
  if (clfwpulse_read_status(&st) != 0) return false;
  *stamp = st.conv_t;
  return true;
}

// Reads one member's nodes onto `info->ip_list`, linked as they are read so
// that a failure leaves them for the caller's release.
int read_nodes(VkCursor* c, fwpulse_info* info, bool first_follows) {
  // `tail` points at the link to fill next, first the member's and then each node's `prox`, so the
  // nodes keep their file order.
  fwpulse_ip_list** tail = &info->ip_list;
  bool follows = first_follows;
  while (follows) {
    auto* node = static_cast<fwpulse_ip_list*>(std::calloc(1, sizeof(fwpulse_ip_list)));
    if (node == nullptr) return -5;
    if (!c->get_bytes(node, sizeof *node)) {
      std::free(node);
      return -6;
    }
    // The link is noted as a flag and then cleared together with `ips`, since both hold values
    // from the file that a release must not follow.
    follows = node->prox != nullptr;
    node->prox = nullptr;
    node->ips = nullptr;
    *tail = node;
    tail = &node->prox;
    // Checked before the allocation, so a count cannot ask for more than the bytes left: with 40
    // bytes left, 2 addresses pass and 3 give -8. The node is already linked, so its count goes to
    // 0 to agree with its null `ips`.
    if (node->n_ips < 0 || static_cast<size_t>(node->n_ips) > c->left() / 16) {
      node->n_ips = 0;
      return -8;
    }
    if (node->n_ips == 0) continue;
    node->ips = static_cast<vku8(*)[16]>(std::calloc(static_cast<size_t>(node->n_ips), 16));
    if (node->ips == nullptr) {
      node->n_ips = 0;
      return -7;
    }
    // The count was checked against the bytes left above, so the result is not tested.
    c->get_bytes(node->ips, static_cast<size_t>(node->n_ips) * 16);
  }
  return 0;
}

}  // namespace

void clfwpulse_free_ip_list(fwpulse_ip_list* first) {
  while (first != nullptr) {
    fwpulse_ip_list* next = first->prox;
    std::free(first->ips);
    std::free(first);
    first = next;
  }
}

void clfwpulse_free_info(fwpulse_info* info, int count) {
  if (info == nullptr) return;
  for (int i = 0; i < count; i++) {
    clfwpulse_free_ip_list(info[i].ip_list);
    info[i].ip_list = nullptr;
  }
}

int clfwpulse_parse_info(const void* data, size_t len, vku32 stamp, fwpulse_info** out, int* count) {
  *out = nullptr;
  *count = 0;
  VkCursor c(data, len);
  vku32 file_stamp = 0;
  vki32 n = 0;
  if (!c.get_u32(&file_stamp)) return -2;
  if (file_stamp != stamp) return 0;
  // The upper bound also keeps the index into `follows` below within its array.
  if (!c.get_i32(&n) || n < 0 || n > FWPULSE_MAX_INFO) return -2;
  if (n == 0) return 0;
  auto* info = static_cast<fwpulse_info*>(std::calloc(static_cast<size_t>(n), sizeof(fwpulse_info)));
  if (info == nullptr) return -3;
  if (!c.get_bytes(info, static_cast<size_t>(n) * sizeof(fwpulse_info))) {
    std::free(info);
    return -4;
  }
  // The links in the file mean only "a node follows".
  bool follows[FWPULSE_MAX_INFO];
  // All links are cleared before the first node is read, because a failure at one member releases
  // the lists of all n.
  for (int i = 0; i < n; i++) {
    follows[i] = info[i].ip_list != nullptr;
    info[i].ip_list = nullptr;
    info[i].good_if_list = nullptr;
  }
  for (int i = 0; i < n; i++) {
    if (int rc = read_nodes(&c, &info[i], follows[i]); rc != 0) {
      clfwpulse_free_info(info, n);
      std::free(info);
      return rc;
    }
  }
  *out = info;
  *count = n;
  return 0;
}

int clfwpulse_get_info(fwpulse_info** out, int* count) {
  if (out == nullptr || count == nullptr) return -1;
  *out = nullptr;
  *count = 0;
  vku32 stamp = 0;
  if (!status_stamp(&stamp)) return 0;
  std::string bytes;
  const int rc = vk_read_bounded(vk_run_file_path("fwpulsed.info"), kMaxInfoBytes, &bytes);
  if (rc == -1) return errno == ENOENT ? 0 : -1;
  if (rc != 0) return -2;
  return clfwpulse_parse_info(bytes.data(), bytes.size(), stamp, out, count);
}

int clfwpulse_info_bytes(const fwpulse_info* info, int count, vku32 stamp, std::string* out) {
  out->clear();
  if (count < 0 || count > FWPULSE_MAX_INFO || (count > 0 && info == nullptr)) return -2;
  const vki32 n = count;
  out->append(reinterpret_cast<const char*>(&stamp), sizeof stamp);
  out->append(reinterpret_cast<const char*>(&n), sizeof n);
  // A link slot only says whether a node follows; the heap address that the
  // record holds would make two writes of one view differ.
  fwpulse_ip_list* const follows = reinterpret_cast<fwpulse_ip_list*>(1);
  // The records all come before the first node, the order in which the parser reads them. One
  // member with one node of two addresses takes 4 + 4 + 664 + 56 + 32 = 760 bytes.
  for (int i = 0; i < count; i++) {
    fwpulse_info r = info[i];
    r.ip_list = r.ip_list != nullptr ? follows : nullptr;
    r.good_if_list = nullptr;
    out->append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  for (int i = 0; i < count; i++) {
    for (const fwpulse_ip_list* node = info[i].ip_list; node != nullptr; node = node->prox) {
      if (node->n_ips < 0 || (node->n_ips > 0 && node->ips == nullptr)) return -3;
      fwpulse_ip_list w = *node;
      w.ips = nullptr;
      w.prox = node->prox != nullptr ? follows : nullptr;
      out->append(reinterpret_cast<const char*>(&w), sizeof w);
      out->append(reinterpret_cast<const char*>(node->ips), static_cast<size_t>(node->n_ips) * 16);
    }
  }
  return 0;
}

int clfwpulse_save_info(const fwpulse_info* info, int count) {
  vku32 stamp = 0;
  if (!status_stamp(&stamp)) return -1;
  std::string bytes;
  if (int rc = clfwpulse_info_bytes(info, count, stamp, &bytes); rc != 0) return rc;
  uid_t uid = 0;
  gid_t gid = 0;
  if (vk_lookup_uid("root", &uid) != 0 || vk_lookup_gid("daemon", &gid) != 0) return -1;
  VkTempSave save;
  const int rc = vk_tempsave_write(&save, vk_run_file_path("fwpulsed.info"), bytes, 0640, uid, gid);
  if (rc == -1) return -1;
  if (rc != 0) return -2;
  const int cr = vk_tempsave_commit(&save);
  // -3 means that the file is in place but its directory was not synced, which counts as saved.
  return cr == 0 || cr == -3 ? 0 : -2;
}
