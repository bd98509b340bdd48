// Arbitrary bytes as a signature update package, rewritten with its filter
// files deciphered under the fuzzing key.  A package that fails is left byte
// for byte as it was; one that passes carries both entries; no temporary
// file is ever left behind.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "modules/bpf/clfwbpf.h"
#include "runtime/sys/vkdir.h"
#include "runtime/sys/vkfile.h"

namespace {

constexpr char kKey[] = "fuzz-key";

std::string g_root;

void remove_root() { removePathRecursive(g_root.c_str()); }

// A scratch sandbox root with the spool and configuration directories.
const std::string& root() {
  if (g_root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/update_package_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_root = tmpl;
    std::atexit(remove_root);
    if (!vkCreatePath((g_root + "/var/spool/firewall").c_str()) ||
        !vkCreatePath((g_root + "/vekmar/config/firewall").c_str()))
      std::abort();
    setenv("VEKMAR_ROOT", g_root.c_str(), 1);
  }
  return g_root;
}

std::string contents(const std::string& path) {
  char* buf = nullptr;
  size_t len = 0;
  if (read_all_file(path.c_str(), &buf, &len) != 0) std::abort();
  std::string s(buf, len - 1);
  std::free(buf);
  return s;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 20)) return 0;
  const std::string pkg = root() + "/update.zip";
  FILE* f = std::fopen(pkg.c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size)) std::abort();
  std::fclose(f);

  const int r = clfwbpf_decrypt_updates(pkg.c_str(), kKey);
  if (exists(root() + CLFWBPF_UPDATE_ZIP_TEMP) || exists(root() + CLFWBPF_UPDATE_ENTRY_TEMP)) std::abort();
  if (r != 0) {
    if (contents(pkg) != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
    return 0;
  }
  unz_file_info64 info[2];
  const char* files[] = {"/x/bpf_vk_filters_610.dat", "/x/bpf_vk_ids_filters_610.dat"};
  if (clfwbf_get_file_info(pkg.c_str(), info, files, 2) != 0) std::abort();
  return 0;
}
