// Arbitrary text as the remote-access VPN server's settings file.  A read
// either fails leaving nothing in the record, or gives counts that match
// its arrays, a terminated CA list and an IPsec part; the record then
// builds a file without fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "roamlink/fwtd_conf.h"
#include "support/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  fuzz_scratch::write("fwtd_conf_fuzz", data, size);
  fwini_tag* tags = nullptr;
  if (fwini_read_file(fuzz_scratch::path("fwtd_conf_fuzz"), &tags) != FWINI_OK) {
    fwini_destroy_tags(&tags);
    return 0;
  }
  FWTD_Conf c{};
  const int rc = fwtd_conf_read_data(&tags, &c);
  if (tags != nullptr) std::abort();
  if (rc != 0) {
    if (c.addr_pool != nullptr || c.acl != nullptr || c.ca_files_list != nullptr || c.ipsec != nullptr) std::abort();
    return 0;
  }
  if ((c.addr_pool_len > 0) != (c.addr_pool != nullptr) || (c.acl_len > 0) != (c.acl != nullptr)) std::abort();
  if (c.ca_files_list == nullptr || c.ipsec == nullptr || c.ipsec->n_refs != 1) std::abort();
  if (c.cert_name[sizeof c.cert_name - 1] != '\0' || c.def_prof[sizeof c.def_prof - 1] != '\0') std::abort();
  int proposals = 0;
  for (const IPS_ConfigPh2* p = c.ipsec->ph2.first; p != nullptr; p = p->next) ++proposals;
  if (proposals != (c.ipsec->n_proposalsPh2 > 0 ? c.ipsec->n_proposalsPh2 : 0)) std::abort();
  fwtd_conf_write(&c, 1, nullptr, 0);
  fwtd_conf_destroy(&c);
  return 0;
}
