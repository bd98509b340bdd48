// The files of the application filter and the IDS: rule lists, groups,
// classifications, the administrator's filters, the download status and the
// application-filter document.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "modules/bpf/clfwbpf.h"
#include "modules/bpf/clfwbpf_util.h"
#include "records/engine/recdoc.h"
#include "records/filters/clfwbpf_doc.h"
#include "records/filters/sigmatch_doc.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/kernel/fwclcarg.h"

namespace {

constexpr int kNotPacked = -11;
constexpr int kNotRecorded = -4;

// Where one stored document lives, the temporary path handed to the save, and whether its
// ownership is set afterwards.
struct FileOf {
  const char* file;
  const char* temp;
  bool owner;  // root:daemon
};

constexpr FileOf kRules{CLFWBPF_RULES_FILE, CLFWBPF_RULES_TEMP, true};
constexpr FileOf kIdsRules{CLFWBPF_IDS_RULES_FILE, CLFWBPF_IDS_RULES_TEMP, true};
constexpr FileOf kIdsFilters{CLFWBPF_IDS_FILTERS_FILE, CLFWBPF_IDS_FILTERS_TEMP, true};
constexpr FileOf kGroups{CLFWBPF_GROUPS_FILE, CLFWBPF_GROUPS_TEMP, false};
constexpr FileOf kIdsGroups{CLFWBPF_IDS_GROUPS_FILE, CLFWBPF_IDS_GROUPS_TEMP, false};
constexpr FileOf kIdsClasses{CLFWBPF_IDS_CLASSES_FILE, CLFWBPF_IDS_CLASSES_TEMP, false};
constexpr FileOf kStatus{CLFWBPF_STATUS_FILE, CLFWBPF_STATUS_TEMP, true};

// Packs with `pack` (failure: `not_packed`) and saves the container: 0 or
// the save's code.
template <typename Pack>
int pack_and_save(const FileOf& f, Pack pack, int not_packed = kNotPacked) {
  // Packing that reports success but yields no text counts as a failure too, so nothing is saved
  // over the stored file. The text belongs to the XML library's allocator and goes back through
  // _xmlFree, unlike loaded text, which is released with free().
  char* text = nullptr;
  int len = 0;
  if (pack(&text, &len) != 0 || text == nullptr) {
    RecDoc::_xmlFree(text);
    return not_packed;
  }
  const std::string path = vk_root_path(f.file);
  const int saved = save_gz_file(path.c_str(), vk_root_path(f.temp).c_str(), 0640, text, len);
  RecDoc::_xmlFree(text);
  if (saved != 0) return saved;
  if (f.owner) fw_chown(path.c_str(), "root", "daemon");
  return 0;
}

using Text = std::unique_ptr<char, decltype(&std::free)>;

// The container's document: 0; 1 no file (when `missing_ok`); else
// load_gz_file's code.
int load_text(const FileOf& f, Text* text, int* len, bool missing_ok) {
  char* raw = nullptr;
  const int r = load_gz_file(vk_root_path(f.file).c_str(), &raw, len);
  // errno is kept before anything else runs, because releasing or resetting the buffer may change
  // it and it alone tells a missing file from another failure that also returns -1.
  const int err = errno;
  text->reset(raw);
  if (r == -1 && err == ENOENT && missing_ok) return 1;
  return r;
}

// Loads a document that may be missing (then 0 and nothing read) with
// `unpack`: its failure is -11.
template <typename Unpack>
int load_optional(const FileOf& f, Unpack unpack) {
  Text text(nullptr, &std::free);
  int len = 0;
  const int r = load_text(f, &text, &len, true);
  // `unpack` is not called for a missing file, so the caller's outputs stay as they were. That is
  // why the callers clear them before coming here.
  if (r == 1) return 0;
  if (r != 0) return r;
  return unpack(text.get(), len) == 0 ? 0 : kNotPacked;
}

// Groups and classifications report a missing file and the reader's own code.
template <typename Unpack>
int load_required(const FileOf& f, Unpack unpack) {
  // When the load fails, `unpack` never runs and the caller's array pointer and count are left
  // untouched; they mean something only after a 0.
  Text text(nullptr, &std::free);
  int len = 0;
  const int r = load_text(f, &text, &len, false);
  return r != 0 ? r : unpack(text.get(), len);
}

void signal_daemon(const char* daemon, int sig) { send_signal(vk_pid_file_path(daemon).c_str(), sig); }

int record_change(ConfLTag tag, int lockNum) {
  return confl_conf_changed_ex(tag, static_cast<vku32>(lockNum), -1) == 0 ? 0 : kNotRecorded;
}

// The IDS rules' pairs to table 44: each source with each destination.
int send_ids_rule(const clfwbpf_ids_rule& r, const Entity* ents, int n_ents) {
  // Both sides are expanded before the first send, so a bad name stops the rule with none of its
  // pairs in the table. The offset tells the side: -2 from the expander returns -52 for sources
  // and -54 for destinations.
  std::vector<clfwbpf_net> src, dst;
  int c = clfwbpf_expand_nets(r.src_ents, ents, n_ents, &src, false);
  if (c == CLFWBPF_NOT_ADDRESS) return CLFWBPF_NOT_ADDRESS - 100;
  if (c != 0) return c - 50;
  c = clfwbpf_expand_nets(r.dst_ents, ents, n_ents, &dst, false);
  if (c == CLFWBPF_NOT_ADDRESS) return CLFWBPF_NOT_ADDRESS - 100;
  if (c != 0) return c - 52;
  // Two sources and three destinations make six pairs, sent source by source. An empty side sends
  // nothing and still gives 0. A refused send stops at once and leaves the earlier pairs in the
  // table.
  for (const clfwbpf_net& s : src)
    for (const clfwbpf_net& d : dst)
      if (const int sent = clfwbpf_send_pair(s, d, 0, CLFWBPF_IDS_TABLE); sent != 0) return sent - 100;
  return 0;
}

template <typename T>
void protect(T* flts, int n_flts) {
  // Works in place on the caller's array, so the patterns cannot be got back from it afterwards.
  // The number of operations is kept; only their contents are overwritten. A null array or null
  // operations are passed over.
  for (int i = 0; flts != nullptr && i < n_flts; ++i) {
    T& f = flts[i];
    if (f.id >= CLFWBPF_USER_FILTER_ID) continue;
    for (int k = 0; f.ops != nullptr && k < f.n_ops; ++k) {
      std::memset(f.ops[k].data, 'Z', sizeof f.ops[k].data);
      f.ops[k].data_len = 0;
      f.ops[k].depth = 0;
      f.ops[k].offset = 0;
    }
    f.flags |= CLFWBPF_FLAG_PROTECTED;
  }
}

}  // namespace

