/*
 * Keeps the anti-spoofing rules in their file and loads them into the kernel. pack_nets and
 * clfwnet_parse_nets are the two directions of one byte layout and must change together.
 * clfwnet_grava_nets saves first and then runs load_kernel, which looks up the entity names and
 * sends interfaces and networks. Name lists are measured with list_bytes before they are walked or
 * written. Nothing is cached: clfwnet_check_ents reads the file again at each call.
 */
#include "modules/antispoof/clfwnet.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/common/clfwentaddr.h"
#include "modules/common/clfwnamelist.h"
#include "records/engine/entlist.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "store/rules/rulesave.h"

namespace {

// A parameter number, unrelated to the table 34 that holds an interface's networks.
constexpr int kParamActive = 34;
constexpr int kTableIf = 33;
constexpr size_t kMaxFileBytes = 64u << 20;

// The bytes of a rule's list that are written and walked: never more than
// the list itself holds, whatever `netEntsSize` claims.
size_t list_bytes(const NetRule& r) {
  // The smaller size wins: a claim of 40 over a list of 24 gives 24, and a claim of 10 gives 10.
  if (r.netEnts == nullptr || r.netEntsSize <= 0) return 0;
  const int real = ent_list_size(r.netEnts);
  return static_cast<size_t>(r.netEntsSize < real ? r.netEntsSize : real);
}

// One rule with a 24-byte list makes 1 + 4 + 52 + 24 = 81 bytes.
std::string pack_nets(const NetRule* rules, int count, vki8 ativo) {
  std::string out(1, static_cast<char>(ativo));
  const vki32 n = count;
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  for (int i = 0; i < count; i++) {
    NetRule img;
    std::memset(&img, 0, sizeof img);  // padding and the list pointer mean nothing on disk
    std::memcpy(img.ifEntity, rules[i].ifEntity, sizeof img.ifEntity);
    img.externalIf = rules[i].externalIf;
    const size_t size = list_bytes(rules[i]);
    // The measured size is stored, not the rule's own claim, so the reader finds exactly as many
    // list bytes as the image announces.
    img.netEntsSize = static_cast<vki32>(size);
    out.append(reinterpret_cast<const char*>(&img), sizeof img);
    if (size > 0) out.append(rules[i].netEnts, size);
  }
  return out;
}

// Reads one rule's image and list; false on a short or malformed one.
bool take_rule(VkCursor* c, NetRule* r) {
  if (!c->get(r)) return false;
  // The pointer that came from the file is dropped at once. After a failure the caller releases
  // this rule too, and would otherwise free an address read from disk.
  r->netEnts = nullptr;
  // The name is ended by force, as later lookups read it as a string.
  r->ifEntity[sizeof r->ifEntity - 1] = 0;
  if (r->netEntsSize < 0 || static_cast<size_t>(r->netEntsSize) > c->left()) return false;
  if (r->netEntsSize == 0) return true;
  const size_t size = static_cast<size_t>(r->netEntsSize);
  // The end of the list is verified on the raw bytes, before memory is taken for a copy.
  if (!clfw_list_closed(reinterpret_cast<const char*>(c->data()), size)) return false;
  r->netEnts = ent_list_alloc(size);
  return r->netEnts != nullptr && c->get_bytes(r->netEnts, size);
}

interface_vekmar iface_of(const Entity& e) {
  interface_vekmar i{};
  std::memcpy(i.if_name, e.u.interf.device, sizeof i.if_name);
  return i;
}

// Releases the list on every way out of send_internal, including a half-built one when build_nets
// fails.
struct ListHold {
  NetList* list = nullptr;
  ~ListHold() { clfwnet_free_list(&list); }
};

// The networks of an internal rule, in reverse order of its names (each is
// put at the front), groups by their members.
int build_nets(const NetRule& r, const ClfwEntTable& ents, NetList** list) {
  int rc = 0;
  clfw_each_name(r.netEnts, list_bytes(r), [&](const char* name) {
    const Entity* e = ents.find(name);
    if (e == nullptr) {
      rc = -6;
    } else if (e->type != ENT_GROUP) {
      rc = adiciona_net(list, ents.ents, ents.count, name);
    } else {
      // Groups are opened one level deep: a member that is itself a group goes to adiciona_net and
      // gives -7. An empty group adds nothing and is no error.
      for (int m = 0; m < e->u.set.set_size && e->u.set.set_name != nullptr && rc == 0; m++) {
        // One byte longer than the name field, so a name that fills it is still terminated.
        char member[ENT_NAME_SIZE + 1] = {};
        std::memcpy(member, fw_ent_member_name(e, m), ENT_NAME_SIZE);
        rc = adiciona_net(list, ents.ents, ents.count, member);
      }
    }
    return rc == 0;
  });
  return rc;
}

// Sends the interface before its networks. With 3 networks and 2 external interfaces that makes 1
// + 3 * (1 + 2) = 10 requests; with an empty list just the first one.
int send_internal(const NetRule& r, const Entity& ifent, const std::vector<interface_vekmar>& ext,
                  const ClfwEntTable& ents) {
  const fwcarga_regra_if rule{iface_of(ifent), 0};
  if (fw_envia_regra_if(&rule) != 0) return -4000 - errno;
  if (list_bytes(r) == 0) return 0;
  ListHold nets;
  if (const int rc = build_nets(r, ents, &nets.list); rc != 0) return rc;
  for (const NetList* n = nets.list; n != nullptr; n = n->next) {
    fwcarga_regra_rede_if own{rule.iface, n->rede};
    if (fw_envia_rede_regra_if(&own) != 0) return -5000 - errno;
    for (const interface_vekmar& x : ext) {
      fwcarga_regra_rede_if other{x, n->rede};
      if (fw_envia_rede_regra_if(&other) != 0) return -6000 - errno;
    }
  }
  return 0;
}

int load_kernel(const NetRule* rules, int count, vki8 ativo) {
  ClfwEntTable ents;
  // Loaded before the kernel is touched, so a -5 leaves the running rules in force. A failure
  // after the flush returns at once and leaves whatever was sent by then.
  if (ents.load() != 0) return -5;
  fw_init();
  // The parameter is passed by address as a 32-bit value, so the one-byte flag is widened first.
  const vki32 flag = ativo;
  if (fw_envia_parametro(kParamActive, &flag) != 0) return -1000 - errno;
  if (fw_flush_tabela(kTableIf) != 0) return -2000 - errno;
  // Every external interface is known before any rule goes, so that each
  // internal network can be sent for all of them.
  std::vector<interface_vekmar> ext;
  for (int i = 0; i < count; i++) {
    if (rules[i].externalIf == 0) continue;
    const Entity* e = ents.find(reinterpret_cast<const char*>(rules[i].ifEntity));
    if (e == nullptr) return -6;
    if (rules[i].netEntsSize != 0) return -3;
    ext.push_back(iface_of(*e));
  }
  for (const interface_vekmar& x : ext) {
    const fwcarga_regra_if rule{x, 1};
    if (fw_envia_regra_if(&rule) != 0) return -3000 - errno;
  }
  for (int i = 0; i < count; i++) {
    if (rules[i].externalIf != 0) continue;
    const Entity* e = ents.find(reinterpret_cast<const char*>(rules[i].ifEntity));
    if (e == nullptr) return -6;
    if (const int rc = send_internal(rules[i], *e, ext, ents); rc != 0) return rc;
  }
  return 0;
}

}  // namespace

