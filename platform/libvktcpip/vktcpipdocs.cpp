// The settings this library keeps as documents in its folder (IPv4 and
// IPv6 routing, PPPoE, 3G dialer, DHCP and routing protocols), and the
// journal of the daemons it would start: on the appliance those saves
// rewrite the daemons' files and restart them; here each start is one line
// of the journal, which a test reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "libvktcpip/vktcpiplive.h"
#include "libvktcpip/vktcpipmodes.h"
#include "libvktcpip/vktcpipstore.h"
#include "records/netif/vktcpippack.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/vktcpip/vktcpipifc.h"

namespace {

constexpr const char* kDir = "/vekmar/config/vktcpip/";

// One kind of stored document: its file and the record's packer, reader and
// release.
template <typename R>
struct DocStore {
  const char* file;
  // Gives the text in memory that doc_save releases with free, and its length; 0 on success.
  int (*pack)(char**, int*, const R*);
  int (*unpack)(const char*, int, R**);
  // Releases what a record owns but not the record itself, since vktcpip_load_3g calls it on a
  // local one.
  void (*release)(R*);
};

constexpr DocStore<vk_tcpip4> kTcpip4{"tcpip4.xml", vktcpip_empacota_tcpip4, vktcpip_desempacota_tcpip4,
                                      vk_tcpip4_free};
constexpr DocStore<vk_tcpip6> kTcpip6{"tcpip6.xml", vktcpip_empacota_tcpip6, vktcpip_desempacota_tcpip6,
                                      vk_tcpip6_free};
constexpr DocStore<vk_pppoe> kPppoe{"pppoe.xml", vktcpip_empacota_pppoe, vktcpip_desempacota_pppoe, vk_pppoe_free};
constexpr DocStore<vk_3g> k3g{"dialer-3g.xml", vktcpip_empacota_3g, vktcpip_desempacota_3g, vk_3g_free};
constexpr DocStore<vk_dhcp> kDhcp{"dhcp.xml", vktcpip_empacota_dhcp, vktcpip_desempacota_dhcp, vk_dhcp_free};
constexpr DocStore<vk_route_protocols> kRproto{"rproto.xml", vktcpip_empacota_route_protocols,
                                               vktcpip_desempacota_route_protocols, vk_route_protocols_free};

std::string doc_path(const char* file) { return vk_root_path(std::string(kDir) + file); }

// The stored record into `out` (zeroed first; the caller releases it):
// 0; CANT_READ_FILE missing or unreadable; MEMORY_ERROR; DESEMPACOTA_ERROR.
// An empty file is a record with nothing set.
template <typename R>
int doc_load(const DocStore<R>& s, R* out) {
  std::memset(out, 0, sizeof *out);
  char* raw = nullptr;
  size_t len = 0;
  const int rc = read_all_file(doc_path(s.file).c_str(), &raw, &len);
  std::unique_ptr<char, decltype(&std::free)> buf(raw, &std::free);
  if (rc == -3) return MEMORY_ERROR;
  if (rc != 0) return CANT_READ_FILE;
  R* rec = nullptr;
  // 16 MiB is the limit, which also keeps the length inside an int. len counts the terminator
  // added by read_all_file, so an empty file has len 1.
  if (len - 1 > (1u << 24) || s.unpack(raw, static_cast<int>(len - 1), &rec) != 0) return DESEMPACOTA_ERROR;
  // The copy is shallow: pointers inside rec move to out, so s.release on rec would free what the
  // caller now holds.
  if (rec != nullptr) std::memcpy(out, rec, sizeof *out);
  std::free(rec);  // its contents now belong to `out`
  return 0;
}

template <typename R>
int doc_save(const DocStore<R>& s, const R* rec) {
  char* text = nullptr;
  int len = 0;
  if (s.pack(&text, &len, rec) != 0 || text == nullptr) return EMPACOTA_ERROR;
  std::unique_ptr<char, decltype(&std::free)> hold(text, &std::free);
  const std::string file = doc_path(s.file);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  return vk_save_file(file.c_str(), text, static_cast<size_t>(len), 0640, nullptr, nullptr) == 0 ? 0 : CANT_SAVE_FILE;
}

// A text of a record that ends up in a daemon's file: terminated inside its
// field and on one line.
template <size_t N>
bool line_text(const char (&f)[N]) {
  const size_t n = strnlen(f, N);
  return n < N && std::memchr(f, '\n', n) == nullptr && std::memchr(f, '\r', n) == nullptr;
}

template <size_t N>
bool addr_text(const char (&f)[N], int family, bool may_be_empty) {
  unsigned char buf[16];
  // inet_pton reads up to a terminator, so the field must be known to have one first.
  if (!line_text(f)) return false;
  return (may_be_empty && f[0] == '\0') || inet_pton(family, f, buf) == 1;
}

template <size_t N>
bool name_text(const char (&f)[N], bool may_be_empty) {
  return line_text(f) && ((may_be_empty && f[0] == '\0') || vktcpip_valid_ifname(f));
}

// A string vector of the record: each text on one line.
bool vector_lines(const char* v) {
  // The texts lie back to back, each with its terminator, and an empty one ends the vector: eth0
  // and eth1 are "eth0\0eth1\0\0". A null vector passes as empty.
  for (int i = 0; v != nullptr && *v != '\0' && i < 65536; v += std::strlen(v) + 1, ++i)
    if (std::strpbrk(v, "\r\n") != nullptr) return false;
  return true;
}

// Run before a loop over the array: a count without an array is refused, and so is one above 4096.
// A null array with count 0 passes.
template <typename E>
bool array_ok(const E* a, vku32 n) {
  return (a != nullptr || n == 0) && n <= 4096;
}

// The result is in network byte order. A text that is no address gives 0, the same value as the
// default route's destination, so texts go through addr_text before they come here.
uint32_t ip4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

bool sound(const vk_tcpip4& t) {
  if (!addr_text(t.gateway, AF_INET, true) || !array_ok(t.routes.routes, t.routes.route_size)) return false;
  for (vku32 i = 0; i < t.routes.route_size; ++i) {
    const vk_route4_entry& r = t.routes.routes[i];
    // The tests run left to right: the mask is known to be an address before ip4 reads it. Static
    // routes need a gateway; the others may leave it empty, but one that is given must be an
    // address.
    if (!addr_text(r.rede, AF_INET, false) || !addr_text(r.mascara, AF_INET, false) ||
        vktcpip_mask_prefix(ip4(r.mascara)) < 0 || !addr_text(r.gateway, AF_INET, r.type != VKTCPIP_ROUTE_TYPE_STATIC))
      return false;
  }
  return true;
}

bool sound(const vk_tcpip6& t) {
  if (!addr_text(t.gateway6, AF_INET6, true) || !name_text(t.device_gateway6, true) ||
      !array_ok(t.routes6.routes, t.routes6.route_size))
    return false;
  for (vku32 i = 0; i < t.routes6.route_size; ++i) {
    // The network must be given, while device and gateway may be empty. The prefix runs from 0,
    // which matches everything, to 128, a single host.
    const vk_route6_entry& r = t.routes6.routes[i];
    if (!name_text(r.device, true) || !addr_text(r.rede6, AF_INET6, false) || !addr_text(r.gateway6, AF_INET6, true) ||
        r.prefix < 0 || r.prefix > 128)
      return false;
  }
  return true;
}

bool sound(const vk_pppoe& p) {
  if (!array_ok(p.pppoes, p.pppoe_size)) return false;
  for (vku32 i = 0; i < p.pppoe_size; ++i) {
    const vk_pppoe_if& x = p.pppoes[i];
    if (!name_text(x.eth, false) || !name_text(x.device, false) || !line_text(x.provider) || !line_text(x.username) ||
        !line_text(x.password) || !line_text(x.extra_opts))
      return false;
  }
  return true;
}

bool sound(const vk_3g& g) {
  if (!array_ok(g.if3gs, g.if3g_size)) return false;
  for (vku32 i = 0; i < g.if3g_size; ++i) {
    const vk_3g_if& x = g.if3gs[i];
    if (!name_text(x.device, false) || !line_text(x.productid) || !line_text(x.vendorid) || !line_text(x.apn) ||
        !line_text(x.username) || !line_text(x.password))
      return false;
  }
  return true;
}

// The check covers just the half that the mode selects: in relay mode the server ranges are not
// looked at, and with neither mode the record passes as it is.
bool sound(const vk_dhcp& d) {
  if (d.mode == VK_DHCP_MODE_RELAY) return vector_lines(d.relay.servers) && vector_lines(d.relay.ifs);
  if (d.mode != VK_DHCP_MODE_SERVER) return true;
  if (!array_ok(d.server.ranges, d.server.ranges_len)) return false;
  for (vku32 i = 0; i < d.server.ranges_len; ++i) {
    const vk_dhcp_ranges& r = d.server.ranges[i];
    if (!line_text(r.scope_name) || !addr_text(r.subnet, AF_INET, false) || !addr_text(r.netmask, AF_INET, false) ||
        !addr_text(r.pool_addr.start, AF_INET, false) || !addr_text(r.pool_addr.end, AF_INET, false) ||
        !line_text(r.domain) || !vector_lines(r.routers) || !array_ok(r.excluded, r.excluded_len) ||
        !array_ok(r.reserves, r.reserves_len))
      return false;
    for (const auto& s : r.dns)
      if (!addr_text(s, AF_INET, true)) return false;
    for (const auto& s : r.wins)
      if (!addr_text(s, AF_INET, true)) return false;
    for (vku32 k = 0; k < r.reserves_len; ++k)
      if (!line_text(r.reserves[k].host) || !addr_text(r.reserves[k].ipv4, AF_INET, false)) return false;
  }
  return true;
}

bool sound(const vk_route_protocols& rp) {
  if (!line_text(rp.rip_password) || !line_text(rp.ospf_key) || !vector_lines(rp.rip_neighbors) ||
      !array_ok(rp.ifcs, rp.n_ifcs) || !array_ok(rp.net_ents, rp.net_ents_len))
    return false;
  for (vku32 i = 0; i < rp.n_ifcs; ++i)
    if (!name_text(rp.ifcs[i].name, false)) return false;
  for (vku32 i = 0; i < rp.net_ents_len; ++i)
    if (!addr_text(rp.net_ents[i].address, AF_INET, false) || !addr_text(rp.net_ents[i].netmask, AF_INET, false))
      return false;
  return true;
}

// IPv4 and IPv6 settings.  The callers test the loaders for -1 only, so
// every failure is INVALID_ARG: a torn file must not read as settings with
// no gateway, which applied would take the default route away.
template <typename R>
int address_load(const DocStore<R>& s, R* rec) {
  return rec != nullptr && doc_load(s, rec) == 0 ? 0 : INVALID_ARG;
}

// The checked save of a record the library keeps.
template <typename R>
int checked_save(const DocStore<R>& s, const R* rec) {
  // The record's type picks the sound overload. A null or refused record leaves the stored file as
  // it was.
  return rec == nullptr || !sound(*rec) ? INVALID_ARG : doc_save(s, rec);
}

// A route already there counts as set, so settings can be applied again.
int add_route(uint32_t dst, uint32_t mask, uint32_t gw, int metric) {
  // errno is read straight after the call; another library call between the two could change it.
  const int rc = vktcpip_add_rt4(dst, mask, gw, metric);
  return rc == VKTCPIP_ROUTE_REFUSED && errno == EEXIST ? 0 : rc;
}

// Accepts flags 0 or 3. With why "saved", flags 3 and rp->flags 1 the line is "rproto saved
// flags=3 rip=on ospf=off"; with flags 0 it ends after "flags=0".
int rproto_daemons(const vk_route_protocols* rp, int flags, const char* why) {
  if (rp == nullptr || (flags != 0 && flags != 3)) return INVALID_ARG;
  std::string line = std::string("rproto ") + why + " flags=" + std::to_string(flags);
  if (flags != 0)
    line += std::string(" rip=") + ((rp->flags & 1) ? "on" : "off") + " ospf=" + ((rp->flags & 2) ? "on" : "off");
  return vktcpip_journal(line);
}

}  // namespace

