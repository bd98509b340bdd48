/*
 * Turns named balancing links into numeric records by looking their names up in the entity table,
 * and reads and writes those records as a file. A host gateway supplies its own address, while an
 * interface gateway is queried through ioctls and, unless it is point-to-point, through its DHCP
 * lease. Loading can also refresh the records: each is matched by name to its named link and its
 * network and gateway are worked out again in place. The entity table is loaded afresh for each
 * conversion or refresh, so nothing resolved is cached between calls.
 */
#include "modules/ballink/clfwballink_easy.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/ballink/clfwballink.h"
#include "modules/common/clfwentaddr.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "store/vktcpip/vktcpipt.h"

namespace {

// Serves both as the host mask of a point-to-point interface and as the value a refresh stores
// when an interface gives no data.
constexpr vku32 kAllOnes = 0xffffffffu;
// The interface list's flag of an address taken by DHCP.
constexpr vku32 kIfDhcp = 4;
// A lease file is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxLeaseBytes = 1u << 20;
constexpr size_t kLeaseLineMax = 127;

constexpr RecField kEasyRows[] = {
    RF_TEXT(BalLinkEasy, lke_name, "lke_name", RF_REQ),
    RF_NUM(BalLinkEasy, lke_subnet_ip, "lke_subnet_ip", RF_REQ, 0),
    RF_NUM(BalLinkEasy, lke_subnet_mask, "lke_subnet_mask", 0, 0),
    RF_NUM(BalLinkEasy, lke_gw, "lke_gw", RF_REQ, 0),
    RF_NUM(BalLinkEasy, lke_ip_check_1, "lke_ip_check_1", RF_REQ, 0),
    RF_NUM(BalLinkEasy, lke_ip_check_2, "lke_ip_check_2", 0, 0),
    RF_NUM(BalLinkEasy, lke_ip_check_3, "lke_ip_check_3", 0, 0),
    RF_NUM(BalLinkEasy, lke_weight, "lke_weight", RF_REQ, 0),
    RF_NUM(BalLinkEasy, lke_up, "lke_up", 0, 1),
    RF_NUM(BalLinkEasy, type, "type", 0, 0),
    RF_NUM(BalLinkEasy, lke_metric, "lke_metric", 0, 0),
    RF_NUM(BalLinkEasy, lke_port, "lke_port", 0, 0),
};
constexpr RecTable kEasyTable = REC_TABLE(BalLinkEasy, kEasyRows);

// A name field of a named link, which need not be terminated.
std::string field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

// Accepts null, so the result of a table lookup can be passed straight in.
bool ent_is(const Entity* e, int type) { return e != nullptr && e->type == type; }

// A probe host: none named gives 0; otherwise it must be a host.
int probe_host(const ClfwEntTable& ents, const char* name, size_t size, int missing, vku32* out) {
  *out = 0;
  const std::string n = field(name, size);
  // Only the first probe host is mandatory, and code -16 identifies it: an empty name then goes on
  // to the lookup instead of returning 0.
  if (n.empty() && missing != -16) return 0;
  const Entity* e = ents.find(n.c_str());
  if (e == nullptr) return missing;
  vku32 mask = 0;
  // The code for a wrong type or unusable address is one below the "missing" code, for example -18
  // for a second probe not found and -19 for one that is not a host.
  if (e->type != ENT_HOST || !clfw_ent_addr(*e, out, &mask)) return missing - 1;
  return 0;
}

// Closes the descriptor on every return path of the interface query. A copy would close the same
// descriptor twice, so keep it a plain local.
struct IfSocket {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ~IfSocket() {
    if (fd >= 0) close(fd);
  }
};

vku32 sin_addr_of(const sockaddr& sa) {
  sockaddr_in in{};
  // Copying the bytes avoids reading a sockaddr through a pointer to another type; the address
  // stays in network order.
  std::memcpy(&in, &sa, sizeof in);
  return in.sin_addr.s_addr;
}

// The DHCP flag of the interface in the configured list: 0 set, -6 no
// list, -7 not listed, -8 not a DHCP interface.
int dhcp_configured(const char* if_name) {
  vk_tcpip_spec spec{};
  const int rc = vktcpip_load_tcpip_specific(&spec);
  int out = -6;
  if (rc == 0) {
    out = -7;
    for (vku32 i = 0; i < spec.n_interf && spec.interf != nullptr; i++) {
      // The bound is the size of the field, so a stored name that fills it without a terminator
      // still compares correctly.
      if (std::strncmp(spec.interf[i].name, if_name, sizeof spec.interf[i].name) != 0) continue;
      out = (spec.interf[i].flags & kIfDhcp) != 0 ? 0 : -8;
      break;
    }
  }
  vk_tcpip_spec_free(&spec);
  return out;
}

}  // namespace