int clfwnet_parse_nets(const void* data, size_t len, NetRule** rules, int* count, vki8* ativo) {
  *rules = nullptr;
  *count = 0;
  *ativo = 0;
  VkCursor c(data, len);
  vki8 flag = 0;
  vki32 n = 0;
  if (!c.get(&flag) || !c.get_i32(&n)) return -2;
  // Every rule takes at least its image: a count the bytes cannot hold is
  // refused before anything is allocated for it.
  if (n < 0 || static_cast<size_t>(n) > c.left() / sizeof(NetRule)) return -2;
  // No array is made for zero rules, yet the stored flag still reaches the caller.
  if (n == 0) {
    *ativo = flag;
    return 0;
  }
  auto* arr = static_cast<NetRule*>(rec_calloc(static_cast<size_t>(n), sizeof(NetRule)));
  if (arr == nullptr) return -3;
  for (int i = 0; i < n; i++) {
    if (!take_rule(&c, &arr[i])) {
      // Counts the rule that failed as well, since take_rule may already have allocated its list.
      // The outputs are set only after the loop, so they stay empty here.
      int got = i + 1;
      libera_netrule(&arr, &got);
      return -2;
    }
  }
  *rules = arr;
  *count = n;
  *ativo = flag;
  return 0;
}

int clfwnet_recebe_nets(NetRule** rules, int* count, vki8* ativo) {
  *rules = nullptr;
  *count = 0;
  *ativo = 0;
  std::string bytes;
  const int rc = vk_read_bounded(vk_root_path(kNetsFile), kMaxFileBytes, &bytes);
  // Relies on errno as the read left it, so no other call may come between.
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return -1;
  return clfwnet_parse_nets(bytes.data(), bytes.size(), rules, count, ativo);
}