int vktcpip_journal(const std::string& line) {
  // A text with a newline is refused, as it would read back as two entries.
  if (line.find('\n') != std::string::npos) return INVALID_ARG;
  const std::string file = vk_root_path(VKTCPIP_JOURNAL_FILE);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return CANT_SAVE_FILE;
  const std::string text = line + "\n";  // one write, so lines of two writers never mix
  const bool ok = vk_write_all(fd, text.data(), text.size());
  // safe_close comes first in the test, so the descriptor is closed even when the write failed.
  return safe_close(fd) == 0 && ok ? 0 : CANT_SAVE_FILE;
}

int vktcpip_load_tcpip4(vk_tcpip4* t) { return address_load(kTcpip4, t); }

int vktcpip_save_tcpip4(const vk_tcpip4* t) { return checked_save(kTcpip4, t); }

int vktcpip_set_tcpip4(const vk_tcpip4* t) {
  if (t == nullptr || !sound(*t)) return INVALID_ARG;
  if (t->gateway[0] != '\0' && t->gw_type == VKTCPIP_ROUTE_TYPE_STATIC) {
    // The result is ignored: having no default route to delete is no error.
    vktcpip_del_rt4(0, 0, 0);  // the default route is replaced, whatever it went through
    if (const int rc = add_route(0, 0, ip4(t->gateway), 0); rc != 0) return rc;
  }
  for (vku32 i = 0; i < t->routes.route_size; ++i) {
    const vk_route4_entry& r = t->routes.routes[i];
    if (r.type != VKTCPIP_ROUTE_TYPE_STATIC) continue;  // the others belong to a daemon or a device
    const uint32_t mask = ip4(r.mascara);
    if (const int rc = add_route(ip4(r.rede) & mask, mask, ip4(r.gateway), r.metric < 0 ? 0 : r.metric); rc != 0)
      return rc;
  }
  return 0;
}

