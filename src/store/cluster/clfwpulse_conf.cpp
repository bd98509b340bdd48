// The heartbeat configuration file, its resolved form and the proxy-ARP
// entries of its virtual addresses.
#include "store/cluster/clfwpulse_conf.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/cluster/clfwclusterconf.h"
#include "store/cluster/clfwpulse_macs.h"
#include "store/cluster/fwadmind_op.h"
#include "store/cluster/fwneigh.h"
#include "store/conv/clfwconv.h"
#include "store/entity/clfwentity.h"
#include "store/vktcpip/vktcpipt.h"

namespace {

// Far above what 64 interfaces with their name lists take.
constexpr size_t kMaxConfBytes = 64u << 20;

// The text fields come from file bytes or from a caller's struct and may fill their whole size
// without a zero. Overwriting the last byte makes them valid C strings, at the cost of the last
// character of a text that used every byte.
template <size_t N>
void terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

// Frees the records and name lists when the scope ends, on early returns too. Setting `hd` to null
// disarms it, which is how clfwpulse_parse_conf passes ownership to its caller.
struct ConfGuard {
  HeartConfHD* hd;
  ~ConfGuard() { clfwpulse_destroy_conf(hd); }
};

// Owns the entity table for one operation. The destructor runs on every return path, so entities
// looked up in the table must not be used after the guard's scope.
struct EntsGuard {
  Entity* table = nullptr;
  int count = 0;
  ~EntsGuard() { fw_destroy_ents(table, count); }
};

// Calls `fn` with each name of the record's list, in order; stops at the
// first non-zero result and returns it.
template <typename F>
int for_each_name(const HeartInterfaceHD& r, F fn) {
  if (r.ipVirtEnts == nullptr || r.sIpVirtEnts <= 0) return 0;
  const char* p = r.ipVirtEnts;
  const char* end = p + r.sIpVirtEnts;
  // Names lie one after another, each ended by a zero byte, and an empty name ends the list early.
  // With "a", zero, "bc", zero (size 5), `p` goes from 0 to 2 to 5, which is the end.
  while (p < end && *p != '\0') {
    // The search for the zero is bounded by the list's size, so a last name without one is taken
    // up to the end instead of being read past it.
    const size_t n = strnlen(p, static_cast<size_t>(end - p));
    if (int rc = fn(std::string(p, n)); rc != 0) return rc;
    p += n + 1;
  }
  return 0;
}

// The entity of that name; null when absent, also for a name too long to be
// one (a cut name could match another entity).
const Entity* find_ent(const EntsGuard& ents, const std::string& name) {
  if (name.size() >= ENT_NAME_SIZE) return nullptr;
  // The key starts as zeros and the name is shorter than it, so at least one zero byte follows the
  // name.
  char key[ENT_NAME_SIZE] = {};
  std::memcpy(key, name.data(), name.size());
  return fw_procura_entity_bin(ents.table, ents.count, key);
}

// Copies at most 13 bytes into a cleared 14-byte field, so the result always ends in a zero; a
// longer device name is cut.
void device_of(const Entity* e, char (&out)[14]) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, e->u.interf.device, sizeof out - 1);
}

bool mapped(const char* text, VkIpT* out) {
  in_addr a{};
  char t[sizeof(Entity{}.u.net.ip) + 1] = {};
  std::memcpy(t, text, sizeof t - 1);
  if (inet_pton(AF_INET, t, &a) != 1) return false;
  std::memset(out, 0, sizeof *out);
  out->s6_addr[10] = 0xFF;
  out->s6_addr[11] = 0xFF;
  std::memcpy(&out->s6_addr[12], &a.s_addr, 4);
  return true;
}

bool ipv6_of(const Entity* e, VkIpT* out) {
  char t[sizeof(e->u.net_ipv6.ipv6) + 1] = {};
  std::memcpy(t, e->u.net_ipv6.ipv6, sizeof t - 1);
  return inet_pton(AF_INET6, t, out) == 1;
}

