// Arbitrary bytes as the change log and as the dealers file, read by the
// library's own readers: open, walk, version search, delta, verification,
// and the dealer lookup.  The first byte picks the version and span asked
// for.  Files live under a private sandbox root made on first use.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/confl/clfwadminlog.h"

namespace {

const std::string& fuzz_root() {
  static const std::string root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vkconfl.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::filesystem::create_directories(tmpl + "/vekmar/config/firewall");
    setenv("VEKMAR_ROOT", tmpl.c_str(), 1);
    return tmpl;
  }();
  return root;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& root = fuzz_root();
  const vku32 ver = data[0] & 0x1F;
  put(root + CONFL_LOG_PATH, data + 1, size - 1);
  ConfLogCtx ctx;
  if (confl_open(&ctx, CONFL_OPEN_READ) == 0) {
    if (ctx.nRegs * sizeof(ConfLReg) != size - 1) std::abort();
    ConfLReg reg;
    for (int i = 0; i < 64 && confl_get_next(&ctx, &reg) == 0; ++i) confl_verify_reg(&reg);
    confl_get_ver(&ctx, ver, &reg);
    ConfLSet delta;
    confl_get_delta(&ctx, ver / 2, ver, &delta);
    confl_close(&ctx);
  } else if (ctx.fd != -1) {
    std::abort();
  }

  put(root + CONFL_DEALERS_PATH, data + 1, size - 1);
  sockaddr_un add;
  if (confl_get_st_sock(static_cast<vki32>(ver), &add, 1, 0) == 0 && add.sun_path[sizeof add.sun_path - 1] != '\0')
    std::abort();
  return 0;
}
