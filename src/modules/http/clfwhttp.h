// The web proxy's configuration and that of the programs beside it: the
// advertising-site patterns of the URL analyser, the proxy's global settings,
// the HTTPS-inspection settings, the cache peers (and the lines squid
// includes for them), the recent web hits kept by the cluster, which entities
// the settings use, and the captive portal's switch and SSH account.
//
// Every file path below is a system path, taken under the sandbox root.
#pragma once

#include <cstdio>

#include "records/core/entity.h"
#include "records/proxies/proxy_cache.h"
#include "records/proxies/proxy_http.h"
#include "records/proxies/proxy_ntlm_https.h"
#include "records/proxies/urld_hit.h"

constexpr const char* kAdSitesFile = "/vekmar/config/firewall/ad_sites-450.http";
constexpr const char* kHttpParFile = "/vekmar/config/firewall/parametros-510.http";
constexpr const char* kHttpsFile = "/vekmar/config/firewall/https.conf";
constexpr const char* kHttpsTemp = "/vekmar/config/firewall/https.tmp";
constexpr const char* kHttpCacheFile = "/vekmar/config/firewall/http_cache_params.http";
constexpr const char* kSquidHierarchFile = "/etc/squid/squid_hierarch.conf";
constexpr const char* kSquidPidFile = "/var/run/squid.pid";

// Longest advertising-site pattern; a longer line is cut into several.
constexpr int kAdSiteMax = 249;
// Patterns of the list used while no file exists.
constexpr int kAdSitesBuiltIn = 16;
// Site-login timeout of settings that cannot be read, in seconds.
constexpr vku32 kSiteLoginDefaultTimeout = 14400;

// ---- advertising-site patterns

// The stored patterns (or, with no file, the built-in list, the file not
// created) into a new array of new texts freed with fw_libera_ad_sites.
// 0, or 1 (nothing handed back) when the file cannot be opened or read or
// memory runs out.
int fw_recebe_ad_sites(char*** sites, int* count);
// The reader's work on an open stream: lines of at most kAdSiteMax
// characters, blank ones skipped.  0 or 1, as above.
int fw_parse_ad_sites(FILE* in, char*** sites, int* count);
// One pattern per line (a pattern holding a line break is refused: 1,
// nothing replaced), recorded under `lockNum` and told to fwsitefilterd
// (SIGUSR2).  0; 1 not saved; 2 the change log refused (saved, not told).
int fw_grava_ad_sites(char** sites, int count, int lockNum);
void fw_libera_ad_sites(char** sites, int count);

// ---- global settings

// A new record the caller releases with libera_http_reg; with no file the
// defaults are saved first.  0; 1 the file cannot be created or read; the
// unpacker's negative code.
int fw_recebe_par_http(http_reg** reg);
// Saves the record (mode 0640, root:daemon) and allows the "wlp" account's
// SSH login when both the captive portal and the proxy's authentication are
// on (refuses it otherwise).  With `avisa`, records the change and tells the
// proxy's daemons and the kernel.  0; 1 not packed or not saved; 2 the
// change log refused (saved, nobody told).
int fw_grava_par_http_ex(const http_reg* reg, int lockNum, int avisa);
// Saves the built-in defaults (nobody told): fw_grava_par_http_ex's result.
int create_default_par_http();

// ---- HTTPS inspection

// 0 with a new record, or with none when there is no file; a negative
// load_gz_file code; -1 a stored text that does not unpack.
int clfw_recebe_https_conf(https_conf** conf);
// Saves the record (none: an empty payload), signals fwwebproxd (SIGPWR)
// and then records the change.  0; -1 not packed or not saved; -2 the
// change log refused (saved and signalled).
int clfw_grava_https_conf(const https_conf* conf, int lockNum);

// ---- cache peers

// A new record (released with libera_http_cache_params(&p, 1)).  A file
// that is missing or does not read is replaced by a switched-off record,
// which is returned.  0, or -3 when memory runs out.
int fw_recebe_http_cache_params(http_cache_params** params);
// Saves the record and writes squid's peer lines, then asks squid to
// reload.  0; 1 a peer refused (a host, login or domain that is empty where
// required or holds blanks or control characters: nothing replaced), the
// settings not saved, or the squid file not written (the settings then
// saved and squid not told).
int fw_grava_http_cache_params(const http_cache_params* params);
// SIGHUP to squid through its pid file.
void cache_reload_conf();

// ---- the rest

// The web hits of every cluster member into a new array of `count` records
// (free() it).  0; -3 a reply that is not a whole number of records; the
// cluster client's error minus 10000.
int clfwhttp_get_sess_list(fwsitefilterd_saved_hit** hits, int* count);
// 1 when the entity is a search-pattern list named among the definition's
// excluded sites, else 0.
int fw_check_av_def_ents(const http_av_def* settings, const Entity* e);
// 1 when the stored settings use the entity, else 0 (also when they cannot
// be read).
int fw_check_http_ents(const Entity* e);
// The stored captive-portal switch; 0 when the settings cannot be read.
int clfwhttp_is_wlp_enabled();
// Allow or refuse the captive portal's "wlp" account in sshd: 0, or 11 when
// the sshd configuration could not be changed.
int clfwwlp_enable_ssh_user();
int clfwwlp_disable_ssh_user();
// Copies a site-login page into `dst` with buffers of its own; its
// logo_name, logo_format and redirectURL stay.  0, or -1 when memory runs
// out (then `dst`'s buffers are cleared).
int fw_http_site_login_cp(http_site_login* dst, const http_site_login* src);
