/*
 * Stores connection-control rules as a flat byte string, reads them back into a linked list, and
 * expands the enabled ones into kernel records. Saving runs from pack_rules through the file and
 * the change log to load_kernel, which resolves names through the entity table and sends one
 * record per source, destination and service. Reading goes from clfwctrlconn_le to
 * clfwctrlconn_parse, which calls take_rule until the bytes run out. clfwctrlconn_check_ents uses
 * the same reader, so it sees the stored rules and not a list held in memory.
 */
#include "modules/ctrlconn/clfwctrlconn.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "modules/common/clfwentaddr.h"
#include "modules/common/clfwnamelist.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "store/rules/rulesave.h"

namespace {

constexpr int kTableCtrlConn = 32;
constexpr size_t kMaxFileBytes = 64u << 20;
// Any non-null value: the slot only says that another rule follows.
constexpr uintptr_t kMoreRules = 1;

// Each rule becomes its raw image plus three lists, so one with three empty lists takes 40 + 3 * 2
// = 46 bytes. The image is a memory copy of the struct: changing the layout of CtrlConnRule
// changes the file format.
std::string pack_rules(const CtrlConnRule* head) {
  std::string out;
  for (const CtrlConnRule* r = head; r != nullptr; r = r->next) {
    CtrlConnRule img;
    std::memset(&img, 0, sizeof img);  // list pointers and padding mean nothing on disk
    img.next = r->next != nullptr ? reinterpret_cast<CtrlConnRule*>(kMoreRules) : nullptr;
    img.n_conns = r->n_conns;
    img.enabled = r->enabled;
    out.append(reinterpret_cast<const char*>(&img), sizeof img);
    clfw_put_list(&out, r->src);
    clfw_put_list(&out, r->dst);
    clfw_put_list(&out, r->serv);
  }
  return out;
}

// The kernel's IP protocol of a service's protocol byte, or -1.
int kernel_proto(vku8 p) {
  // The index is the entity's protocol byte, so 1 gives 17 (UDP), and 4 or more gives -1, which
  // send_one refuses with -7.
  static constexpr int kProto[] = {6, 17, 1, 0};
  return p < sizeof kProto / sizeof kProto[0] ? kProto[p] : -1;
}

// A source or destination (its type checked) as address and mask, network
// order.
int endpoint(const Entity& e, vku32* addr, vku32* mask) {
  // 255.255.255.255 is the old converter's failure value, so it never names
  // an address here.
  if (!clfw_ent_addr(e, addr, mask) || *addr == 0xFFFFFFFFu) return -8;
  return 0;
}

int send_one(const Entity& s, const Entity& d, const Entity& v, vku32 n_conns) {
  if (s.type != ENT_NETWORK && s.type != ENT_HOST) return -7;
  if (d.type != ENT_NETWORK && d.type != ENT_HOST) return -7;
  if (v.type != ENT_SERVICE) return -7;
  const int proto = kernel_proto(v.u.serv.protocol);
  if (proto < 0) return -7;
  FWCtrlConnRule k;
  std::memset(&k, 0, sizeof k);
  if (const int rc = endpoint(s, &k.src_ip, &k.src_mask); rc != 0) return rc;
  if (const int rc = endpoint(d, &k.dst_ip, &k.dst_mask); rc != 0) return rc;
  k.port_from = v.u.serv.serv_0;
  k.port_to = v.u.serv.serv_1;
  k.proto = static_cast<vku8>(proto);
  k.max_conns_per_ip = static_cast<vki32>(n_conns);
  return fw_envia_regra_ctrlconn(&k) == 0 ? 0 : -9;
}

// One enabled rule: sources and destinations with their groups expanded,
// services as named.
int send_rule(const CtrlConnRule& r, const ClfwEntTable& ents) {
  ClfwExpanded src, dst;
  if (fw_expande_ents(r.src, &src.list, ents.ents, ents.count) != 0 ||
      fw_expande_ents(r.dst, &dst.list, ents.ents, ents.count) != 0)
    return -5;
  int rc = 0;
  auto find = [&](const char* name) {
    const Entity* e = ents.find(name);
    if (e == nullptr) rc = -6;
    return e;
  };
  // Sends the full product: two sources, three destinations and two services make 12 records. Each
  // lambda returns whether rc is still 0, so the first failure stops all three loops and its code
  // is returned.
  clfw_each_name(src.list, kClfwListMax, [&](const char* s) {
    clfw_each_name(dst.list, kClfwListMax, [&](const char* d) {
      clfw_each_name(r.serv, kClfwListMax, [&](const char* v) {
        // A failed lookup sets rc, and rc is tested before the pointers are used, so a null entity
        // is not dereferenced.
        const Entity *es = find(s), *ed = find(d), *ev = find(v);
        if (rc == 0) rc = send_one(*es, *ed, *ev, r.n_conns);
        return rc == 0;
      });
      return rc == 0;
    });
    return rc == 0;
  });
  return rc;
}

int load_kernel(const CtrlConnRule* head) {
  ClfwEntTable ents;
  // The entity table is loaded before the flush, so failing to read it leaves the kernel's rules
  // in place. After the flush nothing is rolled back: an error on a later rule does not withdraw
  // the records already sent.
  if (ents.load() != 0) return -3;
  fw_init();
  if (fw_flush_tabela(kTableCtrlConn) != 0) return -4;
  for (const CtrlConnRule* r = head; r != nullptr; r = r->next)
    if (r->enabled != 0)
      if (const int rc = send_rule(*r, ents); rc != 0) return rc;
  return 0;
}

// One rule's image and lists into a new rule; 0 or the reader's code.
int take_rule(VkCursor* c, CtrlConnRule** out) {
  CtrlConnRule img;
  if (!c->get(&img)) return -2;
  auto* r = static_cast<CtrlConnRule*>(rec_calloc(1, sizeof(CtrlConnRule)));
  if (r == nullptr) return -1;
  // The image's next is not copied: the new rule's link stays null from rec_calloc until the
  // parser chains another rule to it.
  r->n_conns = img.n_conns;
  r->enabled = img.enabled;
  *out = r;
  // The rule is already in *out here, so when a list fails the parser can still link it and free
  // it with the rest.
  if (!clfw_take_list(c, &r->src) || !clfw_take_list(c, &r->dst) || !clfw_take_list(c, &r->serv)) return -3;
  return 0;
}

}  // namespace