int clfwnet_grava_nets(const NetRule* rules, int count, vki8 ativo, int salva, int lockNum) {
  if (count < 0 || (count > 0 && rules == nullptr)) return -2;
  if (salva != 0) {
    // Saving comes before loading: if the file cannot be written, the kernel keeps its current
    // rules.
    if (const int rc = clfw_save_table(kNetsFile, kNetsTemp, pack_nets(rules, count, ativo), 0600, false); rc != 0)
      return rc;
    if (confl_conf_changed_ex(CONFL_ANTI_SPOOFING, static_cast<vku32>(lockNum), -1) != 0) return -8;
  }
  return load_kernel(rules, count, ativo);
}

void clfwnet_destroy_nets(NetRule** rules, int* count) { libera_netrule(rules, count); }

// The walk stops at the first match. Groups are compared by their own name, so an entity present
// only as a group's member is not found.
int check_net_ents(const NetRule* r, const char* name) {
  if (r == nullptr || name == nullptr) return 0;
  int found = 0;
  clfw_each_name(r->netEnts, list_bytes(*r), [&](const char* n) {
    found = std::strncmp(n, name, ENT_NAME_SIZE) == 0;
    return found == 0;
  });
  return found;
}

int clfwnet_check_ents(const Entity* e) {
  if (e == nullptr) return 0;
  // The entity's name may fill its field without a zero, so a terminated copy is compared.
  char name[ENT_NAME_SIZE + 1] = {};
  std::memcpy(name, e->name, ENT_NAME_SIZE);
  NetRule* rules = nullptr;
  int count = 0;
  vki8 ativo = 0;
  if (clfwnet_recebe_nets(&rules, &count, &ativo) != 0) return 0;
  int found = 0;
  for (int i = 0; i < count && found == 0; i++)
    found = std::strncmp(reinterpret_cast<const char*>(rules[i].ifEntity), name, ENT_NAME_SIZE) == 0 ||
            check_net_ents(&rules[i], name);
  clfwnet_destroy_nets(&rules, &count);
  return found;
}

int adiciona_net(NetList** list, const Entity* table, int count, const char* name) {
  const Entity* e = clfw_find_ent(table, count, name);
  if (e == nullptr) return -6;
  vku32 addr = 0, mask = 0;
  if (!clfw_ent_addr(*e, &addr, &mask)) return -7;
  auto* n = static_cast<NetList*>(rec_calloc(1, sizeof(NetList)));
  if (n == nullptr) return -4;
  n->rede = fwfiltra_rede{ntohl(addr), ntohl(mask)};
  n->next = *list;
  *list = n;
  return 0;
}

void clfwnet_free_list(NetList** list) {
  while (*list != nullptr) {
    NetList* next = (*list)->next;
    rec_free(*list);
    *list = next;
  }
}