// ---- rule lists

int clfwbpf_load_rules(clfwbpf_rule** p_r) {
  // The output is cleared before loading, so a missing file hands back an empty list and not a
  // stale pointer.
  if (p_r == nullptr) return -1;
  *p_r = nullptr;
  return load_optional(kRules, [p_r](const char* t, int l) { return desempacota_app_rules(t, l, p_r); });
}

int clfwbpf_load_ids_rules(clfwbpf_ids_rule** p_r) {
  if (p_r == nullptr) return -1;
  *p_r = nullptr;
  return load_optional(kIdsRules, [p_r](const char* t, int l) { return desempacota_ids_rules(t, l, p_r); });
}

int __clfwbpf_save_rules(const clfwbpf_rule* r, int salva, int lockNum, int send_signal_to_daemon) {
  // Without `salva` the file, the daemons and the change record are left alone and only the kernel
  // table is rebuilt from the given list.
  if (salva) {
    const int saved = pack_and_save(kRules, [r](char** t, int* l) { return empacota_app_rules(t, l, r); });
    if (saved != 0) return saved;
    // Signalled only after the save succeeded, so a daemon that answers by reading the file finds
    // the new rules there.
    if (send_signal_to_daemon) {
      signal_daemon("fwsigmatchd", SIGHUP);
      signal_daemon("fwwebproxd", SIGTSTP);
    }
    // Failing here returns before the kernel is touched: the new file is already stored while
    // table 39 still holds the previous pairs.
    if (record_change(CONFL_APP_RULES, lockNum) != 0) return kNotRecorded;
  }
  fw_init();  // a closed device makes the flush fail
  // The table is emptied first so that the pairs sent below replace the old ones instead of adding
  // to them.
  if (fw_flush_tabela(CLFWBPF_APP_TABLE) != 0) return -5;
  ClfwbpfEntities ents;
  if (!ents.load()) return -6;
  return clfwbpf_envia_rules(r, 0, ents.ents, ents.n);
}