int clfwctrlconn_parse(const void* data, size_t len, CtrlConnRule** head) {
  *head = nullptr;
  VkCursor c(data, len);
  CtrlConnRule* first = nullptr;
  // tail points at the link to fill next, first the head and then the last rule's next, which
  // keeps file order without walking the list.
  CtrlConnRule** tail = &first;
  while (c.left() > 0) {
    CtrlConnRule* r = nullptr;
    const int rc = take_rule(&c, &r);
    if (r != nullptr) {
      *tail = r;
      tail = &r->next;
    }
    if (rc != 0) {
      clfwctrlconn_destroy(&first);
      return rc;
    }
  }
  *head = first;
  return 0;
}

int clfwctrlconn_le(CtrlConnRule** head) {
  *head = nullptr;
  std::string bytes;
  const int rc = vk_read_bounded(vk_root_path(kCtrlConnFile), kMaxFileBytes, &bytes);
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return -1;
  return clfwctrlconn_parse(bytes.data(), bytes.size(), head);
}

int clfwctrlconn_grava(const CtrlConnRule* head, int salva, int lockNum) {
  if (salva != 0) {
    // Debian has no wheel group: the file then keeps root's own.
    gid_t wheel = 0;
    const char* group = vk_lookup_gid("wheel", &wheel) == 0 ? "wheel" : nullptr;
    if (const int rc = clfw_save_table_as(kCtrlConnFile, kCtrlConnTemp, pack_rules(head), 0600, "root", group); rc != 0)
      return rc;
    if (confl_conf_changed_ex(CONFL_CTRL_CONN, static_cast<vku32>(lockNum), -1) != 0) return -10;
  }
  // With salva zero this is the only step, and it loads the list given, not the file.
  return load_kernel(head);
}

void clfwctrlconn_destroy(CtrlConnRule** head) { libera_ctrlconn(head); }

int check_ctrl_ent(const char* list, const char* name) {
  if (name == nullptr) return 0;
  int found = 0;
  clfw_each_name(list, kClfwListMax, [&](const char* n) {
    found = std::strncmp(n, name, ENT_NAME_SIZE) == 0;
    return found == 0;
  });
  return found;
}

int check_ctrl_all_ents(const CtrlConnRule* r, const char* name) {
  if (r == nullptr) return 0;
  return check_ctrl_ent(r->src, name) || check_ctrl_ent(r->dst, name) || check_ctrl_ent(r->serv, name);
}

int clfwctrlconn_check_ents(const Entity* e) {
  if (e == nullptr) return 0;
  // The extra byte ends a name that fills its whole field.
  char name[ENT_NAME_SIZE + 1] = {};
  std::memcpy(name, e->name, ENT_NAME_SIZE);
  CtrlConnRule* head = nullptr;
  if (clfwctrlconn_le(&head) != 0) return 0;
  int found = 0;
  for (const CtrlConnRule* r = head; r != nullptr && found == 0; r = r->next) found = check_ctrl_all_ents(r, name);
  clfwctrlconn_destroy(&head);
  return found;
}
