#include "personad/clfwpersona.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/crypto/fwrandom.h"
#include "runtime/crypto/wipe.h"
#include "runtime/sys/vkfile.h"
#include "runtime/sys/vkpidfile.h"
#include "runtime/sys/vkroot.h"
#include "runtime/types/vkcursor.h"

namespace {

constexpr unsigned long kE = 65537;
constexpr int kPrimeBits = 512;  // balanced: no small factor for ECM to find
constexpr int kModulusBits = 1024;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

Bn secure_bn() { return Bn(BN_secure_new()); }

Bn le_bn(const vku8* p, size_t n) { return Bn(BN_lebin2bn(p, static_cast<int>(n), nullptr)); }

bool to_le(const BIGNUM* v, vku8* out, size_t n) {
  return BN_bn2lebinpad(v, out, static_cast<int>(n)) == static_cast<int>(n);
}

// A safe prime of `bits` bits whose p - 1 shares no factor with e.
bool safe_prime(BIGNUM* p, int bits, const BIGNUM* e, BN_CTX* ctx) {
  Bn p1 = secure_bn(), g(BN_new());
  if (!p1 || !g) return false;
  for (;;) {
    if (BN_generate_prime_ex2(p, bits, 1, nullptr, nullptr, nullptr, ctx) != 1) return false;
    if (BN_copy(p1.get(), p) == nullptr || BN_sub_word(p1.get(), 1) != 1 || BN_gcd(g.get(), p1.get(), e, ctx) != 1)
      return false;
    if (BN_is_one(g.get())) return true;
  }
}

// Holds the lock file's exclusive lock for as long as it lives.
struct CertLock : VkLockFile {
  CertLock() : VkLockFile(vk_root_path(PROF_CERT_LOCK), true) {}
};

enum class FileState { kMissing, kUnusable, kGood };

// The key as the file holds it: the record, then d.
FileState read_key_file(const std::string& path, fwpersonad_cert* cert, vku8 priv[FWPERSONAD_RSA_BYTES]) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? FileState::kMissing : FileState::kUnusable;
  vku8 buf[PROF_CERT_FILE_BYTES];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = read(fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  const int r = fw_parse_prof_cert(buf, got, cert, priv);
  vk_wipe(buf, sizeof buf);
  return r == 0 ? FileState::kGood : FileState::kUnusable;
}

// Moves a file that is about to be replaced out of the way, private.
void set_aside(const std::string& path) {
  const std::string aside = path + PROF_CERT_SET_ASIDE_SUFFIX;
  if (rename(path.c_str(), aside.c_str()) == 0) chmod(aside.c_str(), 0600);
}

int save_key_file(const std::string& path, const fwpersonad_cert& cert, const vku8 priv[FWPERSONAD_RSA_BYTES]) {
  vku8 buf[PROF_CERT_FILE_BYTES];
  std::memcpy(buf, &cert, sizeof cert);
  std::memcpy(buf + sizeof cert, priv, FWPERSONAD_RSA_BYTES);
  // Through a 0600 temporary file and a rename: never a moment where the
  // private exponent is readable by others, never a cut file after a crash.
  int r = vk_save_file(path.c_str(), buf, sizeof buf, 0600, nullptr, nullptr);
  vk_wipe(buf, sizeof buf);
  return r;
}

}  // namespace