int vktcpip_load_tcpip6(vk_tcpip6* t) { return address_load(kTcpip6, t); }

int vktcpip_save_tcpip6(const vk_tcpip6* t) { return checked_save(kTcpip6, t); }

// Changes no live route or address: after the check it writes one journal line, such as "ipv6 on
// gateway=- routes=2" when no gateway is set.
int vktcpip_set_tcpip6(const vk_tcpip6* t) {
  if (t == nullptr || !sound(*t)) return INVALID_ARG;
  return vktcpip_journal(std::string("ipv6 ") + (t->enabled ? "on" : "off") + " gateway=" +
                         (t->gateway6[0] ? t->gateway6 : "-") + " routes=" + std::to_string(t->routes6.route_size));
}

int vktcpip_set_routes6(const vk_tcpip6* t) {
  if (t == nullptr || !sound(*t)) return INVALID_ARG;
  return vktcpip_journal("routes6 " + std::to_string(t->routes6.route_size));
}

// PPPoE: nothing configured reads as an empty list.
int vktcpip_load_pppoe(vk_pppoe* p) {
  if (p == nullptr) return INVALID_ARG;
  const int rc = doc_load(kPppoe, p);
  // CANT_READ_FILE alone does not tell a missing file from an unreadable one, so the file is
  // looked for; when it is missing, p has already been zeroed by doc_load.
  return rc == CANT_READ_FILE && !std::filesystem::exists(doc_path(kPppoe.file)) ? 0 : rc;
}

