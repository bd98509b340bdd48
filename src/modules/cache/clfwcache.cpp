#include "modules/cache/clfwcache.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "modules/common/clfwmod_files.h"
#include "records/proxies/cache_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/confl/clfwadminlog.h"

namespace {

// Sections 11 (HTTP), 17 (request forwarding), 26 (tunnels) and 97 (access
// controls) in detail, everything else at its first level.  "ALL" and its
// level form one word: "ALL, 1" would set every section to 0.
constexpr const char* kDebugOn = "ALL,1 11,2 17,9 26,9 97,9";
constexpr const char* kDebugOff = "ALL,0";

std::string squid_params(const fwcache_params& p) {
  char text[1024];
  std::snprintf(text, sizeof text,
                "# Internal Cache parameters\n\n"
                "# keep X MB in mem\n"
                "cache_mem %d MB\n"
                "# cache dir\n"
                "cache_dir rock /var/spool/squid %d max-size=32764 swap-timeout=%d max-swap-rate=%d\n"
                "# Maximum object size in cache\n"
                "maximum_object_size %d MB\n"
                "# Number of main squid processes\n"
                "workers %d\n"
                "# debug options\n"
                "debug_options %s\n",
                p.cache_mem, p.cache_dir, p.swap_timeout, p.swap_rate, p.max_object_size, p.workers,
                p.debug != 0 ? kDebugOn : kDebugOff);
  return text;
}

}  // namespace

int clfwcache_load_conf(fwcache_params* params) {
  if (params == nullptr) return CLFWCACHE_NO_RECORD;
  char* raw = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(kCacheConfFile).c_str(), &raw, &len);
  if (rc == -1) return 0;
  if (rc != 0) return rc;
  std::unique_ptr<char, decltype(&std::free)> text(raw, std::free);
  return desempacota_cache_params(text.get(), len, params) == 0 ? 0 : -1;
}

int clfwcache_save_conf(const fwcache_params* params, int lockNum) {
  if (params == nullptr) return CLFWCACHE_NO_RECORD;
  char* raw = nullptr;
  int len = 0;
  if (empacota_cache_params(&raw, &len, params) != 0 || raw == nullptr) {
    std::free(raw);
    return CLFWCACHE_PACK;
  }
  std::unique_ptr<char, decltype(&std::free)> text(raw, std::free);
  if (save_gz_file(vk_root_path(kCacheConfFile).c_str(), vk_root_path(kCacheConfTemp).c_str(), 0640, text.get(), len) !=
      0)
    return CLFWCACHE_SAVE;
  const std::string lines = squid_params(*params);
  if (clfwmod_save_squid_file(kSquidParamFile, lines.data(), lines.size()) != 0) return CLFWCACHE_SQUID;
  // squid is told once the change is recorded: after a refusal the files
  // hold the new sizing, which squid takes at its next reload.
  const int rc = confl_conf_changed_ex(CONFL_INT_CACHE_CONF, static_cast<vku32>(lockNum), -1);
  if (rc == 0) clfwmod_reload_squid();
  return rc;
}