int fw_gera_prof_cert(fwpersonad_cert* cert, vku8 priv[FWPERSONAD_RSA_BYTES]) {
  std::memset(cert, 0, sizeof *cert);
  std::memset(priv, 0, FWPERSONAD_RSA_BYTES);
  vku8 seed[FW_SEED_LEN];
  if (fw_gera_seed(seed) == 0) RAND_seed(seed, sizeof seed);
  vk_wipe(seed, sizeof seed);

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  Bn e(BN_new()), p = secure_bn(), q = secure_bn(), n(BN_new()), phi = secure_bn(), p1 = secure_bn(), q1 = secure_bn(),
                  d = secure_bn();
  if (!ctx || !e || !p || !q || !n || !phi || !p1 || !q1 || !d || BN_set_word(e.get(), kE) != 1) return -1;
  if (!safe_prime(p.get(), kPrimeBits, e.get(), ctx.get())) return -1;
  do {
    if (!safe_prime(q.get(), kPrimeBits, e.get(), ctx.get())) return -1;
  } while (BN_cmp(p.get(), q.get()) == 0);
  if (BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1 || BN_num_bits(n.get()) != kModulusBits) return -1;
  if (BN_copy(p1.get(), p.get()) == nullptr || BN_sub_word(p1.get(), 1) != 1 || BN_copy(q1.get(), q.get()) == nullptr ||
      BN_sub_word(q1.get(), 1) != 1 || BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) != 1)
    return -1;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) == nullptr) return -1;

  fwpersonad_cert made{};
  vku8 d_le[FWPERSONAD_RSA_BYTES];
  if (!to_le(e.get(), made.rsa_publica, sizeof made.rsa_publica) ||
      !to_le(n.get(), made.modulo_rsa, sizeof made.modulo_rsa) || !to_le(d.get(), d_le, sizeof d_le)) {
    vk_wipe(d_le, sizeof d_le);
    return -1;
  }
  fwpersonad_sign_cert(&made);
  *cert = made;
  std::memcpy(priv, d_le, sizeof d_le);
  vk_wipe(d_le, sizeof d_le);
  return 0;
}

int fw_check_prof_cert(const fwpersonad_cert& cert, const vku8 priv[FWPERSONAD_RSA_BYTES]) {
  if (!fwpersonad_cert_md5_ok(cert)) return PROF_CERT_BAD_RECORD;
  Bn e = le_bn(cert.rsa_publica, sizeof cert.rsa_publica), n = le_bn(cert.modulo_rsa, sizeof cert.modulo_rsa);
  Bn d(BN_secure_new());
  if (!e || !n || !d || BN_lebin2bn(priv, FWPERSONAD_RSA_BYTES, d.get()) == nullptr) return PROF_CERT_NO_LIBRARY;
  if (!BN_is_word(e.get(), kE) || BN_num_bits(n.get()) != kModulusBits || !BN_is_odd(n.get()))
    return PROF_CERT_BAD_RECORD;
  // The digest does not cover d: one out of range is a wrong d, as one that
  // does not undo e.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), n.get()) >= 0) return PROF_CERT_KEY_MISMATCH;
  // d must undo e: a damaged exponent (the digest does not cover it) would
  // otherwise turn every session request into noise.  Finding p and q from
  // it proves that; a test number through the decryption proves the rest.
  int why = 0;
  ProfRsaKeyPtr key = prof_rsa_key(cert, priv, &why);
  if (!key) return why;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn m(BN_new()), c(BN_new());
  if (!ctx || !m || !c || BN_set_word(m.get(), 0x5EC12E7u) != 1 ||
      BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.get()) != 1)
    return PROF_CERT_NO_LIBRARY;
  vku8 block[FWPERSONAD_RSA_BYTES];
  if (!to_le(c.get(), block, sizeof block) || prof_rsa_decrypt(*key, block) != 0) return PROF_CERT_KEY_MISMATCH;
  Bn back = le_bn(block, sizeof block);
  return back && BN_cmp(back.get(), m.get()) == 0 ? PROF_CERT_SOUND : PROF_CERT_KEY_MISMATCH;
}

int fw_parse_prof_cert(const void* data, size_t len, fwpersonad_cert* cert, vku8 priv[FWPERSONAD_RSA_BYTES]) {
  std::memset(cert, 0, sizeof *cert);
  std::memset(priv, 0, FWPERSONAD_RSA_BYTES);
  VkCursor c(data, len);
  fwpersonad_cert got;
  vku8 d[FWPERSONAD_RSA_BYTES];
  const bool whole = c.get_bytes(&got, sizeof got) && c.get_bytes(d, sizeof d);
  const int check = whole ? fw_check_prof_cert(got, d) : PROF_CERT_BAD_RECORD;
  if (check == PROF_CERT_SOUND) {
    *cert = got;
    std::memcpy(priv, d, sizeof d);
  }
  vk_wipe(d, sizeof d);
  return check;
}