int clfwbpf_save_rules(const clfwbpf_rule* r, int salva, int lockNum) {
  return __clfwbpf_save_rules(r, salva, lockNum, 1);
}

int __clfwbpf_save_ids_rules(const clfwbpf_ids_rule* r, int salva, int lockNum, int send_signal) {
  if (salva) {
    const int saved = pack_and_save(kIdsRules, [r](char** t, int* l) { return empacota_ids_rules(t, l, r); });
    if (saved != 0) return saved;
    if (send_signal) signal_daemon("fwsigmatchd", SIGUSR2);
    if (record_change(CONFL_IDS_RULES, lockNum) != 0) return kNotRecorded;
  }
  // Loaded before the flush, so a failure with -10 leaves the previous pairs in table 44.
  ClfwbpfEntities ents;
  if (!ents.load()) return -10;
  fw_init();
  if (fw_flush_tabela(CLFWBPF_IDS_TABLE) != 0) return -1;
  // Rules are sent in list order and the first failure ends the loop, leaving the pairs of earlier
  // rules loaded. A null list leaves the table empty.
  for (const clfwbpf_ids_rule* x = r; x != nullptr; x = x->next) {
    if (!x->enabled) continue;
    if (const int sent = send_ids_rule(*x, ents.ents, ents.n); sent != 0) return sent;
  }
  return 0;
}

int clfwbpf_save_ids_rules(const clfwbpf_ids_rule* r, int salva, int lockNum) {
  return __clfwbpf_save_ids_rules(r, salva, lockNum, 1);
}

// ---- groups and classifications

int clfwbpf_load_filters_groups(clfwbpf_group** groups, int* n) {
  return load_required(kGroups, [=](const char* t, int l) { return desempacota_bpf_groups(t, l, groups, n); });
}

// Saving groups or classifications only writes the file: no daemon is signalled, no change is
// recorded and the ownership is not set. Both group files use the same packer and differ only in
// their paths.
int clfwbpf_save_filters_groups(const clfwbpf_group* groups, int n) {
  return pack_and_save(kGroups, [=](char** t, int* l) { return empacota_bpf_groups(t, l, groups, n); });
}

int clfwbpf_load_ids_filters_groups(clfwbpf_group** groups, int* n) {
  return load_required(kIdsGroups, [=](const char* t, int l) { return desempacota_bpf_groups(t, l, groups, n); });
}

int clfwbpf_save_ids_filters_groups(const clfwbpf_group* groups, int n) {
  return pack_and_save(kIdsGroups, [=](char** t, int* l) { return empacota_bpf_groups(t, l, groups, n); });
}

int clfwbpf_load_ids_filters_classifications(clfwbpf_ids_classification** classes, int* n) {
  return load_required(kIdsClasses,
                       [=](const char* t, int l) { return desempacota_ids_classifications(t, l, classes, n); });
}

int clfwbpf_save_ids_filters_classifications(const clfwbpf_ids_classification* classes, int n) {
  return pack_and_save(kIdsClasses, [=](char** t, int* l) { return empacota_ids_classifications(t, l, classes, n); });
}

// ---- the administrator's IDS filters

int clfwbpf_load_ids_user_filters(clfwbpf_ids_filter** p_flts, int* p_n_flts) {
  if (p_flts == nullptr || p_n_flts == nullptr) return -1;
  *p_flts = nullptr;
  *p_n_flts = 0;
  return load_optional(kIdsFilters,
                       [=](const char* t, int l) { return desempacota_ids_filters(t, l, p_flts, p_n_flts); });
}

