// Saving the entity table, with what hangs on it: the pattern files, the CA
// files, the RADIUS user files, the kernel's pipes and counters, the change
// log and the daemons that read the table.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ipsec/strongswan.h"
#include "records/core/entity_doc.h"
#include "records/engine/recfield.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "store/rules/clfwpipe.h"
#include "store/x509/fwx509.h"
#include "store/x509/fwx509ca.h"

namespace {

constexpr const char* kConfigDir = "/vekmar/config/firewall";
constexpr const char* kRadiusUsersMark = "fwaaad_users_";
constexpr int kPipeTable = 30;
constexpr int kCounterTable = 31;

bool name_less(const Entity& a, const Entity& b) { return std::strncmp(a.name, b.name, ENT_NAME_SIZE) < 0; }

bool is_pattern_list(const Entity& e) {
  return !entity_is_set(&e) && (e.type == ENT_SEARCH_PATTERNS || e.type == ENT_SSL_CERT_NAMES);
}

// The table the save works on: the caller's entities by value (their
// per-type data stays the caller's) followed by entities added here, whose
// data this copy owns.  Only those and the array are released.
class WorkCopy {
 public:
  WorkCopy(const Entity* table, int count) {
    if (count <= 0) return;
    ents_ = static_cast<Entity*>(std::malloc(static_cast<size_t>(count) * sizeof(Entity)));
    if (ents_ == nullptr) return;
    std::memcpy(ents_, table, static_cast<size_t>(count) * sizeof(Entity));
    count_ = borrowed_ = count;
  }
  ~WorkCopy() {
    for (int i = borrowed_; i < count_; i++) rec_release_fields(&kEntityTable, &ents_[i]);
    std::free(ents_);
  }
  WorkCopy(const WorkCopy&) = delete;
  WorkCopy& operator=(const WorkCopy&) = delete;

  bool ok(int wanted) const { return wanted <= 0 || ents_ != nullptr; }
  Entity* begin() { return ents_; }
  Entity* end() { return ents_ + count_; }
  int count() const { return count_; }
  Entity* data() { return ents_; }
  // The caller's entities come first, sorted by name; added ones follow.
  int sorted_count() const { return borrowed_; }

  // Drops the internal search-pattern and certificate-name entities (they
  // are kept apart from the table and merged in on reading).  Only borrowed
  // entities are there to drop: nothing has been added yet.
  void drop_internal_lists() {
    Entity* kept = std::remove_if(ents_, ents_ + count_, [](const Entity& e) {
      return (e.flags & ENT_FLAG_INTERNAL) != 0 && is_pattern_list(e);
    });
    count_ = borrowed_ = static_cast<int>(kept - ents_);
  }
  // Appends a deep copy of `e`; false when memory runs out.
  bool add(const Entity& e) {
    if (count_ >= 0xFFFF) return false;
    vku16 n = static_cast<vku16>(count_);
    if (fw_internal_vekmar_entities_add(&ents_, &n, &e) != 0) return false;
    count_ = n;
    return true;
  }

