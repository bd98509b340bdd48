// The SOCKS proxy's settings: the 6-byte image parametros.socks (timeout and
// process limit as 16-bit numbers, the authentication switch, a padding
// byte).  A missing or short file is replaced by the defaults.  The file is
// replaced whole through a temporary file and the change recorded only once
// the new file is in place, so a failed save never leaves a short file that
// the next read would turn into the defaults.
#include <cstring>

#include "modules/proxies/clfwproxy.h"
#include "modules/proxies/clfwproxy_store.h"

namespace {

constexpr socks_reg kSocksDefaults{.timeout = 600, .max_procs = 20, .autentica = 0};

std::string image_of(const socks_reg& reg) {
  socks_reg img;
  std::memset(&img, 0, sizeof img);  // the padding byte too
  img.timeout = reg.timeout;
  img.max_procs = reg.max_procs;
  img.autentica = reg.autentica;
  return std::string(reinterpret_cast<const char*>(&img), sizeof img);
}

}  // namespace

bool clfwsocks_parse_image(const void* bytes, size_t len, socks_reg* reg) {
  if (bytes == nullptr || reg == nullptr || len < sizeof(socks_reg)) return false;
  socks_reg img;
  std::memcpy(&img, bytes, sizeof img);
  *reg = socks_reg{};
  reg->timeout = img.timeout;
  reg->max_procs = img.max_procs;
  reg->autentica = img.autentica;
  return true;
}

int fw_grava_par_socks(const socks_reg* reg, vku32 lockNum) {
  if (reg == nullptr) return 1;
  return proxy_store_save(kSocksStore, lockNum, [reg](ProxyPayload* p) {
    p->main = image_of(*reg);
    return 0;
  });
}

int fw_recebe_par_socks(socks_reg* reg) {
  if (reg == nullptr) return 1;
  ProxyPayload p;
  int raw = 0;
  const ProxyLoad got = proxy_store_load(kSocksStore, &p, &raw);
  if (got == ProxyLoad::ok && clfwsocks_parse_image(p.main.data(), p.main.size(), reg)) return 0;
  *reg = kSocksDefaults;
  // A file that is there but cannot be read is left as it is.
  if (got != ProxyLoad::ok && got != ProxyLoad::missing) return 1;
  // The defaults are written back without a change log entry or a signal:
  // no one changed the settings.
  ProxyPayload defaults{.main = image_of(kSocksDefaults), .companion = {}};
  return proxy_store_write(kSocksStore, defaults) == 0 ? 0 : 1;
}
