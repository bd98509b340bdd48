/*
 * Stores the balanced links, their policies and the probe parameters, and carries them to the
 * kernel, the routing table and the fwuplinkd daemon. Saving links removes the old probe routes,
 * replaces both link files under backup, adds the new routes and signals the daemon, in that
 * order. For the kernel, the links of a policy split 256 response bits by weight, and
 * FwblMaskState carries the next free bit and the rounding remainder from link to link. Many error
 * codes are a helper's code moved down by a base such as 100 or 200, which tells the failing step.
 */
#include "modules/ballink/clfwballink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "records/filters/ballink_doc.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"
#include "store/kernel/fwclcarg.h"
#include "store/vktcpip/vktcpipifc.h"

int clfwballink_load_conf(BalLink** bls, int* n_bls) {
  if (bls == nullptr || n_bls == nullptr) return -2;
  *bls = nullptr;
  *n_bls = 0;
  char* text = nullptr;
  int len = 0;
  // Any load failure reads as an empty configuration and gives 0; -7 is left for a text that does
  // not unpack.
  if (load_gz_file(vk_root_path(kBalLinkFile).c_str(), &text, &len) != 0) return 0;
  const int rc = len > 0 ? desempacota_ballink(text, len, bls, n_bls) : 0;
  // Text from load_gz_file goes back through std::free, while text from the packers goes back
  // through RecDoc::_xmlFree. The two must not be mixed.
  std::free(text);
  return rc == 0 ? 0 : -7;
}

namespace {

constexpr int kTableLinks = 35;
// The size of the whole response mask, so `resp_mask` has to hold at least 256 / 8 = 32 bytes.
constexpr int kMaskBits = 256;

// Shared by all the forms without a state argument, with no lock here. Concurrent callers need the
// _in forms, each with a state of its own.
FwblMaskState g_mask_state;

bool in_policy(const fw_ballink_envio& k, const group_policies& p) {
  return std::strncmp(k.policy, p.name, sizeof k.policy) == 0;
}

}  // namespace

int fwblmsk_calculate_total_weight(const group_policies* pol) {
  int total = 0;
  if (pol == nullptr) return 0;
  for (const links_weights* m = pol->links.first; m != nullptr; m = m->next) total += m->weight;
  return total;
}

// The share of a link in its policy, from 0 to 1: weight 1 of 4 gives 0.25. A zero total gives 0
// and avoids the division, and a negative argument gives -2.
double fwblmsk_calculate_weight_percentage(int peso, int total) {
  if (peso < 0 || total < 0) return -2;
  if (total == 0) return 0;
  const double share = static_cast<double>(peso) / total;
  return share > 1 ? 1 : share;
}

// Rounds while carrying the error forward, so the counts of a policy add up to the whole mask.
// Three equal links from remainder 0 want 85.33 bits each: the first gets 85 and leaves 0.33, the
// second reaches 0.67, gets 86 and leaves -0.33, the third gets 85, in total 256.
int fwblmsk_get_mask_n_bits_in(FwblMaskState* st, double percent) {
  const double bits = kMaskBits * percent;
  const int whole = static_cast<int>(bits);
  const double sum = st->remainder + (bits - whole);
  // Exactly 0.5 is rounded down and carried on, which keeps the remainder between -0.5 and 0.5.
  if (sum > 0.5) {
    st->remainder = sum - 1;
    return whole + 1;
  }
  st->remainder = sum;
  return whole;
}
int fwblmsk_get_mask_n_bits(double percent) { return fwblmsk_get_mask_n_bits_in(&g_mask_state, percent); }

