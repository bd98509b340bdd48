// The load-balancing hash's mixing table (RFC 3074, a permutation of 0 ... 255)
// and the member's bucket map.
#include "personad/fwpersonad_loadb.h"

#include <cstring>

#include "store/cluster/clfwpulse.h"

namespace {

// Indexed by a whole byte, so all 256 entries must stay. Members running different tables would
// disagree on which bucket a number falls in.
constexpr vku8 kMixTable[256] = {
    251, 175, 119, 215, 81,  14,  79,  191, 103, 49,  181, 143, 186, 157, 0,   232, 31,  32,  55,  60,  152, 58,
    17,  237, 174, 70,  160, 144, 220, 90,  57,  223, 59,  3,   18,  140, 111, 166, 203, 196, 134, 243, 124, 95,
    222, 179, 197, 65,  180, 48,  36,  15,  107, 46,  233, 130, 165, 30,  123, 161, 209, 23,  97,  16,  40,  91,
    219, 61,  100, 10,  210, 109, 250, 127, 22,  138, 29,  108, 244, 67,  207, 9,   178, 204, 74,  98,  126, 249,
    167, 116, 34,  77,  193, 200, 121, 5,   20,  113, 71,  35,  128, 13,  182, 94,  25,  226, 227, 199, 75,  27,
    41,  245, 230, 224, 43,  225, 177, 26,  155, 150, 212, 142, 218, 115, 241, 73,  88,  105, 39,  114, 62,  255,
    192, 201, 145, 214, 168, 158, 221, 148, 154, 122, 12,  84,  82,  163, 44,  139, 228, 236, 205, 242, 217, 11,
    187, 146, 159, 64,  86,  239, 195, 42,  106, 198, 118, 112, 184, 172, 87,  2,   173, 117, 176, 229, 247, 253,
    137, 185, 99,  164, 102, 147, 45,  66,  231, 52,  141, 211, 194, 206, 246, 238, 56,  110, 78,  248, 63,  240,
    189, 93,  92,  51,  53,  183, 19,  171, 72,  50,  33,  104, 101, 69,  8,   252, 83,  120, 76,  135, 85,  54,
    202, 125, 188, 213, 96,  235, 136, 208, 162, 129, 190, 132, 156, 38,  47,  1,   7,   254, 24,  4,   216, 131,
    89,  21,  28,  133, 37,  153, 149, 80,  170, 68,  6,   169, 234, 151,
};

}  // namespace

vku8 fwpersonad_loadb_hash(vku32 value, vku8 seed) {
  vku8 h = seed;
  // Shifting the number, not reading its memory, gives the same bucket on hosts of either byte
  // order: 0x01020304 feeds 01, 02, 03, then 04.
  for (int i = 3; i >= 0; --i) h = kMixTable[h ^ static_cast<vku8>(value >> (8 * i))];
  return h;
}

int fwpersonad_bucket_map(vku8 hba[FWPULSE_HBA_BYTES]) {
  const int rc = clfwpulse_get_bucket_map(hba);
  if (rc == 0) return 0;
  // Only -1 means standing alone; another non-zero code falls through to the failure below, since
  // claiming every bucket then could duplicate another member's numbers.
  if (rc == -1) {  // no heartbeat daemon: a member standing alone
    std::memset(hba, 0xFF, FWPULSE_HBA_BYTES);
    return 0;
  }
  // With each bit clear, fwpersonad_bucket_owned is false for every bucket, so even a caller that
  // ignores the -1 claims none.
  std::memset(hba, 0, FWPULSE_HBA_BYTES);
  return -1;
}

// A map cleared after a failed read also gives true; only fwpersonad_bucket_map's return value
// tells that from a member assigned no buckets.
bool fwpersonad_bucket_map_empty(const vku8* hba) {
  for (int i = 0; i < FWPULSE_HBA_BYTES; ++i)
    if (hba[i] != 0) return false;
  return true;
}