const RecDocSpec kBalLinkEasyDoc{
    .collection = "ballink_easys", .item = "ballink_easy", .rows = &kEasyTable, .flags = RD_NO_COUNT};

bool clfwballink_lease_router(const char* line, size_t len, vku32* gw) {
  static constexpr char kHead[] = "  option routers";
  constexpr size_t head = sizeof kHead - 1;
  // A ';' beyond this limit is not seen, and such a line is then not taken as a routers option.
  if (len > kLeaseLineMax) len = kLeaseLineMax;
  if (len < head || std::memcmp(line, kHead, head) != 0) return false;
  const void* semi = std::memchr(line, ';', len);
  if (semi == nullptr) return false;
  *gw = 0;
  const size_t end = static_cast<size_t>(static_cast<const char*>(semi) - line);
  // Nothing lies between the option name and the ';', so the line counts as a routers option with
  // gateway 0. The check also keeps the length computed below from wrapping around.
  if (end <= head + 1) return true;
  // The text after "  option routers " up to the ';': a lease may name
  // several routers, separated by commas, of which the first is the one
  // to use.
  std::string text(line + head + 1, end - head - 1);
  text = text.substr(0, text.find(','));
  const size_t b = text.find_first_not_of(" \t");
  const size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return true;
  text = text.substr(b, e - b + 1);
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) == 1) *gw = a.s_addr;
  return true;
}

vku32 clfwballink_lease_gateway(const char* text, size_t len) {
  vku32 gw = 0;
  size_t pos = 0;
  while (pos < len) {
    const void* nl = std::memchr(text + pos, '\n', len - pos);
    // A last line without a newline runs to the end of the text; pos then passes len and the loop
    // stops.
    const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - text) : len;
    vku32 found = 0;
    // Later lines replace earlier ones because dhclient appends new leases to the end of its file.
    // A routers line without a valid address also replaces the value, with 0.
    if (clfwballink_lease_router(text + pos, end - pos, &found)) gw = found;
    pos = end + 1;
  }
  return gw;
}

// The outputs are filled step by step, so a failure may leave the address and mask already
// written; callers must go by the return code and not by the values.
int clfwballink_get_if_data(const char* if_name, vku32* ip, vku32* mask, vku32* gw) {
  if (if_name == nullptr || ip == nullptr || mask == nullptr || gw == nullptr) return -1;
  IfSocket s;
  if (s.fd < 0) return -1;
  ifreq rq{};
  std::snprintf(rq.ifr_name, sizeof rq.ifr_name, "%s", if_name);
  if (ioctl(s.fd, SIOCGIFFLAGS, &rq) != 0) return -2;
  // The flags are copied out now because ifreq keeps them in a union with the addresses, which the
  // next ioctl overwrites. The interface name lies outside that union and serves all the requests.
  const int flags = rq.ifr_flags;
  if ((flags & IFF_UP) == 0) return -3;
  if (ioctl(s.fd, SIOCGIFADDR, &rq) != 0) return -4;
  *ip = sin_addr_of(rq.ifr_addr);
  // A point-to-point link needs no lease, since its peer is the gateway; it returns before the
  // DHCP checks.
  if ((flags & IFF_POINTOPOINT) != 0) {
    if (ioctl(s.fd, SIOCGIFDSTADDR, &rq) != 0) return -5;
    *gw = sin_addr_of(rq.ifr_dstaddr);
    *mask = kAllOnes;
    return 0;
  }
  if (ioctl(s.fd, SIOCGIFNETMASK, &rq) != 0) return -4;
  *mask = sin_addr_of(rq.ifr_netmask);
  // From here on the gateway can only come from a lease, so an interface not configured for DHCP
  // is refused even though its address and mask are known.
  if (const int rc = dhcp_configured(if_name); rc != 0) return rc;
  char rel[128];
  std::snprintf(rel, sizeof rel, kDhclientLeases, if_name);
  std::string text;
  if (vk_read_bounded(vk_root_path(rel), kMaxLeaseBytes, &text) != 0) return -9;
  *gw = clfwballink_lease_gateway(text.data(), text.size());
  return *gw == 0 ? -10 : 0;
}