void fwblmsk_set_mask_bits_in(FwblMaskState* st, fw_ballink_envio* kern_lk, int n_bits) {
  std::memset(kern_lk->resp_mask, 0, sizeof kern_lk->resp_mask);
  // Continues where the previous link stopped, so the links of one policy never share a bit, and
  // stops at bit 256. The low bit of a byte comes first: bit 10 is value 4 in byte 1.
  for (int i = 0; i < n_bits && st->next_bit < kMaskBits; i++, st->next_bit++)
    kern_lk->resp_mask[st->next_bit / 8] |= static_cast<vku8>(1u << (st->next_bit % 8));
}
void fwblmsk_set_mask_bits(fw_ballink_envio* kern_lk, int n_bits) {
  fwblmsk_set_mask_bits_in(&g_mask_state, kern_lk, n_bits);
}

int fwblmsk_calculate_one_pol_in(FwblMaskState* st, const group_policies* policies, fw_ballink_envio* kern_lk,
                                 int n_links) {
  if (policies == nullptr) return -2;
  const int total = fwblmsk_calculate_total_weight(policies);
  int rc = 0;
  for (int i = 0; i < n_links && kern_lk != nullptr && rc == 0; i++) {
    // The array holds the links of all policies; those of others are passed over and take no bits.
    if (!in_policy(kern_lk[i], *policies)) continue;
    // The weight is stored unsigned. The cast brings a negative one back, so that it is refused
    // and not taken as a huge share.
    const double share = fwblmsk_calculate_weight_percentage(static_cast<vki32>(kern_lk[i].peso), total);
    if (share < 0) {
      rc = -2;
      break;
    }
    fwblmsk_set_mask_bits_in(st, &kern_lk[i], fwblmsk_get_mask_n_bits_in(st, share));
  }
  // The next policy starts again at bit 0, also after an error, which is why the loop breaks
  // instead of returning. The remainder is not reset.
  st->next_bit = 0;
  return rc;
}
int fwblmsk_calculate_one_pol(const group_policies* policies, fw_ballink_envio* kern_lk, int n_links) {
  return fwblmsk_calculate_one_pol_in(&g_mask_state, policies, kern_lk, n_links);
}

int clfwballink_update_links_kernel(const group_policies* pols, int n_pol, const BalLink* bls, int n_bls) {
  return clfwballink_update_links_kernel_in(&g_mask_state, pols, n_pol, bls, n_bls);
}

int clfwballink_update_links_kernel_in(FwblMaskState* st, const group_policies* pols, int n_pol, const BalLink* bls,
                                       int n_bls) {
  // The table is emptied first, so a failure further on leaves it empty or partly filled until the
  // next successful call.
  if (fw_flush_tabela(kTableLinks) != 0) return -20;
  BalLinkEasy* easy = nullptr;
  int n = 0;
  if (const int c = link_2_easylink(&easy, &n, bls, n_bls); c != 0) return c - 100;
  std::vector<fw_ballink_envio> kern;
  try {
    kern.resize(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    clfwballink_free_easy(&easy, &n);
    return -10;
  }
  // The kernel record has no link name, so the names are kept beside it. Both vectors must keep
  // the same order, as one index serves both.
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) {
    fw_ballink_envio& k = kern[static_cast<size_t>(i)];
    k = fw_ballink_envio{};
    k.ip_check[0] = easy[i].lke_ip_check_1;
    k.ip_check[1] = easy[i].lke_ip_check_2;
    k.ip_check[2] = easy[i].lke_ip_check_3;
    k.subnet_ip = easy[i].lke_subnet_ip;
    k.subnet_mask = easy[i].lke_subnet_mask;
    k.type = static_cast<vku32>(easy[i].type);
    // The weight of a link that no policy names; its mask stays zero.
    k.peso = 1;
    names.emplace_back(easy[i].lke_name, strnlen(easy[i].lke_name, sizeof easy[i].lke_name));
  }
  clfwballink_free_easy(&easy, &n);
  const int count = static_cast<int>(kern.size());
  // One record per link is reused for all policies. A link in two of them is filled, masked and
  // sent for the first before the second overwrites it, so the sending has to stay inside this
  // loop.
  for (int p = 0; p < n_pol && pols != nullptr; p++) {
    const group_policies& pol = pols[p];
    for (int i = 0; i < count; i++) {
      for (const links_weights* m = pol.links.first; m != nullptr; m = m->next) {
        if (std::strncmp(names[static_cast<size_t>(i)].c_str(), m->link_name, sizeof m->link_name) != 0) continue;
        fw_ballink_envio& k = kern[static_cast<size_t>(i)];
        std::memcpy(k.policy, pol.name, sizeof k.policy);
        k.policy[sizeof k.policy - 1] = 0;
        k.peso = static_cast<vku32>(m->weight);
        // If a policy names a link twice, the first entry's weight counts.
        break;
      }
    }
    fwblmsk_calculate_one_pol_in(st, &pol, kern.data(), count);
    for (const fw_ballink_envio& k : kern)
      if (in_policy(k, pol) && fw_envia_ballink(&k) != 0) return -21;
  }
  // Last come the links that no policy claimed, known by their empty policy name.
  for (const fw_ballink_envio& k : kern)
    if (k.policy[0] == 0 && fw_envia_ballink(&k) != 0) return -21;
  return 0;
}

