/*
 * Loads and saves the advertising-site patterns, the global HTTP settings and the HTTPS inspection
 * settings. A save writes its file before the change is recorded, so a refused change log leaves
 * the new file in place. Reading the HTTP settings can also write: when the file is missing,
 * defaults are saved and then read back. Saving them also switches SSH access of the
 * captive-portal account. The remaining functions search the HTTP settings for an entity name,
 * fetch session records through the cluster call and deep-copy a site-login record.
 */
#include "modules/http/clfwhttp.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "modules/common/clfwmod_files.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/proxies/http_doc.h"
#include "records/proxies/ntlm_https_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkowner.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vkuser.h"
#include "store/confl/clfwadminlog.h"
#include "store/confl/fwstatexd.h"
#include "store/kernel/fwclcarg.h"

namespace {

using CharPtr = std::unique_ptr<char, decltype(&std::free)>;

// Kernel parameter of the site-login timeout.
constexpr int kSiteLoginParam = 49;
// Growth step of the pattern array.
constexpr int kAdSitesStep = 64;
// The captive portal's local account.
constexpr const char* kWlpLogin = "wlp";

// clang-format off
constexpr const char* kBuiltInAdSites[kAdSitesBuiltIn] = {
    "*.doubleclick.net", "ad.*", "*/ad", "ads.*", "*/ads", "banner.*", "banners.*", "*/banner", "*/banners",
    "*.imgserve.net/ads/*", "adserver.*", "adserv.*", "*.adnxs.com", "*.adform.net", "*.criteo.com",
    "*.taboola.com",
};
// clang-format on

int built_in_ad_sites(char*** sites, int* count) {
  // The list has the same shape as a parsed one, an array of separate blocks, so callers release
  // both with fw_libera_ad_sites.
  auto** list = static_cast<char**>(rec_calloc(kAdSitesBuiltIn, sizeof(char*)));
  if (list == nullptr) return 1;
  for (int i = 0; i < kAdSitesBuiltIn; ++i) {
    list[i] = static_cast<char*>(rec_calloc(1, kAdSiteMax + 1));
    if (list[i] == nullptr) {
      fw_libera_ad_sites(list, i);
      return 1;
    }
    std::strncpy(list[i], kBuiltInAdSites[i], kAdSiteMax);
  }
  *sites = list;
  *count = kAdSitesBuiltIn;
  return 0;
}

// Names lie end to end and an empty one closes the list: for a 0 b 0 0 the pointer stops at
// offsets 0, 2 and 4.
bool in_name_list(const char* list, const char* name) {
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1)
    if (std::strcmp(p, name) == 0) return true;
  return false;
}

// Taking the field as an array reference keeps its size, which bounds the comparison when a name
// fills the field without a zero.
bool same_name(const char (&field)[ENT_NAME_SIZE], const char* name) {
  return std::strncmp(field, name, sizeof field) == 0;
}

// A new entity-name list holding one name.
char* one_name_list(const char* name) {
  // Two bytes beyond the name hold its own zero and the empty name that closes the list. The
  // default MIME type has 27 characters, so 29 bytes are allocated.
  const size_t n = std::strlen(name);
  auto* list = static_cast<char*>(rec_calloc(1, n + 2));
  if (list != nullptr) std::memcpy(list, name, n);
  return list;
}

// Expects a zeroed record: what is not set here stays 0, including wlp, so saving the defaults
// switches the captive-portal account's SSH access off.
void fill_defaults(http_reg* r) {
  r->java = 1;
  r->client_timeout = 30;
  r->keep_alive_timeout = 10;
  r->server_timeout = 30;
  r->https_timeout = 30;
  r->n_procs = 3;
  r->hit_list_timeout = 15;
  r->av_download_http_screen = 1;
  r->cli_auth_domain = 1;
}

}  // namespace

// ---- advertising-site patterns

void fw_libera_ad_sites(char** sites, int count) {
  if (sites == nullptr) return;
  for (int i = 0; i < count; ++i) rec_free(sites[i]);
  rec_free(sites);
}

