// Arbitrary bytes as the OpenVPN archive that cluster state 67 installs:
// written to the archive's path on a sandbox root of the process's own and
// installed as fwvpnlinkd's receiving side does (the check of every member,
// then the replacement of /etc/openvpn).
//
// Invariants: the archive is gone afterwards; an archive whose check fails
// is never installed, and a failed install keeps the old tree byte for byte;
// an install leaves only directories and regular files in /etc/openvpn; and
// nothing outside /etc/openvpn changes, whatever the member names say.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "modules/openvpn/clfwvpnlink.h"
#include "runtime/sys/vkdir.h"
#include "runtime/sys/vkroot.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;

void remove_root() { removePathRecursive(g_root.c_str()); }

const char kOldConf[] = "dev tun\nport 1194\n";

void put_old_tree() {
  fs::remove_all(vk_root_path(OPENVPN_CONF_DIR));
  fs::create_directories(vk_root_path("/etc/openvpn/site1"));
  std::ofstream(vk_root_path("/etc/openvpn/site1/site1.conf")) << kOldConf;
}

// Every entry under `dir` but the subtree `skip`: its kind and, for a
// regular file, its content.
std::map<std::string, std::string> listing(const fs::path& dir, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status st = it->symlink_status();
    std::string what = std::to_string(static_cast<int>(st.type()));
    if (fs::is_regular_file(st)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      what += ":" + s.str();
    }
    out[it->path().string()] = what;
  }
  return out;
}

void setup() {
  if (!g_root.empty()) return;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/openvpn_install_fuzz.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_root = tmpl;
  std::atexit(remove_root);
  setenv("VEKMAR_ROOT", g_root.c_str(), 1);
  fs::create_directories(vk_root_path("/tmp"));
  fs::create_directories(vk_root_path("/vekmar/config/firewall"));
  std::ofstream(vk_root_path("/etc/outside.conf")) << "left alone\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setup();
  put_old_tree();
  const std::string archive = vk_root_path(OPENVPN_CONF_ZIP);
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const fs::path conf = vk_root_path(OPENVPN_CONF_DIR);
  auto before = listing(g_root, conf);
  before.erase(archive);
  const auto old_tree = listing(conf, fs::path());
  const bool checked = openvpn_zip_check(archive.c_str()) == 0;
  const int rc = replace_openvpn_conf_dir(archive.c_str());
  if (rc != 0 && rc != 2) std::abort();
  if (!checked && rc == 0) std::abort();
  if (fs::exists(fs::symlink_status(archive))) std::abort();
  if (listing(g_root, conf) != before) std::abort();
  if (!fs::is_directory(fs::symlink_status(conf))) std::abort();
  if (rc != 0) {
    if (listing(conf, fs::path()) != old_tree) std::abort();
    return 0;
  }
  for (const auto& [path, what] : listing(conf, fs::path())) {
    const int kind = std::atoi(what.c_str());
    if (kind != static_cast<int>(fs::file_type::regular) && kind != static_cast<int>(fs::file_type::directory))
      std::abort();
  }
  return 0;
}
