// The action lookup that the failed-login blocking makes for each event:
// "ours" answers from the action table kept while the parameters file is
// unchanged (one stat), "ref" unzips and unpacks the parameters on every
// call.  The goal is a ratio of at least 10.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "records/system/params.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkroot.h"
#include "store/eventlog/fwcllog.h"
#include "store/params/clfwparam.h"

namespace {

// A sandbox root holding a stored parameters file.
struct Root {
  std::string dir;
  Root() {
    char tmpl[] = "/tmp/vkbench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    setenv("VEKMAR_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/vekmar/config/firewall");
    parametro_reg p;
    std::memset(&p, 0, sizeof p);
    fw_par_defaults(&p);
    p.acoes[200] = 3;
    char* text = nullptr;
    int len = 0;
    if (empacota_parametros(&text, &len, &p, PARAM_N_ACOES, 0) != 0) std::abort();
    const std::string path = vk_root_path(FW_PARAM_FILE);
    if (save_gz_file(path.c_str(), (path + ".tmp").c_str(), 0640, text, len) != 0) std::abort();
    std::free(text);
  }
  ~Root() { std::filesystem::remove_all(dir); }
};

Root& root() {
  static Root r;
  return r;
}

void BM_get_acao_ours(benchmark::State& st) {
  root();
  for (auto _ : st)
    if (get_acao(200) != 3) st.SkipWithError("wrong action");
}
BENCHMARK(BM_get_acao_ours)->Name("get_acao/ours");

void BM_get_acao_ref(benchmark::State& st) {
  root();
  for (auto _ : st) {
    parametro_reg* p = nullptr;
    if (fw_recebe_par(&p) != 0 || p->acoes[200] != 3) st.SkipWithError("wrong action");
    std::free(p);
  }
}
BENCHMARK(BM_get_acao_ref)->Name("get_acao/ref");

}  // namespace
