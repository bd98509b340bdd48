// Arbitrary bytes as a certificate file (PEM or DER).  What reads is taken
// through everything that looks at a certificate's contents: its subject
// fields (each terminated inside its field), its times, the CA tests.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/x509/fwx509.h"
#include "store/x509/fwx509_ptr.h"
#include "support/scratch_file.h"

namespace {

void check_terminated(const char* field, size_t size) {
  if (memchr(field, '\0', size) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  X509Ptr mem(extrai_x509_crt(data, static_cast<int>(size)));
  fuzz_scratch::write("x509_cert", data, size);
  X509Ptr file(extrai_x509_crt_fp(fuzz_scratch::path("x509_cert")));
  // The file and the bytes are read alike.
  if (static_cast<bool>(mem) != static_cast<bool>(file)) std::abort();
  if (!mem) return 0;
  if (X509_cmp(mem.get(), file.get()) != 0) std::abort();
  fw_x509_group g;
  std::memset(&g, 0x55, sizeof g);
  fw_x509_preenche_nome(mem.get(), &g);
  check_terminated(g.name, sizeof g.name);
  check_terminated(g.email, sizeof g.email);
  check_terminated(g.company, sizeof g.company);
  check_terminated(g.dep, sizeof g.dep);
  check_terminated(g.city, sizeof g.city);
  check_terminated(g.state, sizeof g.state);
  check_terminated(g.country, sizeof g.country);
  fw_extrai_ans1time(X509_get0_notBefore(mem.get()));
  std::free(timestring(X509_get0_notAfter(mem.get())));
  const int ca = ca_check(mem.get());
  if (ca < 0 || ca > 3) std::abort();
  const int bc = fw_checa_basic_constraints(mem.get());
  // A basicConstraints that says CA makes the certificate a CA unless keyUsage forbids it.
  if (bc == 1 && ca == 2) std::abort();
  char arq[12];
  fw_procura_arquivo_ca(X509_get_subject_name(mem.get()), arq);
  return 0;
}
