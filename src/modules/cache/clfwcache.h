// The appliance's internal web cache: its sizing (a gzip container of the
// cache parameter document) and the parameter file squid includes.
#pragma once

#include "records/proxies/proxy_cache.h"

constexpr const char* kCacheConfFile = "/vekmar/config/firewall/fwcache_conf.tab";
constexpr const char* kCacheConfTemp = "/vekmar/config/firewall/fwcache_conf.tmp";
constexpr const char* kSquidParamFile = "/etc/squid/squid_param.conf";

enum {
  CLFWCACHE_NO_RECORD = -1,
  CLFWCACHE_PACK = -2,
  CLFWCACHE_SAVE = -3,
  CLFWCACHE_SQUID = -4,
};

// Reads the stored sizing into the caller's record.  0, the record untouched
// when the file cannot be opened; another load_gz_file code; -1 when the
// document does not unpack (the fields before the bad one read).
int clfwcache_load_conf(fwcache_params* params);
// Saves the sizing (mode 0640), writes squid's parameter file (0640,
// squid:squid), records the change under `lockNum` and, once it is
// recorded, sends squid SIGHUP.  The CLFWCACHE_ codes (the squid file is not
// written after a failed save), otherwise the change log's result.
int clfwcache_save_conf(const fwcache_params* params, int lockNum);