int fw_parse_ad_sites(FILE* in, char*** sites, int* count) {
  if (in == nullptr || sites == nullptr || count == nullptr) return 1;
  *sites = nullptr;
  *count = 0;
  char** list = nullptr;
  int n = 0;
  bool ok = true;
  char line[kAdSiteMax + 1];
  while (ok && std::fgets(line, sizeof line, in) != nullptr) {
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
    // A pattern of exactly kAdSiteMax characters fills the buffer without its newline; the next
    // read returns that newline alone, and it is dropped here with the blank lines.
    if (len == 0) continue;
    // Grows at n = 0, 64, 128 and so on. A blank line does not get this far, so it cannot repeat a
    // step.
    if (n % kAdSitesStep == 0) {
      auto** grown = static_cast<char**>(std::realloc(list, (static_cast<size_t>(n) + kAdSitesStep) * sizeof(char*)));
      ok = grown != nullptr;
      if (ok) list = grown;
    }
    if (ok) {
      list[n] = rec_strdup(line);
      ok = list[n] != nullptr;
    }
    if (ok) ++n;
  }
  // fgets returns null both at the end and on a read error; ferror tells them apart, so a partly
  // read file is not taken as complete.
  if (!ok || std::ferror(in)) {
    fw_libera_ad_sites(list, n);
    return 1;
  }
  *sites = list;
  *count = n;
  return 0;
}

int fw_recebe_ad_sites(char*** sites, int* count) {
  if (sites == nullptr || count == nullptr) return 1;
  *sites = nullptr;
  *count = 0;
  FILE* in = std::fopen(vk_root_path(kAdSitesFile).c_str(), "re");
  // Only a missing file selects the built-in patterns. An empty file is a valid choice of none and
  // gives a null list with count 0.
  if (in == nullptr) return errno == ENOENT ? built_in_ad_sites(sites, count) : 1;
  const int rc = fw_parse_ad_sites(in, sites, count);
  std::fclose(in);
  return rc;
}

int fw_grava_ad_sites(char** sites, int count, int lockNum) {
  // A null array is allowed with count 0; it saves an empty file, so the next load gives no
  // patterns and not the built-in ones.
  if (count < 0 || (count > 0 && sites == nullptr)) return 1;
  std::string text;
  for (int i = 0; i < count; ++i) {
    // A line break would turn one pattern into two when read back.
    if (sites[i] == nullptr || std::strchr(sites[i], '\n') != nullptr) return 1;
    text += sites[i];
    text += '\n';
  }
  if (vk_save_file(vk_root_path(kAdSitesFile).c_str(), text.data(), text.size(), 0640, "root", "daemon") != 0) return 1;
  if (confl_conf_changed_ex(CONFL_AD_SITES, static_cast<vku32>(lockNum), -1) != 0) return 2;
  clfwmod_signal("fwsitefilterd", SIGUSR2);
  return 0;
}

// ---- global settings

int create_default_par_http() {
  http_reg* r = static_cast<http_reg*>(rec_calloc(1, sizeof(http_reg)));
  if (r == nullptr) return 1;
  fill_defaults(r);
  r->block_files.mime_types = one_name_list("application/x-msn-messenger");
  // avisa 0 limits this to the file and the account: no change record, signals or kernel
  // parameter. That matters because a plain read of the settings can lead here.
  const int rc = r->block_files.mime_types == nullptr ? 1 : fw_grava_par_http_ex(r, 0, 0);
  libera_http_reg(&r);
  return rc;
}

int fw_recebe_par_http(http_reg** reg) {
  if (reg == nullptr) return 1;
  *reg = nullptr;
  const std::string path = vk_root_path(kHttpParFile);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT && create_default_par_http() != 0) return 1;
  char* raw = nullptr;
  size_t len = 0;
  if (read_all_file(path.c_str(), &raw, &len) != 0) return 1;
  CharPtr text(raw, std::free);
  // The length counts the terminating zero that the reader adds.
  const int rc = desempacota_http(text.get(), static_cast<int>(len - 1), reg);
  if (rc != 0) return rc;
  return *reg == nullptr ? 1 : 0;  // an empty file holds no settings
}