int link_2_easylink(BalLinkEasy** p_bles, int* p_n_bles, const BalLink* bls, int nbls) {
  if (p_bles == nullptr || p_n_bles == nullptr) return -1;
  *p_bles = nullptr;
  *p_n_bles = 0;
  if (nbls <= 0 || bls == nullptr) return 0;
  // Sized for the case where every link is kept; skipped links merely leave unused slots at the
  // end.
  auto* out = static_cast<BalLinkEasy*>(rec_calloc(static_cast<size_t>(nbls), sizeof(BalLinkEasy)));
  if (out == nullptr) return -1;
  ClfwEntTable ents;
  if (const int rc = ents.load(); rc != 0) {
    rec_free(out);
    return rc - 100;
  }
  int n = 0;
  int rc = 0;
  for (int i = 0; i < nbls && rc == 0; i++) {
    const BalLink& l = bls[i];
    if (l.lk_enabled == 0) continue;
    BalLinkEasy& e = out[n];
    // The slot may hold partial data from a link skipped after its interface query failed, because
    // n does not advance then. The reset also gives a host link without a subnet a network and
    // mask of 0.
    e = BalLinkEasy{};
    const Entity* gw = ents.find(field(l.lk_gw, sizeof l.lk_gw).c_str());
    const std::string subnet = field(l.lk_subnet, sizeof l.lk_subnet);
    if (gw == nullptr) {
      rc = -10;
    } else if (gw->type == ENT_INTERFACE) {
      const std::string dev = field(gw->u.interf.device, sizeof gw->u.interf.device);
      // An interface that is down or has no lease drops its link from the result without failing
      // the whole conversion.
      if (clfwballink_get_if_data(dev.c_str(), &e.lke_subnet_ip, &e.lke_subnet_mask, &e.lke_gw) != 0) continue;
      e.lke_subnet_ip &= e.lke_subnet_mask;
      // The network was just derived from the interface itself, so a subnet named as well is
      // rejected.
      if (!subnet.empty()) rc = -12;
    } else if (gw->type == ENT_HOST) {
      vku32 hmask = 0;
      if (!clfw_ent_addr(*gw, &e.lke_gw, &hmask)) rc = -11;
      if (rc == 0 && !subnet.empty()) {
        const Entity* net = ents.find(subnet.c_str());
        if (net == nullptr)
          rc = -13;
        else if (!ent_is(net, ENT_NETWORK) || !clfw_ent_addr(*net, &e.lke_subnet_ip, &e.lke_subnet_mask))
          rc = -14;
      }
    } else {
      rc = -11;
    }
    if (rc == 0) rc = probe_host(ents, l.lk_ip_check_1, sizeof l.lk_ip_check_1, -16, &e.lke_ip_check_1);
    if (rc == 0) rc = probe_host(ents, l.lk_ip_check_2, sizeof l.lk_ip_check_2, -18, &e.lke_ip_check_2);
    if (rc == 0) rc = probe_host(ents, l.lk_ip_check_3, sizeof l.lk_ip_check_3, -20, &e.lke_ip_check_3);
    if (rc != 0) break;
    e.lke_up = l.lk_up;
    e.type = l.type;
    e.lke_weight = l.lk_weight;
    e.lke_metric = l.lk_metric;
    e.lke_port = l.lk_port;
    std::memcpy(e.lke_name, l.lk_name, sizeof e.lke_name);
    e.lke_name[sizeof e.lke_name - 1] = 0;
    n++;
  }
  // With no link left the result is still 0, but the array is released and the caller keeps the
  // null pointer and zero count set at the start.
  if (rc != 0 || n == 0) {
    rec_free(out);
    return rc;
  }
  *p_bles = out;
  *p_n_bles = n;
  return 0;
}

// The first match wins. The pointer leads into the caller's array and is valid only as long as
// that array is.
BalLink* get_link_by_name(BalLinkConf* blc, const char* link_name) {
  if (blc == nullptr || link_name == nullptr || blc->blink == nullptr) return nullptr;
  for (int i = 0; i < blc->n_links; i++)
    if (std::strncmp(blc->blink[i].lk_name, link_name, sizeof blc->blink[i].lk_name) == 0) return &blc->blink[i];
  return nullptr;
}

