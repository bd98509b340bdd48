/*
 * Moves the gateway list between its stored document, the caller's memory and the kernel table. A
 * save packs the list, writes the file, sets its owner, records the change and loads the kernel,
 * in that order; a refresh reads the file back and loads it through the same helper. The packed
 * text belongs to a unique_ptr, while the list nodes stay with whoever holds the list.
 */
#include "modules/vlangw/clfwvlangw.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/kernel/fwclcarg.h"

namespace {

// Position of an include request that appends to the table.
constexpr vku32 kAppend = static_cast<vku32>(-1);

int load_kernel(const proxy_vlan_gateway_list& list) {
  fw_init();  // a closed device makes the flush fail, and the load with it
  // Each request below appends, so the table must be emptied first or they would meet the entries
  // of the previous load.
  if (int rc = fw_flush_tabela(kVlanGwTable); rc != 0) return rc;
  for (proxy_vlan_gateway* g = list.first; g != nullptr; g = g->next)
    if (int rc = fw_envia_vlan_gw(kAppend, g); rc != 0) return rc;
  return 0;
}

}  // namespace

int clfwvlan_load_gw(proxy_vlan_gateway_list* list) {
  if (list == nullptr) return CLFWVLAN_UNPACK;
  *list = {};
  char* raw = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(kVlanGwFile).c_str(), &raw, &len);
  // Only -1 with ENOENT means an empty list; -1 with another errno goes back to the caller as an
  // error.
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return rc;
  std::unique_ptr<char, decltype(&std::free)> text(raw, std::free);
  return desempacota_vlan_gw(text.get(), len, list) == 0 ? 0 : CLFWVLAN_UNPACK;
}

int clfwvlan_save_gw(const proxy_vlan_gateway_list* list, int lockNum) {
  char* raw = nullptr;
  int len = 0;
  // raw starts null, so the free below is harmless when a null list skips the packer.
  if (list == nullptr || empacota_vlan_gw(&raw, &len, list) != 0) {
    std::free(raw);
    return CLFWVLAN_UNPACK;
  }
  std::unique_ptr<char, decltype(&std::free)> text(raw, std::free);
  const std::string path = vk_root_path(kVlanGwFile);
  // save_gz_file writes beside the file and renames: a failed save keeps
  // the old list whole.
  if (int rc = save_gz_file(path.c_str(), path.c_str(), 0640, text.get(), len); rc != 0) return rc;
  fw_chown(path.c_str(), "root", "daemon");
  if (confl_conf_changed_ex(CONFL_VLAN_GATEWAY, static_cast<vku32>(lockNum), -1) != 0) return CLFWVLAN_CHANGELOG;
  return load_kernel(*list);
}

int clfwvlan_refresh_gw() {
  proxy_vlan_gateway_list list{};
  int rc = clfwvlan_load_gw(&list);
  // An empty list must not reach load_kernel, whose flush would clear the table.
  if (rc == 0 && list.first != nullptr) rc = load_kernel(list);
  clfwvlan_free_gw(&list);
  return rc;
}

proxy_vlan_gateway_list* clfwvlan_free_gw(proxy_vlan_gateway_list* list) {
  if (list != nullptr) libera_vlan_gw(list);
  return list;
}