 private:
  Entity* ents_ = nullptr;
  int count_ = 0;
  int borrowed_ = 0;
};

struct OldTable {
  Entity* ents = nullptr;
  int count = 0;
  OldTable() {
    if (fw_recebe_entity(&ents, &count) != 0) {
      ents = nullptr;
      count = 0;
    }
  }
  ~OldTable() { fw_destroy_ents(ents, count); }
  OldTable(const OldTable&) = delete;
  OldTable& operator=(const OldTable&) = delete;
};

struct DirClose {
  void operator()(DIR* d) const { closedir(d); }
};

// The regular entries of a system directory (never "." or "..").
std::vector<std::string> dir_names(const char* sys_dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirClose> d(opendir(vk_root_path(sys_dir).c_str()));
  if (!d) return names;
  while (const dirent* e = readdir(d.get()))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  return names;
}

void remove_in(const char* sys_dir, const std::string& name) { unlink((vk_root_path(sys_dir) + "/" + name).c_str()); }

// The file is sorted by name, entities added here in their places too.
bool save_file(WorkCopy& work) {
  std::vector<Entity> sorted(work.begin(), work.end());
  std::stable_sort(sorted.begin(), sorted.end(), name_less);
  char* text = nullptr;
  int len = 0;
  if (empacota_entidade_ex(&text, &len, sorted.data(), static_cast<vki32>(sorted.size()), 0) != 0) return false;
  std::unique_ptr<char, decltype(&std::free)> hold(text, std::free);
  const std::string target = vk_root_path(kEntityFile);
  if (save_gz_file(target.c_str(), vk_root_path(kEntityTempFile).c_str(), 0640, text, len) != 0) return false;
  fw_chown(target.c_str(), "root", "daemon");
  return true;
}

// CA files no CA entity names go; dot files (the directory's own
// bookkeeping) stay.
void prune_ca_files(WorkCopy& work) {
  std::set<std::string> kept;
  for (const Entity& e : work)
    if (e.type == ENT_CA && !entity_is_set(&e))
      kept.emplace(e.u.ca.cert_file, strnlen(e.u.ca.cert_file, sizeof e.u.ca.cert_file));
  for (const std::string& name : dir_names(kX509CaDir))
    if (name[0] != '.' && kept.count(name) == 0) remove_in(kX509CaDir, name);
}

// The user file of a RADIUS agent is named after its `rad_id`; one no agent
// has any more goes.
void prune_radius_user_files(WorkCopy& work) {
  for (const std::string& name : dir_names(kConfigDir)) {
    if (name.find(kRadiusUsersMark) == std::string::npos) continue;
    const size_t digit = name.find_first_of("0123456789");
    if (digit == std::string::npos) continue;
    const unsigned long id = std::strtoul(name.c_str() + digit, nullptr, 10);
    const bool used = std::any_of(work.begin(), work.end(), [id](const Entity& e) {
      return e.type == ENT_RADIUS && !entity_is_set(&e) && e.u.auth_radius.rad_id == id;
    });
    if (!used) remove_in(kConfigDir, name);
  }
}

bool same_pipe(const Entity& a, const Entity& b) {
  const auto &p = a.u.pipe, &q = b.u.pipe;
  return p.pipe_nr == q.pipe_nr && p.banda == q.banda && p.queue_size == q.queue_size && p.queue_unit == q.queue_unit &&
         p.banda_volta == q.banda_volta && std::memcmp(p.diffserv_dscp, q.diffserv_dscp, sizeof p.diffserv_dscp) == 0;
}

bool is_shaper(const Entity& e) { return !entity_is_set(&e) && (e.type == ENT_PIPE || e.type == ENT_COUNTER); }

// Whether the kernel's view of pipe or counter `before` must change to
// `after` (null: gone).  The queue unit means nothing without a queue size.
bool changed(const Entity& before, Entity* after) {
  if (after == nullptr || after->type != before.type || entity_is_set(after)) return true;
  if (before.type == ENT_COUNTER) return before.u.counter.counter_nr != after->u.counter.counter_nr;
  if (after->u.pipe.queue_size == 0) after->u.pipe.queue_unit = 0;
  return !same_pipe(before, *after);
}

void sync_kernel(const OldTable& old, WorkCopy& work, bool kernel_ok) {
  if (kernel_ok && fw_init() != 0) kernel_ok = false;
  for (int i = 0; kernel_ok && i < old.count; i++) {
    const Entity& before = old.ents[i];
    if (!is_shaper(before) || !changed(before, fw_procura_entity_bin(work.data(), work.sorted_count(), before.name)))
      continue;
    const bool pipe = before.type == ENT_PIPE;
    const vku32 at = static_cast<vku32>(pipe ? before.u.pipe.pipe_nr : before.u.counter.counter_nr);
    if (fw_remove_tabela(pipe ? kPipeTable : kCounterTable, at) != 0) kernel_ok = false;
  }
  for (Entity& e : work) {
    if (!kernel_ok) break;
    if (!is_shaper(e)) continue;
    const Entity* before = fw_procura_entity_bin(old.ents, old.count, e.name);
    if (before != nullptr && !changed(*before, &e)) continue;
    const int rc =
        e.type == ENT_PIPE ? fw_envia_pipe_ent(&e) : fw_envia_counter(static_cast<vku32>(e.u.counter.counter_nr));
    if (rc != 0) kernel_ok = false;
  }
}

void signal_readers() {
  const std::string personad = vk_pid_file_path("fwpersonad");
  for (int sig : {SIGHUP, SIGUSR1, SIGIO}) send_signal(personad.c_str(), sig);
  send_signal(vk_pid_file_path("fwlearnd").c_str(), SIGUSR2);
  send_signal(vk_pid_file_path("fwallowd").c_str(), SIGHUP);
  send_signal(vk_pid_file_path("fwsitefilterd").c_str(), SIGHUP);
  send_signal(vk_pid_file_path("fwwebproxd").c_str(), SIGHUP);
  send_signal(vk_pid_file_path("fwwebproxd").c_str(), SIGUSR2);
  send_signal(vk_pid_file_path("fwresolvd").c_str(), SIGUSR1);
}

}  // namespace

int fw_grava_entity_ex(Entity* table, int count, int lockNum, int kernelOk) {
  if (count < 0 || (count > 0 && table == nullptr)) return 1;
  if (count > 0) std::stable_sort(table, table + count, name_less);
  const OldTable old;
  WorkCopy work(table, count);
  if (!work.ok(count)) return 1;

  if (fw_save_entity_pat_search(work.data(), work.count(), kernelOk) != 0) return 1;
  for (Entity& e : work) {
    if (e.type != ENT_CA || entity_is_set(&e)) continue;
    // A CA that fails its tests is saved all the same, with no file.
    fw_x509_add_ca(e.u.ca.cert, e.u.ca.certlen, e.u.ca.cert_file, static_cast<vku32>(lockNum), work.data(),
                   work.count());
  }
  if (kernelOk) {
    work.drop_internal_lists();
    for (int i = 0; i < old.count; i++) {
      const Entity& e = old.ents[i];
      if (e.type == ENT_SSL_CERT_NAMES && e.flags == ENT_FLAG_INTERNAL && !work.add(e)) return 1;
    }
  }
  if (!save_file(work)) return 1;

  prune_ca_files(work);
  prune_radius_user_files(work);
  sync_kernel(old, work, kernelOk != 0);
  if (confl_conf_changed_ex(CONFL_ENTITY, static_cast<vku32>(lockNum), -1) != 0) return 2;
  signal_readers();
  strongswan_reload_certificates();  // its failure is the IPsec daemon's to report
  return 0;
}

int fw_grava_entity(Entity* table, int count, int lockNum) { return fw_grava_entity_ex(table, count, lockNum, 1); }