// Expects `out` zeroed by the caller, since `ipVirt` and `nIpVirt` are set only when there are
// addresses to store. The addresses are gathered in a vector first, so nothing is allocated for
// `out` until every name has resolved.
int resolve_interface(const HeartInterfaceHD& r, const EntsGuard& ents, HeartInterface* out) {
  out->flags = r.flags;
  out->mcast_ip = r.mcast_ip;
  char name[sizeof r.ifEnt + 1] = {};
  std::memcpy(name, r.ifEnt, sizeof r.ifEnt);
  const Entity* ife = find_ent(ents, name);
  if (ife == nullptr) return -5;
  if (ife->type != ENT_INTERFACE) return -6;
  device_of(ife, out->ifName);
  std::vector<VkIpT> addrs;
  int rc = for_each_name(r, [&](const std::string& n) {
    const Entity* e = find_ent(ents, n);
    if (e == nullptr) return -5;
    VkIpT a{};
    // A host entity must hold a valid IPv4 address; anything else must be an IPv6 host with a
    // valid IPv6 address. A wrong type and an address that does not parse therefore give the same
    // -6.
    if (e->type == ENT_HOST ? !mapped(e->u.net.ip, &a) : e->type != ENT_IPV6_HOST || !ipv6_of(e, &a)) return -6;
    addrs.push_back(a);
    return 0;
  });
  // An interface without virtual addresses is a success: `rc` is 0 here and the list stays null
  // with count 0.
  if (rc != 0 || addrs.empty()) return rc;
  // Must come from malloc, because clfwpulse_heartconf_free releases it with free().
  out->ipVirt = static_cast<VkIpT*>(std::malloc(addrs.size() * sizeof(VkIpT)));
  if (out->ipVirt == nullptr) return -3;
  std::memcpy(out->ipVirt, addrs.data(), addrs.size() * sizeof(VkIpT));
  out->nIpVirt = static_cast<vki32>(addrs.size());
  return 0;
}

// On an error `conf` may be partly filled; clfwpulse_load_easy_conf frees and clears it.
int resolve(const HeartConfHD& hd, HeartConf* conf) {
  EntsGuard ents;
  if (fw_recebe_entity(&ents.table, &ents.count) != 0) return -4;
  char ctrl[sizeof hd.ctrlIfEnt + 1] = {};
  std::memcpy(ctrl, hd.ctrlIfEnt, sizeof hd.ctrlIfEnt);
  const Entity* ce = find_ent(ents, ctrl);
  if (ce == nullptr) return -5;
  if (ce->type != ENT_INTERFACE) return -6;
  device_of(ce, conf->ctrlIfName);
  if (hd.nIfs <= 0) return 0;
  // Zeroed records let clfwpulse_heartconf_free walk the whole array after a failure halfway: the
  // records not yet resolved have a null `ipVirt`, which free() ignores.
  conf->ifs = static_cast<HeartInterface*>(std::calloc(static_cast<size_t>(hd.nIfs), sizeof(HeartInterface)));
  if (conf->ifs == nullptr) return -3;
  conf->nIfs = hd.nIfs;
  for (int i = 0; i < hd.nIfs; i++)
    if (int rc = resolve_interface(hd.ifs[i], ents, &conf->ifs[i]); rc != 0) return rc;
  return 0;
}

// ---- proxy-ARP swap

struct OwnAddrs {
  vku32* v4 = nullptr;
  int n4 = 0;
  in6_addr* v6 = nullptr;
  int n6 = 0;
  ~OwnAddrs() {
    std::free(v4);
    std::free(v6);
  }
  // Compares raw 32-bit values without conversion; set_all_arps passes the last four bytes of the
  // mapped address, so `a` is in network order.
  bool owns4(vku32 a) const {
    for (int i = 0; i < n4; i++)
      if (v4[i] == a) return true;
    return false;
  }
  bool owns6(const in6_addr& a) const {
    for (int i = 0; i < n6; i++)
      if (std::memcmp(&v6[i], &a, sizeof a) == 0) return true;
    return false;
  }
};

