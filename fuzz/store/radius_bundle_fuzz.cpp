// The RADIUS group bundle from the configuration daemon's peer: every record
// the walk hands on lies inside the bundle, the records tile it exactly when
// the walk accepts it, and a bundle refused by the checking walk hands on
// nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "store/profiles/clfwverify_radius.h"

namespace {

struct Seen {
  const char* begin;
  const char* end;
  size_t covered = 0;
  int records = 0;
};

int visit(const RadiusGroupRec& r, void* arg) {
  auto* s = static_cast<Seen*>(arg);
  if (r.content < s->begin || r.content > s->end || r.len > static_cast<size_t>(s->end - r.content) || r.id > 65535)
    std::abort();
  s->covered += 8 + r.len;
  ++s->records;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  Seen s{p, p + size};
  const int rc = clfwverify_radius_walk(p, size, true, visit, &s);
  if (rc == 0 && s.covered != size) std::abort();
  if (rc != 0 && s.records != 0) std::abort();
  return 0;
}