// The document is saved first, then each entry gets a line such as "pppoe start ppp0 over eth1",
// with " (off)" added when bit 0 of its flags is clear. A journal failure is returned although the
// document is already saved.
int vktcpip_save_pppoe(const vk_pppoe* p, int start) {
  const int rc = checked_save(kPppoe, p);
  for (vku32 i = 0; rc == 0 && start != 0 && i < p->pppoe_size; ++i)
    if (const int jr = vktcpip_journal(std::string("pppoe start ") + p->pppoes[i].device + " over " + p->pppoes[i].eth +
                                       ((p->pppoes[i].flags & 1) ? "" : " (off)"));
        jr != 0)
      return jr;
  return rc;
}

// Adds to the list in x, which the caller must have set up: entries there win, and stored ones
// with a new device name are appended. ppp0 in x with ppp0 and ppp1 in the file gives ppp0, ppp1.
int vktcpip_load_3g(vk_3g* x) {
  if (x == nullptr || !array_ok(x->if3gs, x->if3g_size)) return INVALID_ARG;
  vk_3g dialer;
  const int rc = doc_load(k3g, &dialer);
  std::unique_ptr<vk_3g, void (*)(vk_3g*)> hold(&dialer, k3g.release);
  if (rc == MEMORY_ERROR) return rc;
  if (rc != 0) return CANT_LOAD_WVDIAL_CONF;
  for (vku32 i = 0; i < dialer.if3g_size; ++i) {
    const vk_3g_if& d = dialer.if3gs[i];
    bool known = false;
    // x grows in this loop, so a device named twice in the file is added once.
    for (vku32 k = 0; k < x->if3g_size && !known; ++k) known = std::strcmp(x->if3gs[k].device, d.device) == 0;
    if (known) continue;
    // x->if3gs must be null or come from malloc. If realloc fails, the old array and the entries
    // added so far stay with x.
    auto* grown = static_cast<vk_3g_if*>(std::realloc(x->if3gs, (x->if3g_size + 1) * sizeof(vk_3g_if)));
    if (grown == nullptr) return MEMORY_ERROR;
    grown[x->if3g_size++] = d;
    x->if3gs = grown;
  }
  return 0;
}