namespace {

// Serves as the host mask of the probe routes and also, like 0, as a probe address that counts as
// not set.
constexpr vku32 kAllOnes = 0xffffffffu;

struct FilePair {
  const char* file;
  const char* backup;
};
constexpr FilePair kBackups[] = {{kBalLinkFile, kBalLinkBackup}, {kBalLinkEasyFile, kBalLinkEasyBackup}};

bool probe_usable(vku32 probe) { return probe != 0 && probe != kAllOnes; }

// Copies a file to its backup name with the file's mode.  A file that does
// not exist has no backup, and no older backup may stand in for it: a
// restore then removes the file, as it should.
int back_up(const FilePair& p) {
  const std::string file = vk_root_path(p.file);
  const std::string backup = vk_root_path(p.backup);
  // Clearing the name is also what lets the O_EXCL below succeed when an earlier run left a backup
  // behind.
  unlink(backup.c_str());
  const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno == ENOENT ? 0 : -401;
  struct stat st {};
  int rc = fstat(in, &st) == 0 ? 0 : -401;
  const int out = rc == 0 ? open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
  // fchmod is not subject to the umask, so the backup gets the file's exact mode, and a restore by
  // rename brings it back.
  if (rc == 0 && (out < 0 || fchmod(out, st.st_mode & 07777) != 0)) rc = -402;
  char buf[8192];
  while (rc == 0) {
    const ssize_t got = read(in, buf, sizeof buf);
    if (got == 0) break;
    if (got < 0 || !vk_write_all(out, buf, static_cast<size_t>(got))) rc = -403;
  }
  // A write error may show up only at close, so its result counts, without hiding an earlier code.
  if (out >= 0 && close(out) != 0 && rc == 0) rc = -403;
  close(in);
  // A partial backup must not remain, or a restore would put it in place of the file.
  if (rc != 0) unlink(backup.c_str());
  return rc;
}

void restore_all() {
  for (const FilePair& p : kBackups) {
    const std::string file = vk_root_path(p.file);
    // Removed before the rename: where no backup exists the rename fails and the file stays
    // absent, as it was before the save.
    unlink(file.c_str());
    rename(vk_root_path(p.backup).c_str(), file.c_str());
  }
}

void drop_backups() {
  for (const FilePair& p : kBackups) unlink(vk_root_path(p.backup).c_str());
}

int write_named(const BalLink* bls, int n_bls, int lockNum) {
  const std::string path = vk_root_path(kBalLinkFile);
  // No links means no file, and one that is already missing counts as success.
  if (n_bls <= 0) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -4;
  char* text = nullptr;
  int len = 0;
  if (empacota_ballink(&text, &len, bls, n_bls) != 0 || text == nullptr) {
    RecDoc::_xmlFree(text);
    return -3;
  }
  const int saved = save_gz_file(path.c_str(), vk_root_path(kBalLinkTemp).c_str(), 0640, text, len);
  RecDoc::_xmlFree(text);
  if (saved != 0) return -4;
  // By now the new file is in place; on -5 the caller's restore_all brings the old one back.
  return confl_conf_changed_ex(CONFL_BALLINK, static_cast<vku32>(lockNum), -1) == 0 ? 0 : -5;
}

int write_resolved(const BalLink* bls, int n_bls) {
  BalLinkEasy* easy = nullptr;
  int n = 0;
  int rc = link_2_easylink(&easy, &n, bls, n_bls);
  if (rc == 0) rc = clfwballink_save_easy_conf_to_xml(easy, n);
  clfwballink_free_easy(&easy, &n);
  return rc;
}

// Works from the resolved file on disk, so it must run before write_resolved replaces it. Results
// of the deletions are not looked at, because clfwballink_update_routes adds no route for some
// probes and there may be nothing to delete.
void remove_old_routes() {
  BalLinkEasy* old = nullptr;
  int n = 0;
  if (clfwballink_load_easy_conf_with_update(&old, &n, 0) == 0) {
    for (int i = 0; i < n; i++) {
      vktcpip_del_rt4(old[i].lke_ip_check_1, kAllOnes, old[i].lke_gw);
      for (const vku32 probe : {old[i].lke_ip_check_2, old[i].lke_ip_check_3})
        if (probe_usable(probe)) vktcpip_del_rt4(probe, kAllOnes, old[i].lke_gw);
    }
  }
  clfwballink_free_easy(&old, &n);
}

// Saves a document through its temporary file: the packer's code, or the
// save's.
template <typename Pack>
int save_doc(const char* file, const char* temp, Pack pack) {
  char* text = nullptr;
  int len = 0;
  if (const int rc = pack(&text, &len); rc != 0) {
    RecDoc::_xmlFree(text);
    return rc;
  }
  const int saved = save_gz_file(vk_root_path(file).c_str(), vk_root_path(temp).c_str(), 0640, text, len);
  RecDoc::_xmlFree(text);
  return saved;
}

}  // namespace

