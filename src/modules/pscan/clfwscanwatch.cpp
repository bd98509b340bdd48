/*
 * Keeps the port-scan detector's settings on disk and in the kernel, and lists or releases the
 * sources it blocks. A save writes the record and its two name lists, records the change and
 * signals the daemon before the kernel is loaded: the switch, two flushed tables, then the names
 * turned into sorted address ranges. A load starts from defaults and replaces them only when the
 * whole file parses. The blocked list comes from the kernel device by ioctl, whereas releases go
 * to the daemon as datagrams.
 */
#include "modules/pscan/clfwscanwatch.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modules/common/clfwentaddr.h"
#include "modules/common/clfwnamelist.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vksocket.h"
#include "runtime/sys/vktempsave.h"
#include "runtime/types/vkcursor.h"
#include "store/confl/clfwadminlog.h"
#include "store/entity/clfwentity.h"
#include "store/kernel/fwclcarg.h"
#include "store/kernel/fwkdev.h"
#include "store/rules/rulesave.h"

namespace {

constexpr int kParamEnabled = 39;
constexpr int kTableProtected = 42;
constexpr int kTableExcluded = 43;
constexpr size_t kMaxFileBytes = 64u << 20;
// The list request is asked again with ten more records' room each time the
// list outgrew the buffer; a list that keeps outgrowing it this often is
// given up rather than chased.
constexpr int kListGrowth = 10 * static_cast<int>(sizeof(regra_block));
constexpr int kListTries = 64;

void set_defaults(pscan_par* par) {
  std::memset(par, 0, sizeof *par);
  par->num_scan = 6;
  par->num_hosts = 12;
  par->timeout = 86400;
  par->block_time = 86400;
}

// Fields are copied one by one into a zeroed record, as a plain copy of par would write its list
// pointers to the file.
std::string pack_par(const pscan_par& par) {
  pscan_par head;
  std::memset(&head, 0, sizeof head);  // the list slots are written as zero
  head.pscan_enabled = par.pscan_enabled;
  head.num_scan = par.num_scan;
  head.num_hosts = par.num_hosts;
  head.timeout = par.timeout;
  head.block_time = par.block_time;
  std::string out(reinterpret_cast<const char*>(&head), sizeof head);
  clfw_put_list(&out, par.protected_ents);
  clfw_put_list(&out, par.excluded_ents);
  return out;
}

// Host-order ranges of the names, sorted by start and, for one start, the
// widest first, so that a range inside the one before it can be dropped.
int ranges_of(const char* names, const Entity* table, int count, std::vector<fwsubnet4>* out) {
  ClfwExpanded exp;
  const int x = fw_expande_ents(names, &exp.list, table, count);
  if (x == -1) return -5;
  if (x != 0) return -4;
  int rc = 0;
  clfw_each_name(exp.list, kClfwListMax, [&](const char* name) {
    const Entity* e = clfw_find_ent(table, count, name);
    vku32 addr = 0, mask = 0;
    if (e == nullptr || !clfw_ent_addr(*e, &addr, &mask)) {
      rc = -4;
      return false;
    }
    const vku32 a = ntohl(addr), m = ntohl(mask);
    out->push_back(fwsubnet4{a & m, a | ~m});
    return true;
  });
  if (rc != 0) return rc;
  std::sort(out->begin(), out->end(), [](const fwsubnet4& l, const fwsubnet4& r) {
    return l.begin != r.begin ? l.begin < r.begin : l.end > r.end;
  });
  std::vector<fwsubnet4> kept;
  for (const fwsubnet4& r : *out)
    if (kept.empty() || r.begin < kept.back().begin || r.end > kept.back().end) kept.push_back(r);
  out->swap(kept);
  return 0;
}

int send_datagram(vku8 op, vku32 ip) {
  pscan_op rq;
  std::memset(&rq, 0, sizeof rq);
  rq.op = op;
  rq.ip_src = ip;
  SOCKET s = -1;
  if (fwtd_create_dgram_socket(&s, nullptr, vk_run_file_path(kPscanSocketName).c_str()) != 0) return 1;
  // A daemon whose queue is full must not hold the caller: the request is
  // then not sent.
  const ssize_t n = send(s, &rq, sizeof rq, MSG_DONTWAIT | MSG_NOSIGNAL);
  close(s);
  return n == static_cast<ssize_t>(sizeof rq) ? 0 : 1;
}

struct Device {
  int fd = fw_kdev_open(vk_root_path("/dev/vekmar-api").c_str());
  ~Device() {
    if (fd >= 0) fw_kdev_close(fd);
  }
};

}  // namespace