// Adds or removes the entries of every virtual address of `hd`.
int set_all_arps(const HeartConfHD& hd, const EntsGuard& ents, const OwnAddrs& own, bool add) {
  for (int i = 0; i < hd.nIfs; i++) {
    int rc = for_each_name(hd.ifs[i], [&](const std::string& n) {
      const Entity* e = find_ent(ents, n);
      if (e == nullptr) return -13;
      char text[INET6_ADDRSTRLEN];
      if (e->type == ENT_HOST) {
        VkIpT a{};
        vku32 v4;
        // An address text that does not parse is passed over here and the walk goes on, whereas
        // resolve_interface reports it as -6.
        if (!mapped(e->u.net.ip, &a)) return 0;
        std::memcpy(&v4, &a.s6_addr[12], 4);
        // The test applies to removal as well as adding, so an entry for one of the machine's own
        // addresses is never touched by the swap.
        if (own.owns4(v4)) return 0;
        inet_ntop(AF_INET, &v4, text, sizeof text);
        add ? fw_acrescenta_arp(text) : fw_remove_arp(text);
      } else if (e->type == ENT_IPV6_HOST) {
        VkIpT a{};
        if (!ipv6_of(e, &a) || own.owns6(a)) return 0;
        inet_ntop(AF_INET6, &a, text, sizeof text);
        add ? fw_acrescenta_arp6(text) : fw_remove_arp6(text);
      } else {
        return -14;
      }
      return 0;
    });
    // The first bad name ends the whole walk; entries already added or removed for earlier names
    // stay as they are.
    if (rc != 0) return rc;
  }
  return 0;
}

// Stops at the first zero byte, so leftover bytes behind the terminator do not make two equal
// texts differ.
bool same_text(const char* a, const char* b, size_t n) { return strncmp(a, b, n) == 0; }

}  // namespace

// ---- the file

void clfwpulse_destroy_conf(HeartConfHD* hd) {
  if (hd == nullptr || hd->ifs == nullptr) return;
  for (int i = 0; i < hd->nIfs; i++) std::free(hd->ifs[i].ipVirtEnts);
  std::free(hd->ifs);
  // With the pointer cleared, a second call returns at once. `nIfs` keeps its old value, so the
  // count must not be used without checking `ifs`.
  hd->ifs = nullptr;
}

// Reads the header, then all interface records, then the name lists in record order, the layout
// clfwpulse_conf_bytes writes. The work is done in a local header and copied to `hd` only at the
// end, so a failure leaves `hd` cleared with weight 1.
int clfwpulse_parse_conf(const void* data, size_t len, HeartConfHD* hd, int* noconf) {
  std::memset(hd, 0, sizeof *hd);
  hd->weight = 1;
  if (noconf != nullptr) *noconf = 0;
  if (len == 0) {
    if (noconf != nullptr) *noconf = 1;
    return 0;
  }
  VkCursor c(data, len);
  HeartConfHD h;
  if (!c.get(&h)) return -2;
  // The pointer bytes read from the file mean nothing in this process and must not reach free() or
  // be followed.
  h.ifs = nullptr;
  terminate(h.name);
  terminate(h.ctrlIfEnt);
  // Dividing the bytes left by the record size, rather than multiplying the count, cannot
  // overflow. It also keeps the allocation below within what the file really holds.
  if (h.nIfs < 0 || static_cast<size_t>(h.nIfs) > c.left() / sizeof(HeartInterfaceHD)) return -2;
  if (h.nIfs > 0) {
    h.ifs = static_cast<HeartInterfaceHD*>(std::calloc(static_cast<size_t>(h.nIfs), sizeof(HeartInterfaceHD)));
    if (h.ifs == nullptr) return -3;
    c.get_bytes(h.ifs, static_cast<size_t>(h.nIfs) * sizeof(HeartInterfaceHD));
    for (int i = 0; i < h.nIfs; i++) {
      // The stored list pointers have to be null before the guard below is armed, or a failure
      // would free addresses taken from the file.
      h.ifs[i].ipVirtEnts = nullptr;
      terminate(h.ifs[i].ifEnt);
    }
  }
  ConfGuard guard{&h};
  for (int i = 0; i < h.nIfs; i++) {
    HeartInterfaceHD& r = h.ifs[i];
    if (r.sIpVirtEnts < 0 || static_cast<size_t>(r.sIpVirtEnts) > c.left()) return -2;
    // The extra zero byte terminates the last name even when the file does not, and gives an empty
    // list a valid pointer.
    r.ipVirtEnts = static_cast<char*>(std::calloc(static_cast<size_t>(r.sIpVirtEnts) + 1, 1));
    if (r.ipVirtEnts == nullptr) return -3;
    c.get_bytes(r.ipVirtEnts, static_cast<size_t>(r.sIpVirtEnts));
  }
  *hd = h;
  // `hd` now shares the pointers with `h`; without this the guard would free what was just handed
  // out.
  guard.hd = nullptr;
  return 0;
}