int fw_recebe_prof_cert(fwpersonad_cert* cert, vku8 priv[FWPERSONAD_RSA_BYTES]) {
  std::memset(cert, 0, sizeof *cert);
  std::memset(priv, 0, FWPERSONAD_RSA_BYTES);
  CertLock lock;
  if (!lock.held()) return PROF_CERT_NO_LOCK;
  const std::string path = vk_root_path(PROF_CERT_FILE);
  const FileState state = read_key_file(path, cert, priv);
  if (state == FileState::kGood) return PROF_CERT_READ;
  if (fw_gera_prof_cert(cert, priv) != 0) return PROF_CERT_NO_KEY;
  if (state == FileState::kUnusable) set_aside(path);
  return save_key_file(path, *cert, priv) == 0 ? PROF_CERT_CREATED : PROF_CERT_UNSAVED;
}

// ---- Decryption ----------------------------------------------------------------------

namespace {

// p, q and the CRT numbers found from (n, e, d); none of them is ever written anywhere.
struct CrtParts {
  Bn p = secure_bn(), q = secure_bn(), dp = secure_bn(), dq = secure_bn(), qinv = secure_bn();
  bool made() const { return p && q && dp && dq && qinv; }
};

// A random g gives g^r with r odd, k = e*d - 1 = 2^t r; squaring it at most t
// times reaches g^k, which is 1 for every g when d undoes e.  The last number
// before the first 1, when it is not -1, is a square root of 1 other than
// +-1, and gcd(it - 1, n) is a factor of n other than 1 and n.  Each g succeeds with
// probability at least 1/2; a g^k that is not 1 proves d wrong at once.
int find_factor(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, BIGNUM* p, BN_CTX* ctx) {
  Bn k = secure_bn(), r = secure_bn(), g(BN_new()), y = secure_bn(), x = secure_bn(), n1(BN_new());
  if (!k || !r || !g || !y || !x || !n1) return PROF_CERT_NO_LIBRARY;
  if (BN_mul(k.get(), e, d, ctx) != 1 || BN_sub_word(k.get(), 1) != 1) return PROF_CERT_NO_LIBRARY;
  // e*d - 1 is a multiple of lcm(p - 1, q - 1), so even.
  if (BN_is_zero(k.get()) || BN_is_odd(k.get())) return PROF_CERT_KEY_MISMATCH;
  int t = 0;
  while (!BN_is_bit_set(k.get(), t)) ++t;
  if (BN_rshift(r.get(), k.get(), t) != 1 || BN_copy(n1.get(), n) == nullptr || BN_sub_word(n1.get(), 1) != 1)
    return PROF_CERT_NO_LIBRARY;
  BN_set_flags(r.get(), BN_FLG_CONSTTIME);
  for (int tries = 0; tries < 64; ++tries) {
    if (BN_priv_rand_range(g.get(), n1.get()) != 1) return PROF_CERT_NO_LIBRARY;
    if (BN_cmp(g.get(), BN_value_one()) <= 0) continue;
    if (BN_mod_exp_mont_consttime(y.get(), g.get(), r.get(), n, ctx, nullptr) != 1) return PROF_CERT_NO_LIBRARY;
    if (BN_is_one(y.get()) || BN_cmp(y.get(), n1.get()) == 0) continue;
    bool retry = false;
    for (int j = 0; j < t && !retry; ++j) {
      if (BN_mod_sqr(x.get(), y.get(), n, ctx) != 1) return PROF_CERT_NO_LIBRARY;
      if (BN_is_one(x.get())) {
        if (BN_sub_word(y.get(), 1) != 1 || BN_gcd(p, y.get(), n, ctx) != 1) return PROF_CERT_NO_LIBRARY;
        return 0;
      }
      retry = BN_cmp(x.get(), n1.get()) == 0;
      std::swap(x, y);
    }
    if (!retry) return PROF_CERT_KEY_MISMATCH;  // g^k is not 1
  }
  return PROF_CERT_KEY_MISMATCH;  // 64 unlucky draws in a row: 2^-64 for a sound key
}

// d mod (f - 1) into `out`, checked to undo e modulo f - 1.
bool crt_exponent(const BIGNUM* f, const BIGNUM* e, const BIGNUM* d, BIGNUM* out, BN_CTX* ctx) {
  Bn f1 = secure_bn(), one = secure_bn();
  return f1 && one && BN_copy(f1.get(), f) != nullptr && BN_sub_word(f1.get(), 1) == 1 &&
         BN_nnmod(out, d, f1.get(), ctx) == 1 && BN_mod_mul(one.get(), e, out, f1.get(), ctx) == 1 &&
         BN_is_one(one.get());
}

// The factors of n and the CRT exponents, or why there are none.
int recover_crt(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, CrtParts* c) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  Bn rem = secure_bn();
  if (!ctx || !rem || !c->made()) return PROF_CERT_NO_LIBRARY;
  const int found = find_factor(n, e, d, c->p.get(), ctx.get());
  if (found != 0) return found;
  if (BN_div(c->q.get(), rem.get(), n, c->p.get(), ctx.get()) != 1) return PROF_CERT_NO_LIBRARY;
  if (!BN_is_zero(rem.get()) || BN_is_one(c->p.get()) || BN_is_one(c->q.get())) return PROF_CERT_KEY_MISMATCH;
  if (BN_cmp(c->p.get(), c->q.get()) < 0) std::swap(c->p, c->q);
  // A modulus of more than two primes, or a d that undoes e only by
  // accident, would make the halves disagree: neither is a key of ours.
  if (BN_check_prime(c->p.get(), ctx.get(), nullptr) != 1 || BN_check_prime(c->q.get(), ctx.get(), nullptr) != 1)
    return PROF_CERT_KEY_MISMATCH;
  if (!crt_exponent(c->p.get(), e, d, c->dp.get(), ctx.get()) ||
      !crt_exponent(c->q.get(), e, d, c->dq.get(), ctx.get()))
    return PROF_CERT_KEY_MISMATCH;
  BN_set_flags(c->q.get(), BN_FLG_CONSTTIME);
  return BN_mod_inverse(c->qinv.get(), c->q.get(), c->p.get(), ctx.get()) != nullptr ? 0 : PROF_CERT_NO_LIBRARY;
}

