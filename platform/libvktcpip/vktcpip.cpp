/*
 * Stores interface records as a flat file of fixed-size structs and applies such records to the
 * devices of the machine. Loading checks the size of the file and cuts each text inside its field
 * before handing the caller a malloc'd array; the checks before a save refuse texts with line
 * breaks. A save by id reads the stored list back, swaps the records of one id and writes the
 * whole again. Applying by id takes the records one after another through the live calls: MTU,
 * hardware address, IPv4 addresses, then up or down.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libvktcpip/vktcpiplive.h"
#include "libvktcpip/vktcpipstore.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/vktcpip/vktcpipifc.h"

namespace {

// Every text field of a record, in order.
template <typename R, typename F>
void each_text(R& r, F f) {
  // The fields reach the callback as array references, so sizeof there gives the full field size;
  // R may be const for checking or plain for changing.
  f(r.name);
  f(r.name_bridge);
  f(r.name_vlan);
  f(r.name_bond);
  f(r.bond_opts);
  f(r.ipv4);
  f(r.ipv4_mask);
  f(r.point);
  f(r.broadcast);
  for (int i = 0; i < VK_IF_ALIASES; ++i) {
    f(r.aliases[i]);
    f(r.aliases_mask[i]);
  }
  // All slots are visited, not just the first ipv6_n of them.
  for (auto& a : r.ipv6) f(a);
}

// A record from the file holds whatever the file held: texts are cut inside
// their fields and the count of IPv6 slots kept to the slots there are, so a
// reader can neither run past a field nor index past the array.
void make_sound(vk_interface* r) {
  // A field filled to its end loses its last character: 16 bytes without a terminator become 15
  // characters.
  each_text(*r, [](auto& text) { text[sizeof text - 1] = '\0'; });
  if (r->ipv6_n > VK_IF_IPV6) r->ipv6_n = VK_IF_IPV6;
}

// A list handed in: its array where its count says, and no text of two
// lines (the interface files written from it would gain a line).
bool sound_list(const vk_tcpip_spec* spec) {
  if (spec == nullptr || (spec->interf == nullptr && spec->n_interf != 0) || spec->n_interf > VKTCPIP_MAX_INTERFACES)
    return false;
  bool ok = true;
  for (vku32 i = 0; i < spec->n_interf; ++i)
    each_text(spec->interf[i], [&](const auto& text) {
      // strnlen stops at the end of the field, so a text without a terminator is still checked;
      // bytes after a terminator are not looked at.
      const size_t n = strnlen(text, sizeof text);
      ok = ok && std::memchr(text, '\n', n) == nullptr && std::memchr(text, '\r', n) == nullptr;
    });
  return ok;
}

}  // namespace

// The array is made with malloc because vktcpip_add_interface grows it with realloc. A size that
// is no multiple of the record, such as two records and one byte, is refused, and zero bytes give
// an empty list with a null array. On failure the spec stays empty.
int vktcpip_parse_specific(const void* bytes, size_t len, vk_tcpip_spec* spec) {
  spec->interf = nullptr;
  spec->n_interf = 0;
  if (len % sizeof(vk_interface) != 0) return CANT_READ_FILE;
  const size_t n = len / sizeof(vk_interface);
  if (n > VKTCPIP_MAX_INTERFACES) return CANT_READ_FILE;
  if (n == 0) return 0;
  auto* recs = static_cast<vk_interface*>(std::malloc(len));
  if (recs == nullptr) return MEMORY_ERROR;
  std::memcpy(recs, bytes, len);
  for (size_t i = 0; i < n; ++i) make_sound(&recs[i]);
  spec->interf = recs;
  spec->n_interf = static_cast<vku32>(n);
  return 0;
}

int vktcpip_load_tcpip_specific(vk_tcpip_spec* spec) {
  if (spec == nullptr) return INVALID_ARG;
  spec->interf = nullptr;
  spec->n_interf = 0;
  const std::string file = vk_root_path(VKTCPIP_SPECIFIC_FILE);
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) > VKTCPIP_MAX_INTERFACES * sizeof(vk_interface))
    return CANT_READ_FILE;
  char* raw = nullptr;
  size_t len = 0;
  const int rc = read_all_file(file.c_str(), &raw, &len);
  std::unique_ptr<char, decltype(&std::free)> buf(raw, &std::free);
  if (rc == -3) return MEMORY_ERROR;
  if (rc != 0) return CANT_READ_FILE;
  return vktcpip_parse_specific(buf.get(), len - 1, spec);  // the count holds the added terminator
}

int vktcpip_save_tcpip_specific(const vk_tcpip_spec* spec) {
  if (!sound_list(spec)) return INVALID_ARG;
  const std::string file = vk_root_path(VKTCPIP_SPECIFIC_FILE);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);  // the library's own folder
  const size_t len = static_cast<size_t>(spec->n_interf) * sizeof(vk_interface);
  return vk_save_file(file.c_str(), spec->interf, len, 0640, "root", "daemon") == 0 ? 0 : CANT_SAVE_FILE;
}

int vktcpip_load_tcpip_specific_ex(vk_tcpip_spec* spec) {
  const int rc = vktcpip_load_tcpip_specific(spec);
  if (rc != 0) return rc;
  const int wr = vktcpip_add_wireless_present(spec);
  // The list is released on failure, so the caller holds nothing when the result is not 0.
  if (wr != 0) vk_tcpip_spec_free(spec);
  return wr;
}

int vktcpip_save_tcpip_specific_byid(const vk_tcpip_spec* spec, vkid id) {
  if (!sound_list(spec)) return INVALID_ARG;
  vk_tcpip_spec stored{nullptr, 0};
  const int rc = vktcpip_load_tcpip_specific(&stored);
  std::unique_ptr<vk_tcpip_spec, decltype(&vk_tcpip_spec_free)> hold(&stored, &vk_tcpip_spec_free);
  // A torn store would lose the other members' records if rewritten.
  if (rc != 0 && rc != CANT_READ_FILE) return rc;
  // CANT_READ_FILE also stands for a missing file, which counts as an empty store; one that exists
  // but cannot be read stops the save.
  if (rc == CANT_READ_FILE && std::filesystem::exists(vk_root_path(VKTCPIP_SPECIFIC_FILE))) return CANT_READ_FILE;
  std::vector<vk_interface> out;
  // Other ids keep their order and the records of this id go to the end: stored ids 1, 2, 3 with
  // id 2 give 1, 3, 2. If the spec holds none of that id, its stored records are dropped.
  for (vku32 i = 0; i < stored.n_interf; ++i)
    if (stored.interf[i].id != id) out.push_back(stored.interf[i]);
  for (vku32 i = 0; i < spec->n_interf; ++i)
    if (spec->interf[i].id == id) out.push_back(spec->interf[i]);
  if (out.size() > VKTCPIP_MAX_INTERFACES) return INVALID_ARG;
  const vk_tcpip_spec merged{out.data(), static_cast<vku32>(out.size())};
  return vktcpip_save_tcpip_specific(&merged);
}

int vktcpip_add_interface(const vk_interface* rec, vk_tcpip_spec* spec) {
  if (rec == nullptr || !sound_list(spec) || spec->n_interf >= VKTCPIP_MAX_INTERFACES) return INVALID_ARG;
  // spec->interf must be null or come from malloc. After a failed realloc the old array still
  // belongs to the spec.
  auto* grown = static_cast<vk_interface*>(std::realloc(spec->interf, (spec->n_interf + 1) * sizeof(vk_interface)));
  if (grown == nullptr) return MEMORY_ERROR;
  std::memcpy(&grown[spec->n_interf], rec, sizeof *rec);
  spec->interf = grown;
  ++spec->n_interf;
  return 0;
}

int vktcpip_clear_mac(vk_tcpip_spec* spec) {
  if (!sound_list(spec)) return INVALID_ARG;
  for (vku32 i = 0; i < spec->n_interf; ++i) std::memset(spec->interf[i].mac_addr, 0, sizeof spec->interf[i].mac_addr);
  return 0;
}

int vktcpip_set_inteface4(const vk_interface* rec) {
  if (rec == nullptr) return INVALID_ARG;
  vk_interface r = *rec;
  make_sound(&r);
  if (vktcpip_clear_ipv4(r.name) != 0) return INVALID_ARG;
  if (r.ipv4[0] != '\0' && (vktcpip_set_addr4(r.name, r.ipv4) != 0 || vktcpip_set_netmask4(r.name, r.ipv4_mask) != 0))
    return INVALID_ARG;
  // The label takes the slot's number, not a running count: with slot 0 empty, slot 2 of eth0 is
  // still eth0:2.
  for (int k = 0; k < VK_IF_ALIASES; ++k) {
    if (r.aliases[k][0] == '\0') continue;
    std::string label = std::string(r.name) + ":" + std::to_string(k);
    label.resize(std::min<size_t>(label.size(), VK_IF_NAME - 1));  // cut to a device name's length
    if (vktcpip_set_addr4(label.c_str(), r.aliases[k]) != 0 ||
        vktcpip_set_netmask4(label.c_str(), r.aliases_mask[k]) != 0)
      return INVALID_ARG;
  }
  return 0;
}

int vktcpip_set_spec_byid_cluster(const vk_tcpip_spec* spec, vkid id, int is_master) {
  (void)is_master;  // every member holds its own addresses; the shared ones belong to the heartbeat
  if (!sound_list(spec)) return INVALID_ARG;
  for (vku32 i = 0; i < spec->n_interf; ++i) {
    vk_interface r = spec->interf[i];
    make_sound(&r);
    if (r.id != id) continue;
    if (!vktcpip_valid_ifname(r.name)) return INVALID_ARG;
    unsigned char mac[6];
    if (vktcpip_get_hwaddr(r.name, mac) != 0) continue;  // not present: applied when it appears
    static const unsigned char zero[6] = {};
    // An MTU of 0 leaves the device's own in place, and so does an all-zero hardware address,
    // which is what vktcpip_clear_mac puts into a record.
    if (r.mtu != 0 && vktcpip_set_mtu(r.name, r.mtu) != 0) return INVALID_ARG;
    if (std::memcmp(r.mac_addr, zero, 6) != 0 && std::memcmp(r.mac_addr, mac, 6) != 0 &&
        vktcpip_set_hwaddr(r.name, r.mac_addr) != 0)
      return INVALID_ARG;
    if (vktcpip_set_inteface4(&r) != 0) return INVALID_ARG;
    if (vktcpip_set_ifup(r.name, (r.flags & VKTCPIP_IF_UP) ? 1 : 0) != 0) return INVALID_ARG;
  }
  return 0;
}