// Only the network, mask, gateway and type are renewed; probe hosts, weight, up state, metric and
// port keep their present values.
int clfwballink_refresh_conf(BalLinkConf* blc) {
  if (blc == nullptr) return -1;
  ClfwEntTable ents;
  if (ents.load() != 0) return -1;
  for (int i = 0; i < blc->n_easy_lks && blc->blinkE != nullptr; i++) {
    BalLinkEasy& e = blc->blinkE[i];
    // One byte longer than the field, so the name is terminated even when it fills all 64
    // characters.
    char name[sizeof e.lke_name + 1] = {};
    std::memcpy(name, e.lke_name, sizeof e.lke_name);
    const BalLink* l = get_link_by_name(blc, name);
    if (l == nullptr) return -1;
    const Entity* gw = ents.find(field(l->lk_gw, sizeof l->lk_gw).c_str());
    if (gw == nullptr) return -1;
    const std::string subnet = field(l->lk_subnet, sizeof l->lk_subnet);
    if (gw->type == ENT_INTERFACE) {
      const std::string dev = field(gw->u.interf.device, sizeof gw->u.interf.device);
      vku32 ip = 0, mask = 0, via = 0;
      // Unlike the conversion, a refresh keeps the record of an interface without data and sets
      // its network, mask and gateway to all ones. This also discards anything a failed query
      // wrote.
      if (clfwballink_get_if_data(dev.c_str(), &ip, &mask, &via) != 0) ip = mask = via = kAllOnes;
      e.lke_subnet_ip = ip & mask;
      e.lke_subnet_mask = mask;
      e.lke_gw = via;
    } else {
      vku32 hmask = 0;
      if (gw->type == ENT_HOST) clfw_ent_addr(*gw, &e.lke_gw, &hmask);
      // Cleared first so that a link which no longer names a subnet does not keep its old one.
      e.lke_subnet_ip = e.lke_subnet_mask = 0;
      if (!subnet.empty()) {
        const Entity* net = ents.find(subnet.c_str());
        if (!ent_is(net, ENT_NETWORK) || !clfw_ent_addr(*net, &e.lke_subnet_ip, &e.lke_subnet_mask)) return -1;
      }
    }
    e.type = l->type;
  }
  return 0;
}

int empacota_ballink_easy(char** buf, int* buf_len, const BalLinkEasy* ble, int n_ble) {
  if (buf == nullptr || buf_len == nullptr) return -2;
  *buf = nullptr;
  *buf_len = 0;
  // The pointer and the count must agree both ways: a count of 0 with a non-null array is refused
  // too.
  if (n_ble < 0 || (n_ble > 0) != (ble != nullptr)) return -2;
  if (n_ble == 0) return 0;
  return rec_pack(&kBalLinkEasyDoc, buf, buf_len, ble, n_ble, nullptr);
}

int desempacota_ballink_easy(const char* buf, int buf_len, BalLinkEasy** ble, int* n_ble) {
  return rec_unpack_array(&kBalLinkEasyDoc, buf, buf_len, ble, n_ble);
}

void clfwballink_free_easy(BalLinkEasy** ble, int* n_ble) {
  if (ble != nullptr) {
    rec_free(*ble);
    *ble = nullptr;
  }
  if (n_ble != nullptr) *n_ble = 0;
}

int clfwballink_load_easy_conf_with_update(BalLinkEasy** p_bles, int* p_n_bles, int update) {
  if (p_bles == nullptr || p_n_bles == nullptr) return -2;
  *p_bles = nullptr;
  *p_n_bles = 0;
  char* text = nullptr;
  int len = 0;
  if (load_gz_file(vk_root_path(kBalLinkEasyFile).c_str(), &text, &len) != 0) return 0;
  const int rc = len > 0 ? desempacota_ballink_easy(text, len, p_bles, p_n_bles) : 0;
  std::free(text);
  if (rc != 0) {
    clfwballink_free_easy(p_bles, p_n_bles);
    return -7;
  }
  if (update == 0) return 0;
  // Borrows the caller's array, so the refresh changes the loaded records directly; only the named
  // links loaded next are released here.
  BalLinkConf blc{nullptr, *p_bles, 0, *p_n_bles};
  // A named-links file that does not read gives -17 (-7 minus 10). The caller still owns the
  // loaded list and must free it despite the error.
  if (const int c = clfwballink_load_conf(&blc.blink, &blc.n_links); c < 0) return c - 10;
  const int r = clfwballink_refresh_conf(&blc);
  freeBallink(blc.blink, blc.n_links);
  return r < 0 ? r - 20 : 0;
}

int clfwballink_load_easy_conf(BalLinkEasy** p_bles, int* p_n_bles) {
  return clfwballink_load_easy_conf_with_update(p_bles, p_n_bles, 1);
}

int clfwballink_save_easy_conf_to_xml(const BalLinkEasy* ble, int n_ble) {
  const std::string path = vk_root_path(kBalLinkEasyFile);
  // A negative count or a null array is treated like an empty list and removes the file as well.
  if (n_ble <= 0 || ble == nullptr) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -4;
  char* text = nullptr;
  int len = 0;
  if (empacota_ballink_easy(&text, &len, ble, n_ble) != 0 || text == nullptr) {
    RecDoc::_xmlFree(text);
    return -3;
  }
  const int rc = save_gz_file(path.c_str(), vk_root_path(kBalLinkEasyTemp).c_str(), 0640, text, len);
  RecDoc::_xmlFree(text);
  return rc == 0 ? 0 : -4;
}
