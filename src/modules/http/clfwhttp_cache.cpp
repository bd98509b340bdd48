// The cache peers: their settings file and the peer lines squid includes.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "modules/common/clfwmod_files.h"
#include "modules/http/clfwhttp.h"
#include "records/engine/recmem.h"
#include "records/libera.h"
#include "records/proxies/cache_doc.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"

namespace {

using CharPtr = std::unique_ptr<char, decltype(&std::free)>;

// A word squid reads as one: not empty, no blanks or control characters (a
// line break would add any directive), no further byte in `refused`.
template <size_t N>
bool squid_word(const char (&field)[N], const char* refused = "") {
  const size_t n = strnlen(field, N);
  if (n == 0 || n == N) return false;
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    if (c <= ' ' || c == 0x7F || std::strchr(refused, c) != nullptr) return false;
  }
  return true;
}

const char (&domain_at(const http_cache_node& p, int i))[HTTP_CACHE_DOMAIN_SIZE] {
  return *reinterpret_cast<const char(*)[HTTP_CACHE_DOMAIN_SIZE]>(p.excluded_domains +
                                                                  static_cast<size_t>(i) * HTTP_CACHE_DOMAIN_SIZE);
}

int n_domains(const http_cache_node& p) { return p.excluded_domains != nullptr && p.n_domains > 0 ? p.n_domains : 0; }

bool peer_ok(const http_cache_node& p) {
  if (!squid_word(p.hostname)) return false;
  // squid splits login= at the first colon: the user cannot hold one.
  if (p.do_login != 0 && (!squid_word(p.username, ":") || (p.passwd[0] != '\0' && !squid_word(p.passwd)))) return false;
  for (int i = 0; i < n_domains(p); ++i)
    if (!squid_word(domain_at(p, i))) return false;
  return true;
}

// The peer lines.  Each peer is named after its place in the list, so that
// two peers on one host stay apart; its excluded domains become an access
// list that the peer is denied.
std::string squid_lines(const http_cache_params* params) {
  std::string out;
  if (params == nullptr || params->hierarchical_cache_enabled == 0) return out;
  int k = 0;
  for (const http_cache_node* p = params->nodes.first; p != nullptr; p = p->next) {
    const std::string name = "peer" + std::to_string(++k);
    out += "icp_port " + std::to_string(p->port_icp) + "\n";
    out += "cache_peer " + std::string(p->hostname) + (p->cache_type == SIBLING_TYPE ? " sibling " : " parent ") +
           std::to_string(p->port_proxy) + " " + std::to_string(p->port_icp) + " name=" + name;
    if (p->do_login != 0) out += " login=" + std::string(p->username) + ":" + p->passwd;
    out += "\n";
    const int n = n_domains(*p);
    for (int i = 0; i < n; ++i) out += "acl " + name + "_excluded dstdomain " + domain_at(*p, i) + "\n";
    if (n > 0) out += "cache_peer_access " + name + " deny " + name + "_excluded\n";
  }
  return out;
}

}  // namespace

int fw_recebe_http_cache_params(http_cache_params** params) {
  if (params == nullptr) return -3;
  *params = nullptr;
  char* raw = nullptr;
  size_t len = 0;
  if (read_all_file(vk_root_path(kHttpCacheFile).c_str(), &raw, &len) == 0) {
    CharPtr text(raw, std::free);
    http_cache_params* p = nullptr;
    if (desempacota_http_cache_params(text.get(), static_cast<int>(len - 1), &p) == 0 && p != nullptr) {
      *params = p;
      return 0;
    }
  }
  // Whatever stands there cannot be used: the cache is switched off, and the
  // files say so from now on.
  auto* off = static_cast<http_cache_params*>(rec_calloc(1, sizeof(http_cache_params)));
  if (off == nullptr) return -3;
  fw_grava_http_cache_params(off);
  *params = off;
  return 0;
}

int fw_grava_http_cache_params(const http_cache_params* params) {
  if (params != nullptr)
    for (const http_cache_node* p = params->nodes.first; p != nullptr; p = p->next)
      if (!peer_ok(*p)) return 1;
  char* raw = nullptr;
  int len = 0;
  if (empacota_http_cache_params(&raw, &len, params) != 0) {
    std::free(raw);
    return 1;
  }
  CharPtr text(raw, std::free);
  if (vk_save_file(vk_root_path(kHttpCacheFile).c_str(), text.get(), text ? static_cast<size_t>(len) : 0, 0640, "root",
                   "daemon") != 0)
    return 1;
  const std::string lines = squid_lines(params);
  if (clfwmod_save_squid_file(kSquidHierarchFile, lines.data(), lines.size()) != 0) return 1;
  cache_reload_conf();
  return 0;
}

void cache_reload_conf() { clfwmod_reload_squid(); }