int fw_parse_par_pscan(const void* data, size_t len, pscan_par* par) {
  // The defaults go in first, and par changes again only after the record and both lists are read,
  // so a cut file never leaves a mix. Pointers already in par are overwritten, not freed: release
  // old lists beforehand.
  set_defaults(par);
  VkCursor c(data, len);
  pscan_par head;
  char *prot = nullptr, *excl = nullptr;
  if (!c.get(&head) || !clfw_take_list(&c, &prot) || !clfw_take_list(&c, &excl)) {
    rec_free(prot);
    return -2;
  }
  par->pscan_enabled = head.pscan_enabled;
  par->num_scan = head.num_scan;
  par->num_hosts = head.num_hosts;
  par->timeout = head.timeout;
  par->block_time = head.block_time;
  par->protected_ents = prot;
  par->excluded_ents = excl;
  return 0;
}

int fw_recebe_par_pscan(pscan_par* par) {
  std::string bytes;
  if (vk_read_bounded(vk_root_path(kPscanFile), kMaxFileBytes, &bytes) != 0) {
    set_defaults(par);
    return 0;
  }
  // The result is not needed: after -2 par already holds the defaults.
  fw_parse_par_pscan(bytes.data(), bytes.size(), par);
  return 0;
}

int fw_grava_par_pscan(const pscan_par* par, int save, int lockNum) {
  if (par == nullptr) return -1;
  if (save != 0) {
    if (clfw_save_table(kPscanFile, kPscanTemp, pack_par(*par), 0640, true) != 0) return -1;
    if (confl_conf_changed_ex(CONFL_PSCAN, static_cast<vku32>(lockNum), -1) != 0) return -2;
    send_signal_to(vk_pid_file_path("fwscanwatchd").c_str(), SIGHUP, "fwscanwatchd");
  }
  // With save at 0 the work starts here and only the kernel changes. Both tables are emptied even
  // when detection is off, so no old ranges stay behind.
  fw_init();
  if (fw_envia_parametro(kParamEnabled, &par->pscan_enabled) != 0 || fw_flush_tabela(kTableProtected) != 0 ||
      fw_flush_tabela(kTableExcluded) != 0)
    return -6;
  if (par->pscan_enabled == 0) return 0;
  ClfwEntTable ents;
  if (ents.load() != 0) return -3;
  const int rc = fw_envia_nets_pscan(kTableProtected, par->protected_ents, ents.ents, ents.count);
  return rc != 0 ? rc : fw_envia_nets_pscan(kTableExcluded, par->excluded_ents, ents.ents, ents.count);
}

int fw_envia_nets_pscan(int tabela, const char* names, const Entity* table, int count) {
  std::vector<fwsubnet4> ranges;
  if (const int rc = ranges_of(names, table, count, &ranges); rc != 0) return rc;
  if (ranges.empty()) return 0;
  return fw_envia_list_pscan(tabela, ranges.data(), static_cast<int>(ranges.size())) == 0 ? 0 : -6;
}

int fw_pscan_get_blocked_list(regra_block** list, int* count) {
  *list = nullptr;
  *count = 0;
  Device dev;
  if (dev.fd < 0) return -1;
  int len = 0;
  fwscanwatch_ioctl q{nullptr, &len};
  // Asked without a buffer, a module may answer that none would fit: the
  // length is given either way.
  if (fw_kdev_ioctl(dev.fd, FW_IOC_PSCAN_LIST, &q) != 0 && errno != EMSGSIZE) return -1;
  // len is in bytes: the room going in, the size coming out. A list of 30 records is asked for
  // with room for 40; if it has grown to 45 by then, EMSGSIZE can bring back 45 and the next try
  // has room for 55.
  for (int tries = 0; len > 0 && tries < kListTries; tries++) {
    if (len > INT32_MAX - kListGrowth) return -1;
    const int cap = len + kListGrowth;
    auto* buf = static_cast<regra_block*>(rec_alloc(static_cast<size_t>(cap)));
    if (buf == nullptr) return -1;
    len = cap;
    q = fwscanwatch_ioctl{buf, &len};
    if (fw_kdev_ioctl(dev.fd, FW_IOC_PSCAN_LIST, &q) == 0) {
      // Never counts past the buffer, and a partial record at the end is not counted.
      const int n = (len < cap ? len : cap) / static_cast<int>(sizeof(regra_block));
      if (n == 0) {
        rec_free(buf);
        return 0;
      }
      *list = buf;
      *count = n;
      return 0;
    }
    // Saved first, as rec_free may change errno.
    const int err = errno;
    rec_free(buf);
    if (err != EMSGSIZE) return -1;
    // The kernel says how long the list is now; one that says nothing gets
    // the room grown once more.
    if (len < cap) len = cap;
  }
  return len > 0 ? -1 : 0;
}

// 0 tells only that the daemon's socket took the request, not that the source is released yet.
int fw_pscan_remove_blocked_ip(vku32 ip) { return send_datagram(PSCAN_OP_RELEASE_ONE, ip); }

int fw_pscan_flush_blocked_ip() { return send_datagram(PSCAN_OP_RELEASE_ALL, 0); }