bool push_crt(OSSL_PARAM_BLD* bld, const CrtParts& c) {
  return OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, c.p.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, c.q.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, c.dp.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, c.dq.get()) == 1 &&
         OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, c.qinv.get()) == 1;
}

}  // namespace

// Decryption contexts, each set up once (the method fetched, the key bound,
// the padding set) and lent to one worker at a time: making one per request
// cost about as much as the half-size exponentiations.
struct ProfRsaKey {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
  mutable std::mutex lock;  // guards `idle`
  mutable std::vector<EVP_PKEY_CTX*> idle;
  ~ProfRsaKey() {
    for (EVP_PKEY_CTX* c : idle) EVP_PKEY_CTX_free(c);
  }
};

namespace {

// A context ready to decrypt without padding, or null.
EVP_PKEY_CTX* new_decrypt_ctx(EVP_PKEY* pkey) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // Without padding the library refuses a number that is not below n.  The
  // padding is given as a parameter: the control call for it goes through a
  // translation that raises an error and takes it back on every request.
  char none[] = OSSL_PKEY_RSA_PAD_MODE_NONE;
  const OSSL_PARAM pad[] = {OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, none, 0),
                            OSSL_PARAM_construct_end()};
  if (!ctx || EVP_PKEY_decrypt_init_ex(ctx.get(), pad) != 1) return nullptr;
  return ctx.release();
}

