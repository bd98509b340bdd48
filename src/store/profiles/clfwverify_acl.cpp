// acl-610.tab and the profiles' kernel load.  The file is replaced through a
// temporary file and a rename, so a reader sees the old profiles or the new
// ones whole; the daemons pick the new file up on their signals.
#include "store/profiles/clfwverify_acl.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "modules/bpf/clfwbpf.h"
#include "modules/http/clfwhttp.h"
#include "records/engine/recdoc.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/profiles/acl_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "store/profiles/clfwverify_notify.h"
#include "store/profiles/clfwverify_peers.h"
#include "store/rules/clfwexpand.h"

namespace {

// The readers of the profiles, in the order they are told.
constexpr DaemonSignal kAclReaders[] = {
    {"fwpersonad", SIGHUP}, {"fwrelayd", SIGUSR2}, {"fwsitefilterd", SIGHUP}, {"fweventd", SIGUSR2},
    {"fwsigmatchd", SIGIO}, {"fwtlsproxd", SIGIO}, {"fwchatproxd", SIGPIPE},  {"fwwebproxd", SIGWINCH},
};

// An entity copy of the table, released on every path.
struct EntityTable {
  Entity* ents = nullptr;
  int n = 0;
  ~EntityTable() { fw_destroy_ents(ents, n); }
  bool load() { return fw_recebe_entity(&ents, &n) == 0 && ents != nullptr && n > 0; }
};

using XmlText = std::unique_ptr<char, void (*)(char*)>;

void free_xml(char* p) { RecDoc::_xmlFree(p); }

// A deep copy of `e` appended to `out`, or of each of its members (looked up
// in the table) when it is a group.  0, -1 no memory, -5 a missing member.
int append_dest(const Entity& e, const Entity* table, int n_table, Entity* out, int* used) {
  if (e.type != ENT_GROUP) {
    if (fw_copy_entity(&e, &out[*used]) != 0) return -1;
    ++*used;
    return 0;
  }
  for (int m = 0; m < e.u.set.set_size; ++m) {
    const Entity* found = fw_procura_entity_bin(table, n_table, fw_ent_member_name(&e, m));
    if (found == nullptr) return -5;
    if (fw_copy_entity(found, &out[*used]) != 0) return -1;
    ++*used;
  }
  return 0;
}

// 0, -1 no memory, -5 a missing member; the rule is changed only on 0.
int expand_rule(Rule* r, const Entity* table, int n_table) {
  int total = 0;
  bool groups = false;
  for (int i = 0; i < r->n_dest_ents; ++i) {
    const Entity& d = r->dest_ents[i];
    groups = groups || d.type == ENT_GROUP;
    total += d.type == ENT_GROUP ? d.u.set.set_size : 1;
  }
  if (!groups) return 0;
  Entity* fresh = nullptr;
  if (total > 0) {
    fresh = static_cast<Entity*>(rec_calloc(static_cast<size_t>(total), sizeof(Entity)));
    if (fresh == nullptr) return -1;
  }
  int used = 0;
  for (int i = 0; i < r->n_dest_ents; ++i) {
    const int rc = append_dest(r->dest_ents[i], table, n_table, fresh, &used);
    if (rc != 0) {
      fw_destroy_ents(fresh, used);
      return rc;
    }
  }
  fw_destroy_ents(r->dest_ents, r->n_dest_ents);
  r->dest_ents = fresh;
  r->n_dest_ents = used;
  return 0;
}

// The profiles' document.  An empty list still gives a document, with no
// profiles and the list's last serial, so that the file always holds one.
int pack_profiles(const acl_def* head, vku32 last_serial, char** text, int* len) {
  if (head != nullptr) return empacota_acl(text, len, head, last_serial);
  RecDocSpec spec = kAclDoc;
  spec.flags |= RD_EMPTY_DOC;
  vku32 serial_head = last_serial;  // the document's head record: the last serial alone
  const int rc = rec_pack(&spec, text, len, nullptr, 0, &serial_head);
  return rc == 0 && *text == nullptr ? -1 : rc;
}

bool in_name_list(const char* list, const char* name) {
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1)
    if (std::strcmp(p, name) == 0) return true;
  return false;
}

bool field_is(const char (&field)[37], const char* name) { return std::strncmp(field, name, sizeof field) == 0; }

// Sites reference pipes, quotas, category lists and pattern lists only.
bool site_uses(const site_def* sites, const Entity& e) {
  for (const site_def* s = sites; s != nullptr; s = s->prox) {
    if ((e.type == ENT_PIPE && field_is(s->pipe_ent, e.name)) ||
        (e.type == ENT_QUOTA && field_is(s->quota_ent, e.name)) ||
        (e.type == ENT_CATEGORY_LIST && in_name_list(s->cat_ents, e.name)) ||
        (e.type == ENT_SEARCH_PATTERNS && in_name_list(s->pat_ents, e.name)))
      return true;
  }
  return false;
}

