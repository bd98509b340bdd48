// Arbitrary bytes as the two cache files the module clients read: the cache
// peers' settings and the internal cache's sizing, under a private sandbox
// root made on first use.  A peer file that does not read is replaced by a
// switched-off one; whatever peers are read either are refused or become
// squid lines of the four directives the writer knows, and nothing else:
// no byte of the file may start a directive of its own.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "modules/cache/clfwcache.h"
#include "modules/http/clfwhttp.h"
#include "records/libera.h"

namespace {

// Kept in a plain array: the exit handler that removes the root runs after
// the destructors of statics made before it was registered.
char g_root[4096];

const char* fuzz_root() {
  if (g_root[0] == '\0') {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vkcache.XXXXXX").string();
    if (tmpl.size() >= sizeof g_root || mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::filesystem::create_directories(tmpl + "/vekmar/config/firewall");
    std::filesystem::create_directories(tmpl + "/etc/squid");
    setenv("VEKMAR_ROOT", tmpl.c_str(), 1);
    std::memcpy(g_root, tmpl.c_str(), tmpl.size() + 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_root, ec);
    });
  }
  return g_root;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
}

void check_squid_lines(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::istringstream lines(all.str());
  for (std::string line; std::getline(lines, line);) {
    bool known = false;
    for (const char* d : {"icp_port ", "cache_peer ", "acl ", "cache_peer_access "}) known |= line.starts_with(d);
    if (!known) std::abort();
  }
}

void check_peers(const http_cache_params* p) {
  if (p == nullptr) std::abort();
  const http_cache_node* prev = nullptr;
  for (const http_cache_node* n = p->nodes.first; n != nullptr; prev = n, n = n->next) {
    if (n->prev != prev) std::abort();
    if (strnlen(n->hostname, sizeof n->hostname) == sizeof n->hostname ||
        strnlen(n->username, sizeof n->username) == sizeof n->username ||
        strnlen(n->passwd, sizeof n->passwd) == sizeof n->passwd)
      std::abort();
  }
  if (p->nodes.last != prev) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = fuzz_root();
  put(root + kHttpCacheFile, data, size);
  http_cache_params* p = nullptr;
  if (fw_recebe_http_cache_params(&p) != 0) std::abort();  // only memory running out fails
  check_peers(p);
  if (fw_grava_http_cache_params(p) == 0) check_squid_lines(root + kSquidHierarchFile);
  libera_http_cache_params(&p, 1);

  put(root + kCacheConfFile, data, size);
  fwcache_params sizing{};
  clfwcache_load_conf(&sizing);
  return 0;
}
