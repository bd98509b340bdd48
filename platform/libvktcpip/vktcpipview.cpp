/*
 * Writes and reads the library's own files under the sandbox root for a test. It keeps no state:
 * what one call leaves in a file is what the next one finds. The live table and the interface list
 * go through the library's readers, while the journal is only split into lines.
 */
#include "libvktcpip/vktcpipview.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "libvktcpip/vktcpipstore.h"
#include "runtime/sys/vkroot.h"

namespace {

// A file that cannot be opened reads as empty text, so without a recorded table `live` succeeds
// with an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void VktcpipView::seed_live(const std::string& table_text) {
  const std::filesystem::path file = vk_root_path(VKTCPIP_LIVE_FILE);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << table_text;
}

bool VktcpipView::live(LiveTable* out) {
  const std::string text = read_file(vk_root_path(VKTCPIP_LIVE_FILE));
  int bad_line = 0;
  return vktcpip_parse_live_table(text.data(), text.size(), out, &bad_line) == 0;
}

std::vector<vk_interface> VktcpipView::stored(vkid id) {
  std::vector<vk_interface> out;
  vk_tcpip_spec spec{nullptr, 0};
  // Releases the list after a failed load as well.
  std::unique_ptr<vk_tcpip_spec, decltype(&vk_tcpip_spec_free)> hold(&spec, &vk_tcpip_spec_free);
  if (vktcpip_load_tcpip_specific(&spec) != 0) return out;
  for (vku32 i = 0; i < spec.n_interf; ++i)
    if (spec.interf[i].id == id) out.push_back(spec.interf[i]);
  return out;
}

std::vector<std::string> VktcpipView::journal() {
  std::vector<std::string> out;
  std::istringstream in(read_file(vk_root_path(VKTCPIP_JOURNAL_FILE)));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