int clfwpulse_load_conf_ex(HeartConfHD* hd, int* noconf) {
  std::memset(hd, 0, sizeof *hd);
  hd->weight = 1;
  if (noconf != nullptr) *noconf = 0;
  std::string bytes;
  const int rc = vk_read_bounded(vk_root_path(HEART_CONF_FILE), kMaxConfBytes, &bytes);
  // errno is tested before any other call can change it. Only a missing file counts as no
  // configuration; other open failures are errors.
  if (rc == -1) {
    if (errno != ENOENT) return -1;
    if (noconf != nullptr) *noconf = 1;
    return 0;
  }
  if (rc != 0) return -2;
  return clfwpulse_parse_conf(bytes.data(), bytes.size(), hd, noconf);
}

// Checks the counts as it goes, so after -2 `out` may hold part of the image and must not be used.
int clfwpulse_conf_bytes(const HeartConfHD* hd, std::string* out) {
  out->clear();
  if (hd->nIfs < 0 || (hd->nIfs > 0 && hd->ifs == nullptr)) return -2;
  HeartConfHD h;
  // Clearing the whole struct zeroes the padding and the `ifs` pointer, so equal configurations
  // give equal bytes and no memory address goes into the file.
  std::memset(&h, 0, sizeof h);
  std::memcpy(h.name, hd->name, sizeof h.name);
  h.nIfs = hd->nIfs;
  std::memcpy(h.ctrlIfEnt, hd->ctrlIfEnt, sizeof h.ctrlIfEnt);
  h.weight = hd->weight;
  h.enabled = hd->enabled;
  h.no = hd->no;
  out->append(reinterpret_cast<const char*>(&h), sizeof h);
  for (int i = 0; i < hd->nIfs; i++) {
    const HeartInterfaceHD& s = hd->ifs[i];
    if (s.sIpVirtEnts < 0 || (s.sIpVirtEnts > 0 && s.ipVirtEnts == nullptr)) return -2;
    HeartInterfaceHD r;
    std::memset(&r, 0, sizeof r);
    r.sIpVirtEnts = s.sIpVirtEnts;
    r.mcast_ip = s.mcast_ip;
    std::memcpy(r.ifEnt, s.ifEnt, sizeof r.ifEnt);
    r.flags = s.flags;
    out->append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  // The lists follow only after all records, because the parser reads the record array in one
  // piece.
  for (int i = 0; i < hd->nIfs; i++)
    if (hd->ifs[i].sIpVirtEnts > 0) out->append(hd->ifs[i].ipVirtEnts, static_cast<size_t>(hd->ifs[i].sIpVirtEnts));
  return 0;
}

int clfwpulse_save_conf(const HeartConfHD* hd, int mode) {
  // Nothing is written in this mode, and no old entries are removed because no old configuration
  // is passed.
  if (mode == 0) return hd->enabled != 0 ? setArp(hd, nullptr) : 0;
  std::string bytes;
  if (clfwpulse_conf_bytes(hd, &bytes) != 0) return -2;
  VkTempSave save;
  const int fd = vk_tempsave_open(&save, vk_root_path(HEART_CONF_FILE), vk_root_path(HEART_CONF_TEMP).c_str(), 0640);
  if (fd < 0) return -1;
  uid_t uid = 0;
  gid_t gid = 0;
  bool ok = vk_lookup_uid("root", &uid) == 0 && vk_lookup_gid("daemon", &gid) == 0 && fchown(fd, uid, gid) == 0 &&
            fchmod(fd, 0640) == 0;
  ok = ok && vk_write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  // close() stands first so that the descriptor is closed even when an earlier step failed; its
  // own failure also counts, since it can report a late write error.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    vk_tempsave_discard(&save);
    return -2;
  }
  int rc = 0;
  if (mode == 1) {
    HeartConfHD old;
    // The old configuration has to be read before the commit replaces it, as its entries must be
    // removed. A load error of -2 comes back as -22 with the stored file intact.
    const int lr = clfwpulse_load_conf_ex(&old, nullptr);
    if (lr != 0) {
      vk_tempsave_discard(&save);
      return lr - 20;
    }
    rc = setArp(hd, &old);
    clfwpulse_destroy_conf(&old);
  }
  const int cr = vk_tempsave_commit(&save);
  // A commit result of -3 is not treated as a failure: the signal is still sent and the swap's
  // result returned.
  if (cr != 0 && cr != -3) return -2;
  // Sent after the commit, so a daemon that reads the file on this signal finds the new contents.
  if (mode == 1) clfwpulse_warn_process(vk_pid_file_path("fwpulsed").c_str(), SIGHUP);
  return rc;
}