int clfwballink_update_routes(const BalLink* bls, int n_bls) {
  BalLinkEasy* easy = nullptr;
  int n = 0;
  if (const int c = link_2_easylink(&easy, &n, bls, n_bls); c != 0) return c - 100;
  int rc = 0;
  for (int i = 0; i < n && rc == 0; i++) {
    const BalLinkEasy& l = easy[i];
    // The first probe address is required; the second and third are optional and simply skipped
    // when not set.
    if (!probe_usable(l.lke_ip_check_1)) {
      rc = -5;
      break;
    }
    for (const vku32 probe : {l.lke_ip_check_1, l.lke_ip_check_2, l.lke_ip_check_3}) {
      if (!probe_usable(probe)) continue;
      const bool outside = ((probe ^ l.lke_gw) & l.lke_subnet_mask) != 0;
      if (!outside && l.type == 0) continue;
      if (const int e = vktcpip_add_rt4(probe, kAllOnes, l.lke_gw, 0); e != 0) {
        rc = e - 10;
        break;
      }
    }
  }
  clfwballink_free_easy(&easy, &n);
  return rc;
}

int avisa_uplinkd(int signal) {
  const std::string pidfile = vk_pid_file_path("fwuplinkd");
  pid_t pid = 0;
  // Without a readable pid file there is no daemon to tell, and that counts as success.
  if (vk_read_pid_file(pidfile.c_str(), &pid) != 0) return 0;
  return send_signal_to(pidfile.c_str(), signal, "fwuplinkd");
}

