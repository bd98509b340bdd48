// The session daemon's RSA key store, prof_cert.tab, and the decryption of
// the RSA block of a session request.
//
// The file (400 bytes, mode 0600) holds the public-key record exactly as it
// is sent to clients (e, n and its MD5; numbers as 128-byte little-endian
// integers) followed by the private exponent d (128 bytes, little-endian).
// Every reader and writer holds an exclusive lock on prof_cert.lock in the
// run directory.
#pragma once

#include <memory>

#include "personad/fwpersonad_udp.h"

constexpr const char* PROF_CERT_FILE = "/vekmar/config/firewall/prof_cert.tab";
constexpr const char* PROF_CERT_LOCK = "/vekmar/bin/firewall/run/prof_cert.lock";
constexpr size_t PROF_CERT_FILE_BYTES = sizeof(fwpersonad_cert) + FWPERSONAD_RSA_BYTES;
static_assert(PROF_CERT_FILE_BYTES == 400);

// Keeps a replaced key file for the operator to look at, never read back.
constexpr const char* PROF_CERT_SET_ASIDE_SUFFIX = ".bad";

enum ProfCertResult {
  PROF_CERT_READ = 0,      // the key came from the file
  PROF_CERT_CREATED = 1,   // a new key pair, saved to a new file
  PROF_CERT_UNSAVED = 2,   // a new key pair for this run only: the file could not be written
  PROF_CERT_NO_LOCK = -1,  // the lock file could not be had: nothing filled
  PROF_CERT_NO_KEY = -2,   // no key pair could be made: nothing filled
};

// Reads the key pair from the file, or makes a new one and saves it when the
// file is missing, short or does not hold a sound key (its digest, e =
// 65537, a 1024-bit odd modulus, and d undoing e on a test number).  A file
// that was there and is replaced is first moved aside (name + ".bad", mode
// 0600).  Both outputs are cleared on entry and filled only on success.
int fw_recebe_prof_cert(fwpersonad_cert* cert, vku8 priv[FWPERSONAD_RSA_BYTES]);

// Why a key pair is refused.
enum ProfCertCheck {
  PROF_CERT_SOUND = 0,
  PROF_CERT_BAD_RECORD = -1,    // short, wrong digest, e not 65537, n not 1024-bit odd, d zero or not below n
  PROF_CERT_KEY_MISMATCH = -2,  // d does not undo e: n cannot be factored from (n, e, d)
  PROF_CERT_NO_LIBRARY = -3,    // the crypto library failed
};
// A line for the operator saying what a ProfCertCheck code means.
const char* prof_cert_check_text(int code);

// The content of a key file: PROF_CERT_SOUND when its first 400 bytes hold a
// sound key pair (as above), which fills both outputs; else the reason, both
// cleared.  Bytes after the first 400 are not read.
int fw_parse_prof_cert(const void* data, size_t len, fwpersonad_cert* cert, vku8 priv[FWPERSONAD_RSA_BYTES]);

// A new key pair: two 512-bit safe primes p and q with gcd(p - 1, e) =
// gcd(q - 1, e) = 1, e = 65537, n = pq of 1024 bits, d = e^-1 mod (p-1)(q-1).
// The crypto library's generator is first seeded with the system's seed.
// 0, or -1 (both cleared) when the library fails.
int fw_gera_prof_cert(fwpersonad_cert* cert, vku8 priv[FWPERSONAD_RSA_BYTES]);

// Checks a key pair as fw_recebe_prof_cert does before it trusts a file:
// PROF_CERT_SOUND, or why not.
int fw_check_prof_cert(const fwpersonad_cert& cert, const vku8 priv[FWPERSONAD_RSA_BYTES]);

// The private key in the form the decryption uses, shared by every worker.
struct ProfRsaKey;
struct ProfRsaKeyFree {
  void operator()(ProfRsaKey* k) const;
};
using ProfRsaKeyPtr = std::unique_ptr<ProfRsaKey, ProfRsaKeyFree>;

// The file holds only n, e and d.  kCrt, the daemon's form, finds p and q
// from them (e*d - 1 is a multiple of lcm(p - 1, q - 1), which gives a
// square root of 1 other than +-1 for at least half of all bases) and keeps
// p, q, d mod (p - 1), d mod (q - 1) and q^-1 mod p in memory only, so that
// a decryption is two half-size exponentiations.  kPlain keeps n, e and d
// alone: one full-size exponentiation, the same result, three to four
// times slower (bench/personad_bench.cpp); kept for that comparison.
enum class ProfRsaForm { kCrt, kPlain };

// Null when d does not belong to (n, e) (*why = PROF_CERT_KEY_MISMATCH) or
// the library cannot hold the key (*why = PROF_CERT_NO_LIBRARY); *why = 0
// with a key.  `why` may be null.
ProfRsaKeyPtr prof_rsa_key(const fwpersonad_cert& cert, const vku8 priv[FWPERSONAD_RSA_BYTES], int* why = nullptr,
                           ProfRsaForm form = ProfRsaForm::kCrt);

// Replaces the 128-byte block, read as a little-endian number c, by
// c^d mod n written back the same way, in either form: the library blinds c
// and exponentiates in constant time.  0, or -1 with the block zeroed when c
// is not below n (no client builds such a block) or the library fails.
// Safe to call from several threads on one key.
int prof_rsa_decrypt(const ProfRsaKey& key, vku8 block[FWPERSONAD_RSA_BYTES]);
