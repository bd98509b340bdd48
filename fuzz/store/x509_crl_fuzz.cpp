// Arbitrary bytes as a CRL file (PEM sniffed by its begin and end lines,
// else DER); a CRL that reads has its entries and times walked.
#include <cstdint>
#include <cstdlib>

#include "store/x509/fwx509.h"
#include "store/x509/fwx509_ptr.h"
#include "support/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  X509CrlPtr mem(fw_x509_crl_from_mem(data, size));
  fuzz_scratch::write("x509_crl", data, size);
  X509CrlPtr file(extrai_x509_crl_fp(fuzz_scratch::path("x509_crl")));
  if (static_cast<bool>(mem) != static_cast<bool>(file)) std::abort();
  if (!mem) return 0;
  if (X509_CRL_cmp(mem.get(), file.get()) != 0) std::abort();
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(mem.get());
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); i++)
    if (X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)) == nullptr) std::abort();
  fw_extrai_ans1time(X509_CRL_get0_lastUpdate(mem.get()));
  fw_extrai_ans1time(X509_CRL_get0_nextUpdate(mem.get()));
  std::free(timestring(X509_CRL_get0_nextUpdate(mem.get())));
  return 0;
}
