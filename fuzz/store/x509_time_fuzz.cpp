// An ASN.1 time of the type chosen by the first byte, with the rest as its
// text.  Whenever a time is converted, OpenSSL's own conversion of it agrees
// (two-digit years from 50 to 68 aside: they read as 2050 to 2068 here).
#include <openssl/asn1.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "store/x509/fwx509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64) return 0;
  static const int kTypes[] = {V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME, V_ASN1_OCTET_STRING};
  const int type = kTypes[data[0] % 3];
  ASN1_TIME* t = ASN1_STRING_type_new(type);
  if (t == nullptr || ASN1_STRING_set(t, data + 1, static_cast<int>(size - 1)) != 1) std::abort();
  const time_t ours = fw_extrai_ans1time(t);
  struct tm tm {};
  if (ours != 0 && ASN1_TIME_to_tm(t, &tm) == 1) {
    const int yy = (data[1] - '0') * 10 + (data[2] - '0');  // digits: the conversion read them
    const bool pivot = type == V_ASN1_UTCTIME && yy >= 50 && yy < 69;
    if (!pivot && timegm(&tm) != ours) std::abort();
  }
  std::free(timestring(t));
  ASN1_STRING_free(t);
  return 0;
}
