// Arbitrary bytes as the SOCKS proxy's settings file, through its reader: a
// whole 6-byte image gives its numbers, anything shorter the defaults,
// which are then what the file holds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/proxies/clfwproxy.h"
#include "runtime/sys/vkroot.h"
#include "runtime/sys/vktempsave.h"
#include "support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr const char* kFile = "/vekmar/config/firewall/parametros.socks";
  fuzz_root::root({"/vekmar/config/firewall"});
  fuzz_root::write(kFile, data, size);
  socks_reg reg;
  std::memset(&reg, 0x5a, sizeof reg);
  if (fw_recebe_par_socks(&reg) != 0) std::abort();
  std::string now;
  if (vk_read_bounded(vk_root_path(kFile), 1 << 20, &now) != 0) std::abort();
  if (size >= 6) {
    if (reg.timeout != (data[0] | data[1] << 8) || reg.max_procs != (data[2] | data[3] << 8) ||
        reg.autentica != data[4] || now != std::string(reinterpret_cast<const char*>(data), size))
      std::abort();
  } else if (reg.timeout != 600 || reg.max_procs != 20 || reg.autentica != 0 ||
             now != std::string("\x58\x02\x14\x00\x00\x00", 6)) {
    std::abort();
  }
  return 0;
}