// ---- the resolved configuration

void clfwpulse_heartconf_free(HeartConf* conf) {
  if (conf == nullptr) return;
  // Also correct for a zeroed or half-resolved configuration: null lists are ignored by free(),
  // and after the first call the null `ifs` makes another harmless.
  for (int i = 0; conf->ifs != nullptr && i < conf->nIfs; i++) std::free(conf->ifs[i].ipVirt);
  std::free(conf->ifs);
  conf->ifs = nullptr;
  conf->nIfs = 0;
}

int clfwpulse_load_easy_conf(HeartConf* conf) {
  std::memset(conf, 0, sizeof *conf);
  HeartConfHD hd;
  int noconf = 0;
  const int rc = clfwpulse_load_conf_ex(&hd, &noconf);
  if (rc != 0) return rc;
  if (noconf != 0) return 1;
  ConfGuard guard{&hd};
  conf->enabled = hd.enabled;
  conf->weight = hd.weight;
  conf->no = hd.no;
  char type = 0;
  fw_admind_get_cluster(&type);
  // The cluster type overrides the stored flag. The call still succeeds, with weight and `no`
  // filled in but no interfaces, so callers must test `enabled`.
  if (type == FWPULSE_NO_CLUSTER) {
    conf->enabled = 0;
    return 0;
  }
  // With the heartbeat off no names are resolved, so a missing entity causes no error here.
  if (hd.enabled == 0) return 0;
  const int r = resolve(hd, conf);
  if (r != 0) {
    clfwpulse_heartconf_free(conf);
    std::memset(conf, 0, sizeof *conf);
  }
  return r;
}