bool rules_use(const Rule* rules, int n, const Entity& e) {
  for (int i = 0; i < n && rules != nullptr; ++i) {
    const Rule& r = rules[i];
    if (field_is(r.pipe, e.name) || field_is(r.counter_name, e.name) ||
        fw_find_ent(r.dest_ents, r.n_dest_ents, e.name) || fw_find_ent(r.services, r.n_services, e.name))
      return true;
  }
  return false;
}

bool profile_uses(const acl_def& a, const Entity& e) {
  for (const site_def* list : {a.sites_http, a.sites_ftp, a.sites_ssl, a.sites_gopher})
    if (site_uses(list, e)) return true;
  if (a.blocked_files != nullptr && fw_check_av_def_ents(a.blocked_files, &e)) return true;
  return rules_use(a.rules, a.n_rules, e) || rules_use(a.rules_socks, a.n_rules_socks, e);
}

}  // namespace

int fw_check_acl_ents(const Entity* e) {
  if (e == nullptr || e->name[0] == '\0') return 0;
  acl_def* head = nullptr;
  vku32 last = 0;
  if (fw_recebe_acl(&head, &last) != 0) return 0;
  bool used = false;
  for (const acl_def* a = head; a != nullptr && !used; a = a->prox) used = profile_uses(*a, *e);
  libera_acl(&head);
  return used ? 1 : 0;
}

int fw_expande_conjuntos_acl(Rule* rules, int count, const Entity* table, int n_table) {
  for (int i = 0; rules != nullptr && i < count; ++i) {
    const int rc = expand_rule(&rules[i], table, n_table);
    if (rc != 0) return rc;
  }
  return 0;
}

int clfwverify_envia_acl_kernel(acl_def* head) {
  EntityTable ents;
  if (!ents.load()) return -3;
  std::vector<vku32> serials;
  try {
    for (acl_def* a = head; a != nullptr; a = a->prox) {
      if (a->rules != nullptr && a->n_rules > 0) fw_expande_conjuntos_acl(a->rules, a->n_rules, ents.ents, ents.n);
      serials.push_back(a->prof_serial);
    }
  } catch (const std::bad_alloc&) {
    return -2;
  }
  std::sort(serials.begin(), serials.end());
  if (fw_envia_prof_ids(serials.data(), static_cast<vku32>(serials.size())) != 0) return -1;
  for (const acl_def* a = head; a != nullptr; a = a->prox) {
    // Each rule goes to the head of its table: last rule first keeps the
    // profile's order in the kernel.
    for (int i = a->rules != nullptr ? a->n_rules - 1 : -1; i >= 0; --i) {
      const Rule& r = a->rules[i];
      if (!r.enabled) continue;
      const int rc = fw_expand_rule4(ents.ents, ents.n, &r, r.serial_num, RT_PROFILE_RULE, a->prof_serial);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

int fw_envia_acl_app_filter(const acl_def* head) {
  if (fw_flush_tabela(kAclAppFilterTable) != 0) return -1;
  EntityTable ents;
  if (!ents.load()) return -10;
  for (const acl_def* a = head; a != nullptr; a = a->prox) {
    const int rc = clfwbpf_envia_rules(a->app_rules, a->prof_serial, ents.ents, ents.n);
    if (rc != 0) return rc;
  }
  return 0;
}

int fw_grava_acl_ex(acl_def* head, int lockNum, vku32 last_serial, int avisa) {
  char* text = nullptr;
  int len = 0;
  if (pack_profiles(head, last_serial, &text, &len) != 0) return 1;
  XmlText hold(text, free_xml);
  const std::string path = vk_root_path(kAclFile);
  if (save_gz_file(path.c_str(), vk_root_path(kAclTemp).c_str(), 0640, text, len) != 0) return 1;
  fw_chown(path.c_str(), "root", "daemon");

  int result = clfwtd_save_acls(head, avisa);
  // No device: a machine without the kernel module keeps its profiles.
  fw_init();
  if (fw_get_fd() >= 0) {
    if (fw_envia_acl_app_filter(head) != 0)
      result = 3;
    else if (clfwverify_envia_acl_kernel(head) != 0)
      result = 4;
  }
  if (confl_conf_changed_ex(CONFL_ACL, static_cast<vku32>(lockNum), -1) != 0) result = 2;
  if (avisa) clfwverify_notify(kAclReaders);
  return result;
}

int fw_recebe_acl(acl_def** head, vku32* last_serial) {
  if (head == nullptr || last_serial == nullptr) return -3;
  *head = nullptr;
  *last_serial = 0;
  char* text = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(kAclFile).c_str(), &text, &len);
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return rc;
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  if (desempacota_acl(text, len, head, last_serial) != 0) return -11;
  return 0;
}

void libera_acl(acl_def** head) { libera_acl2(head); }
