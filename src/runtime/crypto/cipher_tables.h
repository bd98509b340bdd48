// The constant tables of the two block ciphers.  The Blowfish tables are the
// fractional hexadecimal digits of pi, as the cipher defines them; the AES
// S-box is the FIPS-197 one, and the AES round tables are derived from it
// when this unit is compiled.
#pragma once

#include "runtime/types/vktypes.h"

namespace vkcipher {

// First 18 words of pi's fraction: the initial subkeys.
extern const vku32 kBlowfishInitP[18];
// The next 1024 words: the four initial S-boxes.
extern const vku32 kBlowfishInitS[4][256];

extern const vku8 kAesSbox[256];

// Round tables for 32-bit words whose least significant byte is row 0 of a
// column.  te[r][x] is S(x) multiplied into MixColumns' column for row r;
// td[r][x] the same for InvS(x) and InvMixColumns.  te4/td4 hold the bare
// (inverse) S-box value in row r, for the last round.
struct AesTables {
  vku8 inv_sbox[256];
  vku32 te[4][256];
  vku32 te4[4][256];
  vku32 td[4][256];
  vku32 td4[4][256];
};
extern const AesTables kAes;

}  // namespace vkcipher