int fw_grava_par_http_ex(const http_reg* reg, int lockNum, int avisa) {
  if (reg == nullptr) return 1;
  char* raw = nullptr;
  int len = 0;
  if (empacota_http(&raw, &len, reg) != 0 || raw == nullptr || len <= 0) {
    std::free(raw);
    return 1;
  }
  CharPtr text(raw, std::free);
  if (vk_save_file(vk_root_path(kHttpParFile).c_str(), text.get(), static_cast<size_t>(len), 0640, "root", "daemon") !=
      0)
    return 1;
  // Runs whatever avisa is, so that the account follows the saved file. Both flags are needed: wlp
  // 1 with autentica_http 0 disables access.
  if (reg->wlp != 0 && reg->autentica_http != 0)
    clfwwlp_enable_ssh_user();
  else
    clfwwlp_disable_ssh_user();
  if (avisa == 0) return 0;
  if (confl_conf_changed_ex(CONFL_HTTP, static_cast<vku32>(lockNum), -1) != 0) return 2;
  clfwmod_signal("fwwebproxd", SIGHUP);
  clfwmod_signal("fwsitefilterd", SIGUSR1);
  clfwmod_signal("fwdlscand", SIGHUP);
  clfwmod_signal("fwtlsproxd", SIGPWR);
  clfwmod_signal("fwpersonad", SIGPWR);
  const vku32 timeout = reg->s_login.timeout;
  // The settings are saved by now, so a kernel that does not take the timeout does not turn the
  // result into a failure.
  if (fw_init() == 0) fw_envia_parametro(kSiteLoginParam, &timeout);
  return 0;
}

// ---- HTTPS inspection

int clfw_recebe_https_conf(https_conf** conf) {
  if (conf == nullptr) return -1;
  *conf = nullptr;
  char* raw = nullptr;
  int len = 0;
  const int rc = load_gz_file(vk_root_path(kHttpsFile).c_str(), &raw, &len);
  // Success with *conf still null means nothing is stored, so callers must test the pointer as
  // well as the code.
  if (rc == -1 && errno == ENOENT) return 0;
  if (rc != 0) return rc;
  CharPtr text(raw, std::free);
  return desempacota_https(text.get(), len, conf) == 0 ? 0 : -1;
}

int clfw_grava_https_conf(const https_conf* conf, int lockNum) {
  char* raw = nullptr;
  int len = 0;
  if (empacota_https(&raw, &len, conf) != 0) {
    std::free(raw);
    return -1;
  }
  CharPtr text(raw, std::free);
  const std::string path = vk_root_path(kHttpsFile);
  if (save_gz_file(path.c_str(), vk_root_path(kHttpsTemp).c_str(), 0640, text.get(), text ? len : 0) != 0) return -1;
  fw_chown(path.c_str(), "root", "daemon");
  // The proxy rereads its certificates before the change is recorded: a
  // refused record still leaves it running with what is saved.
  clfwmod_signal("fwwebproxd", SIGPWR);
  return confl_conf_changed_ex(CONFL_HTTPS, static_cast<vku32>(lockNum), -1) != 0 ? -2 : 0;
}

// ---- the rest

int clfwhttp_get_sess_list(fwsitefilterd_saved_hit** hits, int* count) {
  if (hits == nullptr || count == nullptr) return -3;
  *hits = nullptr;
  *count = 0;
  void* buf = nullptr;
  int len = 0;
  const int rc = confl_get_data_from_cluster_ex(FWSTATEXD_CONV_WWW_SESS, &buf, &len, nullptr, 0);
  // Codes of the cluster call are shifted to keep them apart from the -3 used here: -1 becomes
  // -10001.
  if (rc != 0) return rc - 10000;
  // The reply is used in place as an array, so its size must be a whole number of records; on
  // success the caller owns the buffer.
  if (len < 0 || len % static_cast<int>(sizeof(fwsitefilterd_saved_hit)) != 0) {
    std::free(buf);
    return -3;
  }
  *hits = static_cast<fwsitefilterd_saved_hit*>(buf);
  *count = len / static_cast<int>(sizeof(fwsitefilterd_saved_hit));
  return 0;
}