// A context of the key's for this request: an idle one, or a new one when
// every one is lent.
std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> borrow_ctx(const ProfRsaKey& key) {
  {
    std::lock_guard<std::mutex> hold(key.lock);
    if (!key.idle.empty()) {
      EVP_PKEY_CTX* c = key.idle.back();
      key.idle.pop_back();
      return std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>(c);
    }
  }
  return std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>(new_decrypt_ctx(key.pkey.get()));
}

void give_back(const ProfRsaKey& key, std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx) {
  std::lock_guard<std::mutex> hold(key.lock);
  key.idle.push_back(ctx.get());
  ctx.release();
}

}  // namespace

void ProfRsaKeyFree::operator()(ProfRsaKey* k) const { delete k; }

ProfRsaKeyPtr prof_rsa_key(const fwpersonad_cert& cert, const vku8 priv[FWPERSONAD_RSA_BYTES], int* why,
                           ProfRsaForm form) {
  int unused = 0;
  int& err = why != nullptr ? *why : unused;
  err = PROF_CERT_NO_LIBRARY;
  Bn e = le_bn(cert.rsa_publica, sizeof cert.rsa_publica), n = le_bn(cert.modulo_rsa, sizeof cert.modulo_rsa);
  Bn d(BN_secure_new());
  if (!e || !n || !d || BN_lebin2bn(priv, FWPERSONAD_RSA_BYTES, d.get()) == nullptr) return nullptr;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), n.get()) >= 0 || !BN_is_odd(n.get()) ||
      BN_cmp(e.get(), BN_value_one()) <= 0) {
    err = PROF_CERT_KEY_MISMATCH;
    return nullptr;
  }
  CrtParts crt;
  if (form == ProfRsaForm::kCrt) {
    err = recover_crt(n.get(), e.get(), d.get(), &crt);
    if (err != 0) return nullptr;
    err = PROF_CERT_NO_LIBRARY;
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) != 1 ||
      (form == ProfRsaForm::kCrt && !push_crt(bld.get(), crt)))
    return nullptr;
  // The secret numbers were made in secure memory, so the array keeps them
  // in its secure block, which OSSL_PARAM_free clears.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  ProfRsaKeyPtr key(new ProfRsaKey);
  key->pkey.reset(raw);
  // The first context is made with the key, so a worker's first login
  // does not pay for it.
  EVP_PKEY_CTX* first = new_decrypt_ctx(raw);
  if (first == nullptr) return nullptr;
  key->idle.push_back(first);
  err = 0;
  return key;
}

const char* prof_cert_check_text(int code) {
  switch (code) {
    case PROF_CERT_SOUND:
      return "sound key pair";
    case PROF_CERT_BAD_RECORD:
      return "short key file, wrong digest, or e, n or d out of form";
    case PROF_CERT_KEY_MISMATCH:
      return "the private exponent does not belong to the modulus and public exponent";
    default:
      return "the crypto library could not hold the key";
  }
}

int prof_rsa_decrypt(const ProfRsaKey& key, vku8 block[FWPERSONAD_RSA_BYTES]) {
  // The library works on big-endian numbers; the wire block is little-endian.
  vku8 be[FWPERSONAD_RSA_BYTES], out[FWPERSONAD_RSA_BYTES];
  std::reverse_copy(block, block + FWPERSONAD_RSA_BYTES, be);
  size_t out_len = sizeof out;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx = borrow_ctx(key);
  const bool ok = ctx && EVP_PKEY_decrypt(ctx.get(), out, &out_len, be, sizeof be) == 1 && out_len == sizeof out;
  // A refused number (not below n) is refused before the context is used:
  // it goes back either way.
  if (ctx) give_back(key, std::move(ctx));
  if (ok)
    std::reverse_copy(out, out + FWPERSONAD_RSA_BYTES, block);
  else
    std::memset(block, 0, FWPERSONAD_RSA_BYTES);
  vk_wipe(out, sizeof out);
  return ok ? 0 : -1;
}
