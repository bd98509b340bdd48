/*
 * Stores certificate group records and lists the names of those that fit a user's subject. Loading
 * reads the whole file and parses it into an array the caller frees; the lookup by id does this on
 * each call and copies one record out. Saving writes the file, then logs the change, then signals
 * the daemons, so a failure at one step skips those after it.
 */
#include "store/rules/clfwpseudo.h"

#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/confl/clfwadminlog.h"
#include "store/rules/rulesave.h"

namespace {

constexpr size_t kMaxFileBytes = 64u << 20;

// N comes from the field itself; a text that fills its whole field loses its last character.
template <size_t N>
void terminate(char (&f)[N]) {
  f[N - 1] = '\0';
}

void terminate_all(fw_x509_group_ca* g) {
  terminate(g->nome);
  terminate(g->group.name);
  terminate(g->group.email);
  terminate(g->group.company);
  terminate(g->group.dep);
  terminate(g->group.city);
  terminate(g->group.state);
  terminate(g->group.country);
}

// An empty filter matches anything; texts are read within their fields.
template <size_t N>
bool field_matches(const char (&filter)[N], const char (&value)[N]) {
  const size_t fl = strnlen(filter, N), vl = strnlen(value, N);
  return fl == 0 || (fl == vl && strncasecmp(filter, value, fl) == 0);
}

// `f` is the stored record and `u` the user, and the order matters: an empty field in `f` matches
// anything, an empty one in `u` only an empty one in `f`. A record with no subject fields set
// matches every user with its id.
bool matches(const fw_x509_group& f, const fw_x509_group& u) {
  return f.id == u.id && field_matches(f.name, u.name) && field_matches(f.email, u.email) &&
         field_matches(f.company, u.company) && field_matches(f.dep, u.dep) && field_matches(f.city, u.city) &&
         field_matches(f.state, u.state) && field_matches(f.country, u.country);
}

}  // namespace

int clfw_parse_pseudo_groups(const void* data, size_t len, fw_x509_group_ca** groups, int* count) {
  *groups = nullptr;
  *count = 0;
  const size_t n = len / sizeof(fw_x509_group_ca);
  if (n == 0) return 0;
  auto* g = static_cast<fw_x509_group_ca*>(std::calloc(n, sizeof(fw_x509_group_ca)));
  if (g == nullptr) return 1;
  VkCursor c(data, len);
  for (size_t i = 0; i < n; i++) {
    c.get(&g[i]);
    terminate_all(&g[i]);
  }
  *groups = g;
  *count = static_cast<int>(n);
  return 0;
}

int fw_grava_pseudo_groups(const fw_x509_group_ca* groups, int count, int lockNum) {
  if (count < 0 || (groups == nullptr && count > 0)) return 1;
  // The file is the memory image of the array, so changing the layout of fw_x509_group_ca changes
  // the file format.
  const std::string_view data(reinterpret_cast<const char*>(groups), static_cast<size_t>(count) * sizeof *groups);
  if (clfw_save_table(kPseudoGroupFile, kPseudoGroupTemp, data, 0640, true) != 0) return 1;
  if (confl_conf_changed_ex(CONFL_PSEUD_GROUPS, static_cast<vku32>(lockNum), -1) != 0) return 2;
  for (const char* d : {"fwpersonad", "fwtokend", "fwtlsproxd"}) send_signal(vk_pid_file_path(d).c_str(), SIGUSR2);
  return 0;
}

int fw_carrega_pseudo_groups(fw_x509_group_ca** groups, int* count) {
  *groups = nullptr;
  *count = 0;
  std::string bytes;
  if (int rc = vk_read_bounded(vk_root_path(kPseudoGroupFile), kMaxFileBytes, &bytes); rc != 0)
    return rc == -1 && errno == ENOENT ? 0 : 1;
  return clfw_parse_pseudo_groups(bytes.data(), bytes.size(), groups, count);
}

int fw_carrega_pseudo_groups_by_id(fw_x509_group_ca* out, vku16 id) {
  std::memset(out, 0, sizeof *out);
  fw_x509_group_ca* g = nullptr;
  int n = 0;
  if (fw_carrega_pseudo_groups(&g, &n) != 0) return -1;
  int found = 0;
  for (int i = 0; i < n && !found; i++)
    if (g[i].group.id == id) {
      *out = g[i];
      found = 1;
    }
  std::free(g);
  return found;
}

int fw_get_pseudo_grupos(const fw_x509_group_ca* groups, int count, const fw_x509_group* user, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  size_t used = 0;
  for (int i = 0; i < count && groups != nullptr && user != nullptr; i++) {
    if (!matches(groups[i].group, *user)) continue;
    const size_t len = strnlen(groups[i].nome, sizeof groups[i].nome);
    // The two extra bytes are this name's zero and the zero of the closing empty name. With size 8
    // a 6-byte name just fits: used becomes 7 and the closing zero goes to buf[7]. This keeps used
    // below size, so the subtraction cannot wrap.
    if (len + 2 > size - used) break;
    std::memcpy(buf + used, groups[i].nome, len);
    buf[used + len] = '\0';
    used += len + 1;
  }
  // With no match, or with null groups or user, the result is just the empty name.
  buf[used] = '\0';
  return 0;
}
