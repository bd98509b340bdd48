/*
 * Stores the list of entities guarded against SYN floods and loads it into a kernel table. Saving
 * packs the list, replaces the file and records the change before load_kernel runs; any other mode
 * goes straight to the load. load_kernel empties the table, then turns each host, network or group
 * member into an address and mask through send_one. The usage check reads the stored file, not the
 * kernel.
 */
#include "store/rules/clfwsynflood.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "records/core/entity_doc.h"
#include "records/engine/recfield.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "store/rules/rulesave.h"

namespace {

constexpr int kSynTable = 8;
constexpr vku32 kAppend = 0xFFFFFFFFu;
constexpr size_t kMaxFileBytes = 64u << 20;

void release(Entity* ents, int count) { fw_destroy_ents(ents, count); }

// Address and mask of a host (mask all ones) or network; false for an entity
// without an IPv4 address text, which the kernel could not take.
bool syn_record(const Entity& e, syn_addr* out) {
  // One byte longer than the fields and zeroed, so a text that fills its field still ends in a
  // zero for inet_pton.
  char ip[sizeof e.u.net.ip + 1] = {}, mask[sizeof e.u.net.mask + 1] = {};
  std::memcpy(ip, e.u.net.ip, sizeof e.u.net.ip);
  if (e.type == ENT_NETWORK)
    std::memcpy(mask, e.u.net.mask, sizeof e.u.net.mask);
  else
    std::strcpy(mask, "255.255.255.255");
  in_addr a{}, m{};
  if (inet_pton(AF_INET, ip, &a) != 1 || inet_pton(AF_INET, mask, &m) != 1) return false;
  *out = syn_addr{};
  out->ip_destino = a.s_addr & m.s_addr;
  out->mask_destino = m.s_addr;
  return true;
}

// Other entity types, and those without a usable IPv4 address, count as success with nothing sent,
// so one such entry does not stop the rest of the load. Only a refusal by the kernel gives 1.
int send_one(const Entity& e) {
  if (e.type != ENT_NETWORK && e.type != ENT_HOST) return 0;
  syn_addr s;
  if (!syn_record(e, &s)) return 0;
  return fw_envia_syn_addr(kAppend, &s) == 0 ? 0 : 1;
}

int load_kernel(const Entity* ents, int count) {
  fw_init();
  if (fw_flush_tabela(kSynTable) != 0) return 1;
  Entity* table = nullptr;
  int n = 0;
  if (fw_recebe_entity(&table, &n) != 0) return 1;
  int rc = 0;
  for (int i = 0; i < count && rc == 0; i++) {
    const Entity& e = ents[i];
    // A group that carries member ids also takes this branch, and send_one sends nothing for it
    // because its type is neither host nor network.
    if (e.type != ENT_GROUP || entity_has_member_ids(&e)) {
      rc = send_one(e);
      continue;
    }
    // Members are looked up by name in the table just read; a name no longer there is skipped. A
    // member that is itself a group is not expanded further, since send_one passes over it.
    for (int m = 0; m < e.u.set.set_size && rc == 0; m++)
      if (const Entity* member = fw_procura_entity_bin(table, n, fw_ent_member_name(&e, m)); member != nullptr)
        rc = send_one(*member);
  }
  release(table, n);
  return rc;
}

}  // namespace

int fw_grava_syn_flood(const Entity* ents, int count, int modo, int lockNum) {
  // Only the low 16 bits choose: 0x10000 still saves, 1 only loads.
  if ((modo & 0xFFFF) == 0) {
    char* text = nullptr;
    int len = 0;
    if (empacota_entidade_ex(&text, &len, ents, count, 0) != 0) return 4;
    std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
    if (clfw_save_table(kSynFloodFile, kSynFloodTemp, std::string_view(text, static_cast<size_t>(len)), 0600, false) !=
        0)
      return 2;
    if (confl_conf_changed_ex(CONFL_SYN_FLOOD, static_cast<vku32>(lockNum), -1) != 0) return 3;
  }
  return load_kernel(ents, count);
}

int fw_carrega_syn_flood(Entity** ents, int* count) {
  *ents = nullptr;
  *count = 0;
  std::string text;
  if (vk_read_bounded(vk_root_path(kSynFloodFile), kMaxFileBytes, &text) != 0) return 1;
  // An empty file is a valid empty list and never reaches the document reader.
  if (text.empty()) return 0;
  vki32 n = 0;
  const int rc = desempacota_entidade(text.data(), static_cast<int>(text.size()), ents, &n);
  *count = rc == 0 ? n : 0;
  return rc;
}

int fw_check_syn_flood_ents(const Entity* e) {
  if (e == nullptr || e->name[0] == '\0') return 0;
  Entity* list = nullptr;
  int n = 0;
  // A list that exists but cannot be read may well hold it: the entity stays.
  if (fw_carrega_syn_flood(&list, &n) != 0) return access(vk_root_path(kSynFloodFile).c_str(), F_OK) == 0 ? 1 : 0;
  char name[ENT_NAME_SIZE] = {};
  // Copies one byte less than the field, so the zeroed last byte always ends the name.
  std::memcpy(name, e->name, ENT_NAME_SIZE - 1);
  int found = 0;
  for (int i = 0; i < n && found == 0; i++)
    found = std::strncmp(list[i].name, name, ENT_NAME_SIZE) == 0 ||
            (list[i].type == ENT_GROUP && check_if_ent_belong_in_set(&list[i], name));
  release(list, n);
  return found;
}