int clfwballink_save_conf(const BalLink* bls, int n_bls, int opt, int lockNum) {
  if (opt < 0 || opt > 7) return -1;
  // A bad count or a null array is taken as no links, which clears the stored configuration
  // instead of failing.
  if (n_bls < 0 || (n_bls > 0 && bls == nullptr)) n_bls = 0;
  // Done whatever `opt` says, and before any file changes, while the old addresses can still be
  // read.
  remove_old_routes();
  if ((opt & BALLINK_KEEP_FILES) == 0) {
    for (const FilePair& p : kBackups) {
      if (const int rc = back_up(p); rc != 0) {
        drop_backups();
        return rc;
      }
    }
    if (const int rc = write_named(bls, n_bls, lockNum); rc != 0) {
      restore_all();
      // The refresh reloads the restored files and puts back the routes removed above. With a
      // successful refresh, a -4 from write_named comes out as -104.
      return rc + clfwballink_refresh() - 100;
    }
    if (const int rc = write_resolved(bls, n_bls); rc != 0) {
      restore_all();
      return rc + clfwballink_refresh() - 300;
    }
    drop_backups();
  }
  if ((opt & BALLINK_NO_ROUTES) == 0) {
    // A -5 becomes -205. The new files stay in that case, and the daemon is not signalled.
    if (const int r = clfwballink_update_routes(bls, n_bls); r < 0) return r - 200;
  }
  if ((opt & BALLINK_NO_SIGNAL) == 0) avisa_uplinkd(SIGHUP);
  return 0;
}

int clfwballink_refresh() {
  BalLink* bls = nullptr;
  int n = 0;
  if (const int c = clfwballink_load_conf(&bls, &n); c != 0) return c - 100;
  // Keeping the files skips the branch that calls clfwballink_refresh, so the two cannot call each
  // other without end. A -205 from here leaves as -405.
  const int a = clfwballink_save_conf(bls, n, BALLINK_KEEP_FILES, 0);
  freeBallink(bls, n);
  return a != 0 ? a - 200 : 0;
}

int clfwballink_load_policies(group_policies** policies_conf, int* n_policies) {
  if (policies_conf == nullptr || n_policies == nullptr) return -2;
  *policies_conf = nullptr;
  *n_policies = 0;
  char* text = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(kBalPoliciesFile).c_str(), &text, &len);
  // The loader's -1 means no policies; its other codes go to the caller, unlike in
  // clfwballink_load_conf.
  if (rc == -1) return 0;
  if (rc != 0) return rc;
  const int u = len > 0 ? desempacota_balpolicies(text, len, policies_conf, n_policies) : 0;
  std::free(text);
  return u;
}

// Stores and records the policies only; the kernel sees them at the next
// clfwballink_update_links_kernel.
int clfwballink_save_policies(const group_policies* policies_conf, int n_policies, int lockNum) {
  const int rc = save_doc(kBalPoliciesFile, kBalPoliciesTemp,
                          [&](char** t, int* l) { return empacota_balpolicies(t, l, policies_conf, n_policies); });
  if (rc != 0) return rc;
  return confl_conf_changed_ex(CONFL_BALLINK_POLICIES, static_cast<vku32>(lockNum), -1);
}

int clfwballink_load_probe_param(probe_parameters* probe_config) {
  if (probe_config == nullptr) return -2;
  *probe_config = probe_parameters{5, 3, 3, 5};
  char* text = nullptr;
  int len = 0;
  // The defaults are already set, so a file that cannot be loaded gives 0 with those values.
  if (load_gz_file(vk_root_path(kBalProbeFile).c_str(), &text, &len) != 0) return 0;
  const int rc = desempacota_ballink_probe_param(text, len, probe_config);
  std::free(text);
  return rc;
}

int clfwballink_save_probe_param(const probe_parameters* probe_config, int lockNum) {
  const int rc = save_doc(kBalProbeFile, kBalProbeTemp,
                          [&](char** t, int* l) { return empacota_ballink_probe_param(t, l, probe_config); });
  if (rc != 0) return rc;
  // Probe parameters are announced with SIGALRM, links with SIGHUP. The signal goes out before the
  // change is recorded, so a refused record does not hold it back.
  avisa_uplinkd(SIGALRM);
  return confl_conf_changed_ex(CONFL_BALLINK_PROBE, static_cast<vku32>(lockNum), -1);
}