// The caller may pass built-in and own filters mixed; only the administrator's are stored. If
// there are none among them, the stored list is replaced by an empty one. The caller's array is
// neither reordered nor released.
int clfwbpf_save_ids_filters(const clfwbpf_ids_filter* flts, int n_flts, int lockNum) {
  constexpr int kNotCopied = -12;
  if (n_flts < 0 || (n_flts > 0 && flts == nullptr)) return kNotCopied;
  std::vector<clfwbpf_ids_filter> own;
  try {
    // Shallow copies: the packer only reads the operations.
    own.assign(flts, flts + n_flts);
  } catch (const std::bad_alloc&) {
    return kNotCopied;
  }
  // Sorting by id puts the built-in filters in front, so one erase up to the first administrator's
  // id removes them all. With U as that lower bound, ids 5, U+2, 7, U sort to 5, 7, U, U+2 and
  // leave U, U+2. Being stable, the sort keeps filters with equal ids in their given order.
  std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  own.erase(own.begin(),
            std::find_if(own.begin(), own.end(), [](const auto& f) { return f.id >= CLFWBPF_USER_FILTER_ID; }));
  const int n = static_cast<int>(own.size());
  const int saved = pack_and_save(
      kIdsFilters, [&](char** t, int* l) { return empacota_ids_filters(t, l, own.data(), n); }, kNotCopied);
  // From here the file is already replaced, so -4 below means stored but not recorded.
  if (saved != 0) return saved;
  return record_change(CONFL_IDS_FILTER, lockNum);
}

void clfwbpf_protect_ids_filters(clfwbpf_ids_filter* flts, int n_flts) { protect(flts, n_flts); }

void clfwbpf_protect_filters(clfwbpf_filter* flts, int n_flts) { protect(flts, n_flts); }

// ---- the download status

int clfwbpf_set_download_status(const clfwbpf_download_status* st, int st_sock) {
  if (st == nullptr) return kNotPacked;
  const int saved = pack_and_save(kStatus, [st](char** t, int* l) { return empacota_bpf_download_status(t, l, st); });
  // The file comes first: a status that could not be saved is not committed to the cluster. A
  // negative socket means the local save is all that is wanted.
  if (saved != 0 || st_sock < 0) return saved;
  // The cluster gets the raw bytes of the record, not the packed document, so changing the
  // structure's layout changes what is committed.
  return confl_commit_st_perm(st_sock, st, sizeof *st, CONFL_ST_BPF_UPDATE_ST | CONFL_ST_NO_WAIT, 0, 0, 0, 0, getpid());
}

int clfwbpf_get_download_status(clfwbpf_download_status* st) {
  if (st == nullptr) return -1;
  // Cleared first because a missing file returns 0 without reading anything, and the caller must
  // then see an all-zero status.
  std::memset(st, 0, sizeof *st);
  return load_optional(kStatus, [st](const char* t, int l) { return desempacota_bpf_download_status(t, l, st); });
}

// ---- the application-filter document

int fw_write_app_filter(const char* buffer, int buffer_size, int locknum) {
  // A size of 0 is accepted, even with a null buffer, and stores an empty document.
  if (buffer_size < 0 || (buffer_size > 0 && buffer == nullptr)) return -1;
  const std::string path = vk_root_path(CLFWBPF_APP_FILTER_FILE);
  if (vk_save_file(path.c_str(), buffer, static_cast<size_t>(buffer_size), 0600, "root", "daemon") != 0) return -1;
  // Calls the recorder directly because a failure here is reported as -2, not as record_change's
  // -4. The new document is already in place by then.
  return confl_conf_changed_ex(CONFL_APP_FILTER_CONF, static_cast<vku32>(locknum), -1) == 0 ? 0 : -2;
}

int fw_read_app_filter(char** buffer, int* buffer_size) {
  if (buffer == nullptr || buffer_size == nullptr) return -1;
  *buffer = nullptr;
  *buffer_size = 0;
  const std::string path = vk_root_path(CLFWBPF_APP_FILTER_FILE);
  struct stat st;
  // Checked apart from the read so that a missing file counts as success with no buffer, while
  // other failures give -1.
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  char* raw = nullptr;
  size_t len = 0;
  if (read_all_file(path.c_str(), &raw, &len) != 0) return -1;
  // The length is handed back as an int, so a longer file is refused before the conversion and the
  // outputs stay empty.
  if (len > static_cast<size_t>(INT32_MAX)) {
    std::free(raw);
    return -1;
  }
  *buffer = raw;
  *buffer_size = static_cast<int>(len);
  return 0;
}
