// Arbitrary text as signature rules: each line through the rule-line parser
// with every option check, and the whole input as a rule file that the
// loader turns into IDS filters under a scratch root.  Whatever parses holds
// its strings terminated; every filter's texts end within their fields.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/bpf/clfwbpf_snort.h"
#include "records/libera.h"
#include "runtime/sys/vkdir.h"

namespace {

std::string g_root;

void remove_root() { removePathRecursive(g_root.c_str()); }

// A scratch sandbox root holding etc/snort/rules, made once per process.
const std::string& rules_file() {
  static std::string file;
  if (g_root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/snort_rules_fuzz.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    g_root = tmpl;
    std::atexit(remove_root);
    if (!vkCreatePath((g_root + CLFWBPF_SNORT_RULES_DIR).c_str())) std::abort();
    setenv("VEKMAR_ROOT", g_root.c_str(), 1);
    file = g_root + CLFWBPF_SNORT_RULES_DIR + "/fuzz.rules";
  }
  return file;
}

template <size_t N>
void check_text(const char (&t)[N]) {
  if (strnlen(t, N) >= N) std::abort();
}

void parse_line(const std::string& line) {
  clfwbpf_snort_signature sig;
  init_snort_signature(&sig);
  for (int options = 0; options < 8; ++options) {
    const int r = __parse_snort_rule(line.c_str(), &sig, options);
    if (r < 0 || r == 1 || r > SNORT_NO_MEM_FIXED_IP) std::abort();
    if (r == 0) {
      if (sig.options == nullptr || sig.sport == nullptr || sig.dport == nullptr) std::abort();
      if ((options & CLFWBPF_SNORT_SID) != 0 && sig.sid == 0) std::abort();
      if (clfwbpf_get_proto_string(sig.proto) == nullptr || sig.flow > BPF_FLOW_BOTH) std::abort();
      size_t b = 0, e = 0;
      if (snort_find_options_field(sig.options, "msg:", &b, &e) == 0 &&
          (b > e || e >= std::strlen(sig.options) || sig.options[e] != ';'))
        std::abort();
    }
  }
  clear_snort_signature(&sig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    parse_line(text.substr(start, end - start).c_str());
    start = end + 1;
  }

  FILE* f = std::fopen(rules_file().c_str(), "wb");
  if (f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size)) std::abort();
  std::fclose(f);
  clfwbpf_ids_filter* flts = nullptr;
  int n = 0;
  if (clfwbpf_load_ids_filters(&flts, &n) != 0) std::abort();
  if ((flts == nullptr) != (n == 0)) std::abort();
  for (int i = 0; i < n; ++i) {
    const clfwbpf_ids_filter& x = flts[i];
    if (x.id == 0 || x.ops != nullptr || x.n_ops != 0 || x.concat != 1) std::abort();
    check_text(x.name);
    check_text(x.ref_url);
    check_text(x.src_port);
    check_text(x.dst_port);
  }
  libera_ids_filters(&flts, &n);
  return 0;
}