int clfwpulse_check_ents(const char* ent) {
  HeartConfHD hd;
  if (ent == nullptr || clfwpulse_load_conf_ex(&hd, nullptr) != 0) return 0;
  ConfGuard guard{&hd};
  if (same_text(hd.ctrlIfEnt, ent, sizeof hd.ctrlIfEnt)) return 1;
  for (int i = 0; i < hd.nIfs; i++) {
    if (same_text(hd.ifs[i].ifEnt, ent, sizeof hd.ifs[i].ifEnt)) return 1;
    // A match makes the callback return 1, which ends the walk and comes back as the result. The
    // whole name must be equal, not just its beginning.
    if (for_each_name(hd.ifs[i], [&](const std::string& n) { return n == ent ? 1 : 0; }) == 1) return 1;
  }
  return 0;
}

// ---- proxy-ARP entries of the virtual addresses

int setArp(const HeartConfHD* new_hd, const HeartConfHD* old_hd) {
  EntsGuard ents;
  if (fw_recebe_entity(&ents.table, &ents.count) != 0) return -11;
  OwnAddrs own;
  if (fw_retorna_ips(&own.v4, &own.n4) != 0) return -12;
  if (fw_init_arp() != 0) return -13;
  // From here on each failure has to close the tables opened before it.
  if (fw_retorna_ips_6(&own.v6, &own.n6) != 0) {
    fw_close_arp();
    return -14;
  }
  if (fw_init_arp6() != 0) {
    fw_close_arp();
    return -13;
  }
  // Removal comes first, so an address present in both configurations ends up with its entry. In
  // the opposite order it would be added and then taken away. If removal fails, nothing is added.
  int rc = old_hd != nullptr ? set_all_arps(*old_hd, ents, own, false) : 0;
  if (rc == 0 && new_hd != nullptr && new_hd->enabled != 0) rc = set_all_arps(*new_hd, ents, own, true);
  fw_close_arp();
  fw_close_arp6();
  return rc;
}

int clfwpulse_refresh_arp() {
  HeartConfHD hd;
  const int rc = clfwpulse_load_conf_ex(&hd, nullptr);
  if (rc != 0) return rc - 1000;
  ConfGuard guard{&hd};
  // Passing the same configuration twice removes its entries and adds them back only if it is
  // enabled. A missing entity table gives -11 - 2000 = -2011, apart from the load errors such as
  // -1002.
  const int sr = setArp(&hd, &hd);
  return sr != 0 ? sr - 2000 : 0;
}

// ---- cluster operations

int clfwpulse_get_my_cluster_ip(vku32* ip) {
  *ip = 0;
  HeartConf conf;
  const int rc = clfwpulse_load_easy_conf(&conf);
  if (rc == 1 || (rc == 0 && conf.enabled == 0)) {
    clfwpulse_heartconf_free(&conf);
    *ip = htonl(INADDR_LOOPBACK);
    return 0;
  }
  // No release is needed, since a failed load leaves `conf` empty. A missing entity, -5, becomes
  // -15.
  if (rc != 0) return rc - 10;
  vk_tcpip_spec spec{};
  const int lr = vktcpip_load_tcpip_specific(&spec);
  // Preset for a search that finds nothing: -20 when the list could not be loaded, in which case
  // the loop does not run, else -1 until a name matches.
  int result = lr != 0 ? -20 : -1;
  for (vku32 i = 0; lr == 0 && i < spec.n_interf; i++) {
    if (std::strncmp(spec.interf[i].name, conf.ctrlIfName, sizeof conf.ctrlIfName) != 0) continue;
    in_addr a{};
    if (inet_pton(AF_INET, spec.interf[i].ipv4, &a) == 1) *ip = a.s_addr;
    result = 0;
    break;
  }
  vk_tcpip_spec_free(&spec);
  clfwpulse_heartconf_free(&conf);
  return result;
}