int vktcpip_save_3g(const vk_3g* x, int start) {
  const int rc = checked_save(k3g, x);
  // rc is tested before x is read: a null x has already made it non-zero.
  for (vku32 i = 0; rc == 0 && start != 0 && i < x->if3g_size; ++i)
    if (const int jr = vktcpip_journal(std::string("3g start ") + x->if3gs[i].device); jr != 0) return jr;
  return rc;
}

// With flags 0 the settings are saved and nothing is journalled; other values go into the line as
// they are. A mode that is neither server nor relay is written as off.
int vktcpip_save_dhcp(const vk_dhcp* dhcp, int flags) {
  const int rc = checked_save(kDhcp, dhcp);
  if (rc != 0 || flags == 0) return rc;
  const char* what = dhcp->mode == VK_DHCP_MODE_SERVER ? "server" : dhcp->mode == VK_DHCP_MODE_RELAY ? "relay" : "off";
  return vktcpip_journal(std::string("dhcp ") + what + " flags=" + std::to_string(flags));
}

int vktcpip_save_rproto(const vk_route_protocols* rp, int flags) {
  // Tested before the save, although rproto_daemons tests it again: otherwise bad flags would be
  // reported with the document already written.
  if (rp == nullptr || (flags != 0 && flags != 3)) return INVALID_ARG;
  const int rc = checked_save(kRproto, rp);
  return rc != 0 ? rc : rproto_daemons(rp, flags, "saved");
}

// Saves nothing: the record given is checked and journalled as "restart", whatever the file holds.
int vktcpip_start_rproto_daemons(const vk_route_protocols* rp, int flags) {
  if (rp == nullptr || !sound(*rp)) return INVALID_ARG;
  return rproto_daemons(rp, flags, "restart");
}

// Passes on the code of doc_load, so the caller can tell an unreadable file from a document that
// does not unpack; vktcpip_load_tcpip4 folds both into INVALID_ARG.
int vktcpip_load_rproto_stored(vk_route_protocols* rp) { return rp == nullptr ? INVALID_ARG : doc_load(kRproto, rp); }

int vktcpip_load_dhcp_stored(vk_dhcp* dhcp) { return dhcp == nullptr ? INVALID_ARG : doc_load(kDhcp, dhcp); }
