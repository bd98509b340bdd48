/*
 * Joins the configured interfaces with the heartbeat interfaces by name and answers which virtual
 * IPv4 address lies in the same network as a local one. The process has one table, built by an
 * explicit init or on the first lookup through clfwpulse_get_virt_ip, and replaced as a whole
 * under the exclusive lock, while lookups share the lock. clfwpulse_connect_as_virt uses that
 * lookup to find the virtual address for a socket's local address and registers the redirection
 * with the kernel module before it connects. Addresses and ports stay in network order throughout.
 */
#include "store/cluster/clfwpulse_virt_ips.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "store/cluster/fwadmind_op.h"
#include "store/cluster/fwpulsed.h"
#include "store/kernel/fwclcarg.h"

namespace {

// `ipVirt` is a raw pointer that copying an entry does not duplicate, so the arrays are released
// here and not by the vector.
void free_entries(std::vector<clfwpulse_ipvirts>* v) {
  for (clfwpulse_ipvirts& e : *v) std::free(e.ifs.ipVirt);
  v->clear();
}

struct VirtTable {
  std::shared_mutex lock;
  std::vector<clfwpulse_ipvirts> entries;  // empty: no table
  std::once_flag first_build;
  ~VirtTable() { free_entries(&entries); }
};

VirtTable& virt_table() {
  static VirtTable t;
  return t;
}

// At most VK_IF_ADDR4 bytes are copied into a zeroed buffer one byte longer, so text without an
// ending zero gets one. An empty field gives false.
bool parse4(const char* text, size_t size, vku32* out) {
  char t[VK_IF_ADDR4 + 1] = {};
  std::memcpy(t, text, std::min(size, sizeof t - 1));
  in_addr a{};
  if (t[0] == '\0' || inet_pton(AF_INET, t, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

// The first IPv4 virtual address of the entry in the network of `ip` under
// `mask`.
bool search(const HeartInterface& hi, vku32 ip, vku32 mask, vku32* virt) {
  static const vku8 kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  for (int k = 0; k < hi.nIpVirt; k++) {
    if (std::memcmp(hi.ipVirt[k].s6_addr, kMapped, sizeof kMapped) != 0) continue;
    vku32 v;
    std::memcpy(&v, &hi.ipVirt[k].s6_addr[12], 4);
    if ((v & mask) == (ip & mask)) {
      *virt = v;
      return true;
    }
  }
  return false;
}

// Tries the primary address and then the aliases; a network that holds `ip` but has no virtual
// address does not end the search.
bool lookup_entry(const clfwpulse_ipvirts& e, vku32 ip, vku32* virt) {
  vku32 a = 0, m = 0;
  if (parse4(e.interf.ipv4, sizeof e.interf.ipv4, &a) && parse4(e.interf.ipv4_mask, sizeof e.interf.ipv4_mask, &m) &&
      (ip & m) == (a & m) && search(e.ifs, ip, m, virt))
    return true;
  for (int i = 0; i < VK_IF_ALIASES; i++) {
    if (!parse4(e.interf.aliases[i], sizeof e.interf.aliases[i], &a) ||
        !parse4(e.interf.aliases_mask[i], sizeof e.interf.aliases_mask[i], &m))
      continue;
    if ((ip & m) == (a & m) && search(e.ifs, ip, m, virt)) return true;
  }
  return false;
}

int build(std::vector<clfwpulse_ipvirts>* out) {
  char type = 0;
  fw_admind_get_cluster(&type);
  if (type != FWPULSE_COOPERATIVE) return 0;
  vk_tcpip_spec spec{};
  const int lr = vktcpip_load_tcpip_specific(&spec);
  HeartConf conf;
  const int cr = lr == 0 ? clfwpulse_load_easy_conf(&conf) : 0;
  int rc = lr != 0 ? -2 : cr != 0 ? -3 : 0;
  try {
    for (vku32 i = 0; rc == 0 && conf.enabled != 0 && i < spec.n_interf; i++) {
      for (int k = 0; rc == 0 && k < conf.nIfs; k++) {
        const HeartInterface& hi = conf.ifs[k];
        if (std::strncmp(hi.ifName, spec.interf[i].name, sizeof hi.ifName) != 0) continue;
        clfwpulse_ipvirts e;
        std::memcpy(&e.interf, &spec.interf[i], sizeof e.interf);
        e.ifs = hi;
        // The struct copy also took the configuration's `ipVirt` pointer, which is released with
        // `conf` below, so the entry gets its own copy. The count stays 0 until that copy exists.
        e.ifs.ipVirt = nullptr;
        e.ifs.nIpVirt = 0;
        if (hi.nIpVirt > 0) {
          e.ifs.ipVirt = static_cast<VkIpT*>(std::malloc(static_cast<size_t>(hi.nIpVirt) * sizeof(VkIpT)));
          if (e.ifs.ipVirt == nullptr) {
            rc = -4;
            break;
          }
          std::memcpy(e.ifs.ipVirt, hi.ipVirt, static_cast<size_t>(hi.nIpVirt) * sizeof(VkIpT));
          e.ifs.nIpVirt = hi.nIpVirt;
        }
        out->push_back(e);
      }
    }
  } catch (const std::bad_alloc&) {
    rc = -5;
  }
  if (rc != 0) free_entries(out);
  if (lr == 0 && cr == 0) clfwpulse_heartconf_free(&conf);
  vk_tcpip_spec_free(&spec);
  return rc;
}

}  // namespace

int clfwpulse_ip_virt_lookup(const clfwpulse_ipvirts* table, size_t n, vku32 ip, vku32* virt) {
  *virt = 0;
  if (n == 0) return -2;
  for (size_t i = 0; i < n; i++)
    if (lookup_entry(table[i], ip, virt)) return 0;
  return -1;
}

int clfwpulse_ip_virt_init() {
  std::vector<clfwpulse_ipvirts> fresh;
  // Built before the lock is taken, so lookups do not wait for the files to be read. A failed
  // build leaves `fresh` empty, and the old table is dropped all the same.
  const int rc = build(&fresh);
  VirtTable& t = virt_table();
  std::unique_lock hold(t.lock);
  free_entries(&t.entries);
  t.entries.swap(fresh);
  return rc;
}

int clfwpulse_ip_virt_get(vku32 ip, vku32* virt) {
  VirtTable& t = virt_table();
  std::shared_lock hold(t.lock);
  return clfwpulse_ip_virt_lookup(t.entries.data(), t.entries.size(), ip, virt);
}

void clfwpulse_ip_virt_destroy() {
  VirtTable& t = virt_table();
  std::unique_lock hold(t.lock);
  free_entries(&t.entries);
}

int clfwpulse_ip_virt_update() { return clfwpulse_ip_virt_init(); }

// ---- the heartbeat configuration's lookups through the table

int clfwpulse_get_virt_ip(vku32 ip, vku32* virt) {
  *virt = 0;
  int built = 0;
  // Only the caller that runs the build gets its error; others see `built` as 0 and go on to the
  // lookup, which gives -2 when there is no table.
  std::call_once(virt_table().first_build, [&] { built = clfwpulse_ip_virt_init(); });
  if (built != 0) return built;
  return clfwpulse_ip_virt_get(ip, virt);
}

int clfwpulse_update() { return clfwpulse_ip_virt_update(); }

int clfwpulse_connect_as_virt(int sock, const sockaddr_in* peer, int tcp, int do_connect) {
  // Connecting a datagram socket sends nothing but makes the kernel choose a route, and with it
  // the local address used to reach the peer.
  const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return -1;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  int rc = 0;
  if (connect(probe, reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0)
    rc = errno == ENETUNREACH ? -12 : -2;
  else if (getsockname(probe, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    rc = -3;
  close(probe);
  if (rc != 0) return rc;
  if (do_connect != 0) {
    sockaddr_in b = local;
    // The probe's port is not reused; 0 lets the kernel choose a free one for `sock`.
    b.sin_port = 0;
    if (bind(sock, reinterpret_cast<const sockaddr*>(&b), sizeof b) != 0) return -4;
  }
  sockaddr_in mine{};
  len = sizeof mine;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -5;
  if (mine.sin_addr.s_addr != 0) local.sin_addr = mine.sin_addr;
  if (mine.sin_port != 0) local.sin_port = mine.sin_port;
  vku32 virt = 0;
  if ((rc = clfwpulse_get_virt_ip(local.sin_addr.s_addr, &virt)) != 0) return rc;
  CoopClustOpCtl op;
  std::memset(&op, 0, sizeof op);
  op.magicNum = COOP_CLUST_MAGIC;
  op.op = COOP_CLUST_ADD_REDIR;
  op.d.redir.ip_peer = peer->sin_addr.s_addr;
  op.d.redir.ip_virt = virt;
  op.d.redir.port_peer = peer->sin_port;
  op.d.redir.port_fw = local.sin_port;
  op.d.redir.proto = static_cast<vku8>(tcp != 0 ? IPPROTO_TCP : IPPROTO_UDP);
  // Registered before the connect, so that the redirection is in place when the first packet
  // leaves.
  if (fw_init() != 0 || fw_envia_ioctl_ptr(FW_IOC_COOP_CLUST, &op) != 0) return -10;
  if (do_connect != 0 && connect(sock, reinterpret_cast<const sockaddr*>(peer), sizeof *peer) != 0) return -11;
  return 0;
}
