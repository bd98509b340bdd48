#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "libvktcpip/vktcpipstore.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"

namespace {

template <size_t N>
void terminate(char (&text)[N]) {
  text[N - 1] = '\0';
}

// A record from the file holds whatever the file held: texts are cut inside
// their fields and the count of IPv6 slots kept to the slots there are, so a
// reader can neither run past a field nor index past the array.
void make_sound(vk_interface* r) {
  terminate(r->name);
  terminate(r->name_bridge);
  terminate(r->name_vlan);
  terminate(r->name_bond);
  terminate(r->bond_opts);
  terminate(r->ipv4);
  terminate(r->ipv4_mask);
  terminate(r->point);
  terminate(r->broadcast);
  for (int i = 0; i < VK_IF_ALIASES; ++i) {
    terminate(r->aliases[i]);
    terminate(r->aliases_mask[i]);
  }
  for (auto& a : r->ipv6) terminate(a);
  if (r->ipv6_n > VK_IF_IPV6) r->ipv6_n = VK_IF_IPV6;
}

}  // namespace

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
  if (spec == nullptr || (spec->interf == nullptr && spec->n_interf != 0) || spec->n_interf > VKTCPIP_MAX_INTERFACES)
    return INVALID_ARG;
  const std::string file = vk_root_path(VKTCPIP_SPECIFIC_FILE);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);  // the library's own folder
  const size_t len = static_cast<size_t>(spec->n_interf) * sizeof(vk_interface);
  return vk_save_file(file.c_str(), spec->interf, len, 0640, "root", "daemon") == 0 ? 0 : CANT_SAVE_FILE;
}