int clfwpulse_get_virt_ip_fast(vku32 ip, vku32 mask, const char* dev, vku32* virt) {
  *virt = 0;
  HeartConf conf;
  const int rc = clfwpulse_load_easy_conf(&conf);
  // A missing configuration is 1 from the loader, so it is reported as -9999 here, not as -8.
  if (rc != 0) return rc - 10000;
  // -9 doubles as the "still searching" state: the outer loop runs only while it holds, so both a
  // hit and a disabled heartbeat stop it.
  int result = conf.enabled != 0 ? -9 : -8;
  for (int i = 0; result == -9 && i < conf.nIfs; i++) {
    const HeartInterface& hi = conf.ifs[i];
    if (std::strncmp(hi.ifName, dev, sizeof hi.ifName) != 0) continue;
    for (int k = 0; k < hi.nIpVirt; k++) {
      static const vku8 kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      // IPv6 addresses share the list; only those with the mapped prefix carry an IPv4 address in
      // their last four bytes.
      if (std::memcmp(hi.ipVirt[k].s6_addr, kMapped, 12) != 0) continue;
      vku32 v;
      std::memcpy(&v, &hi.ipVirt[k].s6_addr[12], 4);
      if ((v & mask) != (ip & mask)) continue;
      *virt = v;
      result = 0;
      break;
    }
  }
  clfwpulse_heartconf_free(&conf);
  return result;
}

// Starts from the complete stored configuration, so the interface records and name lists, which
// `spec` does not replace, are written back unchanged.
int clfwpulse_change_cluster_specific(const fwpulse_cluster_specific* spec) {
  HeartConfHD hd;
  if (clfwpulse_load_conf_ex(&hd, nullptr) != 0) return -1;
  ConfGuard guard{&hd};
  bool changed = false;
  if (!same_text(hd.name, spec->name, sizeof hd.name)) {
    std::memcpy(hd.name, spec->name, sizeof hd.name);
    terminate(hd.name);
    changed = true;
  }
  // Compared after narrowing to the stored 16 bits, so a value is a change only if the file would
  // differ.
  if (hd.weight != static_cast<vku16>(spec->peso)) {
    hd.weight = static_cast<vku16>(spec->peso);
    changed = true;
  }
  if (!same_text(hd.ctrlIfEnt, spec->ctrl_if, sizeof hd.ctrlIfEnt)) {
    std::memcpy(hd.ctrlIfEnt, spec->ctrl_if, sizeof hd.ctrlIfEnt);
    terminate(hd.ctrlIfEnt);
    changed = true;
  }
  char type = 0;
  fw_admind_get_cluster(&type);
  // A member of a cluster with one master always takes part in it.
  const vku8 enabled = type == FWPULSE_FAILOVER || type == FWPULSE_FAILOVER_HA ? 1 : static_cast<vku8>(spec->enabled);
  if (hd.enabled != enabled || hd.no != static_cast<vku8>(spec->no)) {
    hd.enabled = enabled;
    hd.no = static_cast<vku8>(spec->no);
    changed = true;
  }
  // Without a change the file, the proxy-ARP entries and the daemon are all left alone.
  return changed ? clfwpulse_save_conf(&hd, 1) : 0;
}

int clfwpulse_clear_cluster() {
  // The results of unlink are not checked, so files that are already missing do not matter.
  for (const char* f : {HEART_CONF_FILE, CLUSTER_MACS_FILE, FWNEIGH_ARP_FILE, FWNEIGH_ARP6_FILE, CLUSTER_CONF_FILE})
    unlink(vk_root_path(f).c_str());
  unlink(vk_run_file_path("fwpulsed.info").c_str());
  HeartConfHD hd;
  std::memset(&hd, 0, sizeof hd);
  hd.weight = 1;
  // The stored file has been unlinked by now, so mode 1 normally loads an empty old configuration;
  // with `enabled` 0 no entries are added either. What remains is writing the empty file and
  // signalling the daemon.
  return clfwpulse_save_conf(&hd, 1) == 0 ? 0 : -1;
}

void clfwpulse_warn_process(const char* pidfile, int sig) { send_signal(pidfile, sig); }
