// desempacota_acl on arbitrary bytes: a failure hands back no profile and a
// last serial of 0; profiles that read are written again (with the serial
// read), and from the second writing on the bytes are stable.  Every nested
// reader is reached from the seeds: filter, SOCKS and SSL rules (both forms),
// application and client-security rules, the messenger part, the four site
// sections, the blocked-file section and the tunnel's routes and pool.
#include <cstdint>
#include <string>

#include "records/libera.h"
#include "records/profiles/acl_doc.h"
#include "support/doc_roundtrip.h"

namespace {

struct Acls {
  acl_def* head = nullptr;
  vku32 serial = 0;
};

int unpack(const char* text, int len, Acls* a) { return desempacota_acl(text, len, &a->head, &a->serial); }

std::string pack(const Acls& a) {
  char* text = nullptr;
  int len = 0;
  int rc = empacota_acl(&text, &len, a.head, a.serial);
  return fuzz_doc::take(rc, text, len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_doc::check<Acls>(
      data, size, unpack, pack, [](Acls* a) { libera_acl2(&a->head); },
      [](const Acls& a) { return a.head == nullptr && a.serial == 0; });
}