int fw_check_av_def_ents(const http_av_def* settings, const Entity* e) {
  if (settings == nullptr || e == nullptr || e->type != ENT_SEARCH_PATTERNS) return 0;
  // in_name_list uses strcmp, so a name that fills its field needs the extra zero.
  char name[ENT_NAME_SIZE + 1] = {};
  std::memcpy(name, e->name, ENT_NAME_SIZE);
  return in_name_list(settings->excluded_sites_ents, name) ? 1 : 0;
}

int fw_check_http_ents(const Entity* e) {
  // An empty name would compare equal to a settings field that holds no name, so it is turned away
  // first.
  if (e == nullptr || e->name[0] == '\0') return 0;
  http_reg* reg = nullptr;
  if (fw_recebe_par_http(&reg) != 0) return 0;
  const bool used = fw_check_av_def_ents(&reg->av_online, e) || fw_check_av_def_ents(&reg->av_download, e) ||
                    fw_check_av_def_ents(&reg->block_files, e) || same_name(reg->av_ent_name, e->name) ||
                    same_name(reg->url_ent_name, e->name);
  libera_http_reg(&reg);
  return used ? 1 : 0;
}

int clfwhttp_is_wlp_enabled() {
  http_reg* reg = nullptr;
  if (fw_recebe_par_http(&reg) != 0) return 0;
  const int on = reg->wlp;
  libera_http_reg(&reg);
  return on;
}

int clfwwlp_enable_ssh_user() { return vkuser_enable_ssh(kWlpLogin) == VKUSER_OK ? 0 : 11; }

int clfwwlp_disable_ssh_user() { return vkuser_disable_ssh(kWlpLogin) == VKUSER_OK ? 0 : 11; }

namespace {

// A copy of `n` bytes (none for none); false when memory runs out.
bool dup_bytes(vku8** out, const vku8* src, size_t n) {
  *out = nullptr;
  // Nothing to copy is success with a null result, so false means only that memory ran out.
  if (src == nullptr || n == 0) return true;
  *out = static_cast<vku8*>(rec_alloc(n));
  if (*out == nullptr) return false;
  std::memcpy(*out, src, n);
  return true;
}

bool dup_text(char** out, const char* src) {
  *out = nullptr;
  if (src == nullptr) return true;
  *out = rec_strdup(src);
  return *out != nullptr;
}

// A negative length cast straight to size_t would become huge; here -1 gives 0.
size_t byte_count(vki32 n) { return n > 0 ? static_cast<size_t>(n) : 0; }

}  // namespace

int fw_http_site_login_cp(http_site_login* dst, const http_site_login* src) {
  // The destination must not own buffers: its pointers are overwritten without being freed, on
  // success and on failure alike.
  if (dst == nullptr || src == nullptr) return -1;
  // Everything is duplicated before the destination changes, so a failure
  // frees only the copies made here.
  http_site_login c{};
  // The chain stops at the first failure, and c starts zeroed, so pointers not reached are null in
  // the cleanup.
  const bool ok = dup_bytes(&c.cert_buf, src->cert_buf, byte_count(src->cert_len)) &&
                  dup_bytes(&c.key_buf, src->key_buf, byte_count(src->key_len)) &&
                  dup_text(&c.key_pass, src->key_pass) && dup_text(&c.login_instructions, src->login_instructions) &&
                  dup_bytes(&c.logo_data, src->logo_data, src->logo_size);
  if (!ok) {
    for (void* p : {static_cast<void*>(c.cert_buf), static_cast<void*>(c.key_buf), static_cast<void*>(c.key_pass),
                    static_cast<void*>(c.login_instructions), static_cast<void*>(c.logo_data)})
      rec_free(p);
    std::memset(dst, 0, sizeof *dst);
    return -1;
  }
  dst->enable = src->enable;
  dst->cert_len = src->cert_len;
  dst->key_len = src->key_len;
  std::memcpy(dst->title, src->title, sizeof dst->title);
  dst->timeout = src->timeout;
  dst->flags = src->flags;
  dst->logo_size = src->logo_size;
  dst->cert_buf = c.cert_buf;
  dst->key_buf = c.key_buf;
  dst->key_pass = c.key_pass;
  dst->login_instructions = c.login_instructions;
  dst->logo_data = c.logo_data;
  return 0;
}
